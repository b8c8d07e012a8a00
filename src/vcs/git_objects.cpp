#include "vcs/git_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/git_config_file.h"
#include "vcs/git_layout.h"

namespace vorn::vcs {
namespace {

constexpr size_t kRawID = 20;
constexpr int kMaxDeltaDepth = 10000;  // far beyond git's own chains; a loop stops here

std::string hexOf(const unsigned char* raw) {
  static const char* digits = "0123456789abcdef";
  std::string out(kRawID * 2, '0');
  for (size_t i = 0; i < kRawID; ++i) {
    out[2 * i] = digits[raw[i] >> 4];
    out[2 * i + 1] = digits[raw[i] & 15];
  }
  return out;
}

std::optional<std::string> rawOf(std::string_view hex) {
  if (hex.size() != kRawID * 2) return std::nullopt;
  std::string raw(kRawID, '\0');
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    raw[i / 2] = static_cast<char>(raw[i / 2] | (i % 2 ? v : v << 4));
  }
  return raw;
}

// A read-only mapping of a whole file.
struct Mapping {
  const unsigned char* data = nullptr;
  size_t size = 0;
  bool open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
      ::close(fd);
      return false;
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    data = static_cast<const unsigned char*>(p);
    size = static_cast<size_t>(st.st_size);
    return true;
  }
  ~Mapping() {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
  }
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Inflates exactly size bytes from in; nullopt when the stream is damaged or of another size.
std::optional<std::string> inflateExact(const unsigned char* in, size_t in_size, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(std::min<size_t>(in_size, UINT32_MAX));
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  unsigned char spare;
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // The buffer is full: the stream must end here.
    z.next_out = &spare;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  const bool ok = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> inflateAll(const std::string& in) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<unsigned char*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool deltaSize(const std::string& d, size_t& at, uint64_t& size) {
  size = 0;
  int shift = 0;
  for (;;) {
    if (at >= d.size() || shift > 56) return false;
    unsigned char c = static_cast<unsigned char>(d[at++]);
    size |= uint64_t(c & 0x7f) << shift;
    shift += 7;
    if (!(c & 0x80)) return true;
  }
}

std::optional<std::string> applyDelta(const std::string& base, const std::string& delta) {
  size_t at = 0;
  uint64_t src = 0, dst = 0;
  if (!deltaSize(delta, at, src) || !deltaSize(delta, at, dst) || src != base.size()) return std::nullopt;
  std::string out;
  out.reserve(dst);
  while (at < delta.size()) {
    unsigned char cmd = static_cast<unsigned char>(delta[at++]);
    if (cmd & 0x80) {
      uint64_t off = 0, len = 0;
      for (int i = 0; i < 4; ++i)
        if (cmd & (1 << i)) {
          if (at >= delta.size()) return std::nullopt;
          off |= uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
        }
      for (int i = 0; i < 3; ++i)
        if (cmd & (0x10 << i)) {
          if (at >= delta.size()) return std::nullopt;
          len |= uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
        }
      if (len == 0) len = 0x10000;
      if (off + len > base.size()) return std::nullopt;
      out.append(base, off, len);
    } else if (cmd) {
      if (at + cmd > delta.size()) return std::nullopt;
      out.append(delta, at, cmd);
      at += cmd;
    } else {
      return std::nullopt;
    }
  }
  if (out.size() != dst) return std::nullopt;
  return out;
}

const char* typeName(int type) {
  switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
    default: return nullptr;
  }
}

bool hasEntries(const std::string& dir) {
  auto entries = base::files::ReadDir(dir);
  return entries && !entries->empty();
}

// git's canonical entry modes: what a tree comparison looks at.
unsigned canonMode(unsigned mode) {
  switch (mode & 0170000) {
    case 0100000: return 0100000 | (mode & 0100 ? 0755 : 0644);
    case 0120000: return 0120000;
    case 0040000: return 0040000;
    default: return 0160000;
  }
}

struct TreeEntry {
  std::string_view name;
  unsigned mode = 0;
  std::string_view id;  // raw
  bool isTree() const { return (mode & 0170000) == 0040000; }
};

std::optional<std::vector<TreeEntry>> parseTree(const std::string& tree) {
  std::vector<TreeEntry> out;
  size_t at = 0;
  while (at < tree.size()) {
    size_t sp = tree.find(' ', at);
    if (sp == std::string::npos) return std::nullopt;
    unsigned mode = 0;
    for (size_t i = at; i < sp; ++i) {
      if (tree[i] < '0' || tree[i] > '7') return std::nullopt;
      mode = mode * 8 + unsigned(tree[i] - '0');
    }
    size_t nul = tree.find('\0', sp + 1);
    if (nul == std::string::npos || nul == sp + 1 || nul + 1 + kRawID > tree.size()) return std::nullopt;
    TreeEntry e;
    e.name = std::string_view(tree).substr(sp + 1, nul - sp - 1);
    e.mode = canonMode(mode);
    e.id = std::string_view(tree).substr(nul + 1, kRawID);
    out.push_back(e);
    at = nul + 1 + kRawID;
  }
  return out;
}

// The order of tree entries: by name, a tree's as if it ended in "/".
int entryCompare(const TreeEntry& a, const TreeEntry& b) {
  size_t n = std::min(a.name.size(), b.name.size());
  int c = std::memcmp(a.name.data(), b.name.data(), n);
  if (c) return c;
  unsigned char ca = a.name.size() > n ? static_cast<unsigned char>(a.name[n]) : (a.isTree() ? '/' : '\0');
  unsigned char cb = b.name.size() > n ? static_cast<unsigned char>(b.name[n]) : (b.isTree() ? '/' : '\0');
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

}  // namespace

struct GitObjectReader::Pack {
  std::string path;  // without ".idx" / ".pack"
  Mapping idx;
  Mapping pack;
  bool pack_open = false;
  uint32_t count = 0;

  bool openIndex() {
    if (!idx.open(path + ".idx")) return false;
    if (idx.size < 8 + 256 * 4 || std::memcmp(idx.data, "\377tOc", 4) != 0 || be32(idx.data + 4) != 2) return false;
    count = be32(idx.data + 8 + 255 * 4);
    return idx.size >= 8 + 256 * 4 + size_t(count) * (kRawID + 8) + 2 * kRawID;
  }

  std::optional<uint64_t> find(const std::string& raw) const {
    const unsigned char* fanout = idx.data + 8;
    unsigned char first = static_cast<unsigned char>(raw[0]);
    uint32_t lo = first ? be32(fanout + (first - 1) * 4) : 0;
    uint32_t hi = be32(fanout + first * 4);
    const unsigned char* ids = fanout + 256 * 4;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(ids + size_t(mid) * kRawID, raw.data(), kRawID);
      if (c == 0) {
        const unsigned char* offsets = ids + size_t(count) * (kRawID + 4);
        uint32_t off = be32(offsets + size_t(mid) * 4);
        if (!(off & 0x80000000u)) return off;
        const unsigned char* large = offsets + size_t(count) * 4 + size_t(off & 0x7fffffffu) * 8;
        if (large + 8 > idx.data + idx.size) return std::nullopt;
        return (uint64_t(be32(large)) << 32) | be32(large + 4);
      }
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }

  bool ensurePack() {
    if (pack_open) return true;
    if (!pack.open(path + ".pack") || pack.size < 12 + kRawID || std::memcmp(pack.data, "PACK", 4) != 0) return false;
    uint32_t version = be32(pack.data + 4);
    if (version != 2 && version != 3) return false;
    pack_open = true;
    return true;
  }
};

GitObjectReader::~GitObjectReader() = default;

std::unique_ptr<GitObjectReader> GitObjectReader::Open(const std::string& root) {
  auto paths = gitPathsFromLayout(root);
  if (!paths) return nullptr;
  auto format = readRepoFormatConfig(paths->CommonDir);
  if (!format) return nullptr;
  for (const auto& e : *format) {
    if (e.key == "extensions.objectformat" && base::ToLower(e.value.value_or("")) != "sha1") return nullptr;
    if (e.key == "extensions.refstorage") return nullptr;
    if (e.key == "core.repositoryformatversion" && e.value != "0" && e.value != "1") return nullptr;
  }
  const std::string& common = paths->CommonDir;
  // What changes the objects git sees: grafts, replace refs, a shallow history, alternates.
  if (std::getenv("GIT_REPLACE_REF_BASE") || base::files::Exists(common + "/info/grafts") ||
      base::files::Exists(common + "/shallow") || base::files::Exists(common + "/objects/info/alternates") ||
      base::files::Exists(common + "/reftable") || hasEntries(common + "/refs/replace"))
    return nullptr;
  if (auto packed = base::files::ReadFileIfExists(common + "/packed-refs");
      !packed || (packed->has_value() && (*packed)->find(" refs/replace/") != std::string::npos))
    return nullptr;
  // Messages are printed in the log output encoding; only UTF-8 is printed as stored.
  auto encodings = readGitConfigFiles(root, "^i18n\\.(logoutputencoding|commitencoding)$", false);
  if (!encodings) return nullptr;
  for (const auto& e : *encodings) {
    std::string v = base::ToLower(e.value.value_or(""));
    if (v != "utf-8" && v != "utf8") return nullptr;
  }
  std::unique_ptr<GitObjectReader> reader(new GitObjectReader());
  reader->objects_ = common + "/objects";
  reader->head_ = headFromFiles(*paths).commit;
  return reader;
}

bool GitObjectReader::openPacks() {
  if (packs_) return true;
  packs_.emplace();
  auto entries = base::files::ReadDir(objects_ + "/pack");
  if (!entries) return entries.error().kind == "not_found";
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".idx")) continue;
    auto pack = std::make_unique<Pack>();
    pack->path = objects_ + "/pack/" + e.name.substr(0, e.name.size() - 4);
    if (!base::files::Exists(pack->path + ".pack")) continue;  // a pack still being written
    if (!pack->openIndex()) return false;
    packs_->push_back(std::move(pack));
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> GitObjectReader::looseObject(std::string_view id) {
  const std::string path = objects_ + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
  auto compressed = base::files::ReadFile(path);
  if (!compressed) return std::nullopt;
  auto raw = inflateAll(*compressed);
  if (!raw) return std::nullopt;
  size_t sp = raw->find(' ');
  size_t nul = raw->find('\0');
  if (sp == std::string::npos || nul == std::string::npos || sp > nul) return std::nullopt;
  auto size = base::ParseInt(raw->substr(sp + 1, nul - sp - 1));
  if (!size || static_cast<uint64_t>(*size) != raw->size() - nul - 1) return std::nullopt;
  return std::make_pair(raw->substr(0, sp), raw->substr(nul + 1));
}

std::optional<std::pair<std::string, std::string>> GitObjectReader::packedObject(Pack& pack, uint64_t offset,
                                                                                  int depth) {
  if (depth > kMaxDeltaDepth || !pack.ensurePack()) return std::nullopt;
  const size_t end = pack.pack.size - kRawID;
  if (offset >= end) return std::nullopt;
  const unsigned char* p = pack.pack.data;
  size_t at = offset;
  unsigned char c = p[at++];
  int type = (c >> 4) & 7;
  uint64_t size = c & 15;
  int shift = 4;
  while (c & 0x80) {
    if (at >= end || shift > 57) return std::nullopt;
    c = p[at++];
    size |= uint64_t(c & 0x7f) << shift;
    shift += 7;
  }
  std::optional<std::pair<std::string, std::string>> base;
  if (type == 6) {  // the base lies before, at a distance
    if (at >= end) return std::nullopt;
    c = p[at++];
    uint64_t distance = c & 127;
    while (c & 0x80) {
      if (at >= end || distance > (UINT64_MAX >> 8)) return std::nullopt;
      c = p[at++];
      distance = ((distance + 1) << 7) | (c & 127);
    }
    if (distance == 0 || distance > offset) return std::nullopt;
    base = packedObject(pack, offset - distance, depth + 1);
  } else if (type == 7) {  // the base named by its id, anywhere
    if (at + kRawID > end) return std::nullopt;
    std::string id = hexOf(p + at);
    at += kRawID;
    if (depth + 1 > kMaxDeltaDepth) return std::nullopt;
    base = object(id);
  } else if (!typeName(type)) {
    return std::nullopt;
  }
  auto data = inflateExact(p + at, end - at, size);
  if (!data) return std::nullopt;
  if (type != 6 && type != 7) return std::make_pair(std::string(typeName(type)), std::move(*data));
  if (!base) return std::nullopt;
  auto result = applyDelta(base->second, *data);
  if (!result) return std::nullopt;
  return std::make_pair(std::move(base->first), std::move(*result));
}

std::optional<std::pair<std::string, std::string>> GitObjectReader::object(std::string_view id) {
  auto raw = rawOf(id);
  if (!raw) return std::nullopt;
  if (!openPacks()) return std::nullopt;
  for (auto& pack : *packs_)
    if (auto offset = pack->find(*raw)) return packedObject(*pack, *offset, 0);
  if (auto loose = looseObject(id)) return loose;
  // A pack written since the listing.
  packs_.reset();
  if (!openPacks()) return std::nullopt;
  for (auto& pack : *packs_)
    if (auto offset = pack->find(*raw)) return packedObject(*pack, *offset, 0);
  return std::nullopt;
}

std::optional<GitCommitObject> GitObjectReader::commit(std::string_view id) {
  auto obj = object(id);
  if (!obj || obj->first != "commit") return std::nullopt;
  const std::string& text = obj->second;
  GitCommitObject c;
  c.id = std::string(id);
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;  // no message part: git's reading differs
    std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;
    if (line.starts_with("tree ")) {
      if (!c.tree.empty() || !c.parents.empty()) return std::nullopt;
      c.tree = std::string(line.substr(5));
    } else if (line.starts_with("parent ")) {
      c.parents.emplace_back(line.substr(7));
    } else if (line.starts_with("encoding ")) {
      std::string enc = base::ToLower(line.substr(9));
      if (enc != "utf-8" && enc != "utf8") return std::nullopt;
    }
  }
  if (!rawOf(c.tree)) return std::nullopt;
  for (const auto& p : c.parents)
    if (!rawOf(p)) return std::nullopt;
  std::string_view message = std::string_view(text).substr(at);
  c.message = std::string(message.substr(0, message.find('\0')));
  return c;
}

bool GitObjectReader::diffTrees(const std::string* old_tree, const std::string* new_tree, const std::string& base,
                                std::vector<std::string>& out) {
  std::optional<std::string> old_text, new_text;
  auto load = [&](const std::string* id, std::optional<std::string>& text) {
    if (!id) {
      text.emplace();
      return true;
    }
    auto obj = object(*id);
    if (!obj || obj->first != "tree") return false;
    text = std::move(obj->second);
    return true;
  };
  if (!load(old_tree, old_text) || !load(new_tree, new_text)) return false;
  auto a = parseTree(*old_text);
  auto b = parseTree(*new_text);
  if (!a || !b) return false;
  size_t i = 0, j = 0;
  // A path on one side only: a tree lists every file below it.
  auto oneSide = [&](const TreeEntry& e, bool old_side) -> bool {
    std::string path = base + std::string(e.name);
    if (!e.isTree()) {
      out.push_back(std::move(path));
      return true;
    }
    std::string id = hexOf(reinterpret_cast<const unsigned char*>(e.id.data()));
    return old_side ? diffTrees(&id, nullptr, path + "/", out) : diffTrees(nullptr, &id, path + "/", out);
  };
  while (i < a->size() || j < b->size()) {
    int c = i >= a->size() ? 1 : j >= b->size() ? -1 : entryCompare((*a)[i], (*b)[j]);
    if (c < 0) {
      if (!oneSide((*a)[i++], true)) return false;
    } else if (c > 0) {
      if (!oneSide((*b)[j++], false)) return false;
    } else {
      const TreeEntry& x = (*a)[i++];
      const TreeEntry& y = (*b)[j++];
      if (x.mode == y.mode && x.id == y.id) continue;  // unchanged: not read
      std::string path = base + std::string(x.name);
      if (x.isTree()) {
        std::string xi = hexOf(reinterpret_cast<const unsigned char*>(x.id.data()));
        std::string yi = hexOf(reinterpret_cast<const unsigned char*>(y.id.data()));
        if (!diffTrees(&xi, &yi, path + "/", out)) return false;
      } else {
        out.push_back(std::move(path));
      }
    }
  }
  return true;
}

std::optional<std::vector<std::string>> GitObjectReader::changedFiles(const GitCommitObject& commit) {
  std::vector<std::string> files;
  if (commit.parents.size() != 1) return files;
  auto parent = this->commit(commit.parents.front());
  if (!parent) return std::nullopt;
  if (parent->tree == commit.tree) return files;
  if (!diffTrees(&parent->tree, &commit.tree, "", files)) return std::nullopt;
  return files;
}

}  // namespace vorn::vcs
