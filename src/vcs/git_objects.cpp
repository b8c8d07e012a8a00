#include "vcs/git_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/git_config_file.h"
#include "vcs/git_layout.h"

namespace vorn::vcs {
namespace {

constexpr size_t kRawID = 20;
constexpr int kMaxTreeDepth = 1000;       // folders within folders; deeper is git's to walk
constexpr size_t kMaxDeltaDepth = 10000;  // far beyond the 4095 git writes; a loop stops here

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

// A read-only mapping of a whole regular file.
struct Mapping {
  const unsigned char* data = nullptr;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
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

// Commits and trees are far smaller; a claim above this is left to git.
constexpr uint64_t kMaxObject = uint64_t(256) << 20;

// A zlib stream read out in steps: the output grows only as bytes come out of the stream, so a
// size claimed by a header never allocates by itself.
class Inflater {
 public:
  Inflater(const unsigned char* in, size_t size) {
    ok_ = inflateInit(&z_) == Z_OK;
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }

  // Appends up to max more bytes to out; false on a damaged or cut stream.
  bool append(std::string& out, size_t max) {
    if (!ok_) return false;
    const size_t goal = out.size() + max;
    while (!ended_ && out.size() < goal) {
      const size_t old = out.size();
      const size_t step = std::min(goal - old, std::max<size_t>(kStep, old));
      out.resize(old + step);
      z_.next_out = reinterpret_cast<unsigned char*>(out.data() + old);
      z_.avail_out = static_cast<uInt>(step);
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.resize(old + step - z_.avail_out);
      if (rc == Z_STREAM_END)
        ended_ = true;
      else if (rc != Z_OK)
        return false;
    }
    return true;
  }

  // True when the stream ends here, with nothing more to give.
  bool finish() {
    if (!ok_) return false;
    if (ended_) return true;
    unsigned char spare;
    z_.next_out = &spare;
    z_.avail_out = 1;
    return inflate(&z_, Z_NO_FLUSH) == Z_STREAM_END && z_.avail_out == 1;
  }

 private:
  static constexpr size_t kStep = 64 << 10;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Exactly size bytes from the stream at in; nullopt when it is damaged or of another size.
std::optional<std::string> inflateExact(const unsigned char* in, size_t in_size, uint64_t size) {
  if (size > kMaxObject) return std::nullopt;
  Inflater z(in, in_size);
  std::string out;
  if (!z.append(out, static_cast<size_t>(size)) || out.size() != size || !z.finish()) return std::nullopt;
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

// git's delta: the sizes of base and result, then copies from the base and inserted bytes. Each
// is checked against what the result has left, so the result never grows past its claim.
std::optional<std::string> applyDelta(const std::string& base, const std::string& delta) {
  size_t at = 0;
  uint64_t src = 0, dst = 0;
  if (!deltaSize(delta, at, src) || !deltaSize(delta, at, dst) || src != base.size() || dst > kMaxObject)
    return std::nullopt;
  std::string out;
  out.reserve(std::min<uint64_t>(dst, base.size() + delta.size()));
  while (at < delta.size()) {
    unsigned char cmd = static_cast<unsigned char>(delta[at++]);
    const uint64_t left = dst - out.size();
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
      if (off > base.size() || len > base.size() - off || len > left) return std::nullopt;
      out.append(base, off, len);
    } else if (cmd) {
      if (cmd > delta.size() - at || cmd > left) return std::nullopt;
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
    case 1:
      return "commit";
    case 2:
      return "tree";
    case 3:
      return "blob";
    case 4:
      return "tag";
    default:
      return nullptr;
  }
}

bool hasEntries(const std::string& dir) {
  auto entries = base::files::ReadDir(dir);
  return entries && !entries->empty();
}

// git's canonical entry modes: what a tree comparison looks at.
unsigned canonMode(unsigned mode) {
  switch (mode & 0170000) {
    case 0100000:
      return 0100000 | (mode & 0100 ? 0755 : 0644);
    case 0120000:
      return 0120000;
    case 0040000:
      return 0040000;
    default:
      return 0160000;
  }
}

struct TreeEntry {
  std::string_view name;
  unsigned mode = 0;
  std::string_view id;  // raw
  bool isTree() const { return (mode & 0170000) == 0040000; }
  bool isGitlink() const { return mode == 0160000; }
};

int entryCompare(const TreeEntry& a, const TreeEntry& b);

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
    // The comparison walks both trees in order; one out of order is git's to read.
    if (!out.empty() && entryCompare(out.back(), e) >= 0) return std::nullopt;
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
  std::mutex opening;  // readers of one process share a pack
  enum class State { kUnopened, kOpen, kUnusable } state = State::kUnopened;
  uint32_t count = 0;
  size_t large_offsets = 0;  // entries of the table of offsets past 2^31

  // An index as git takes it: version 2, a fanout that never goes down and ends at the count,
  // and exactly the size its entries need. git skips any other index with an error, and so
  // does this reader (version 1 is left to git).
  bool openIndex() {
    if (!idx.open(path + ".idx")) return false;
    constexpr size_t kFanout = 256 * 4;
    if (idx.size < 8 + kFanout + 2 * kRawID || std::memcmp(idx.data, "\377tOc", 4) != 0 ||
        be32(idx.data + 4) != 2)
      return false;
    uint32_t last = 0;
    for (size_t i = 0; i < 256; ++i) {
      uint32_t n = be32(idx.data + 8 + i * 4);
      if (n < last) return false;
      last = n;
    }
    count = last;
    const uint64_t min_size = 8 + kFanout + 2 * kRawID + uint64_t(count) * (kRawID + 4 + 4);
    const uint64_t max_size = min_size + (count ? uint64_t(count - 1) * 8 : 0);
    if (idx.size < min_size || idx.size > max_size) return false;
    large_offsets = static_cast<size_t>((idx.size - min_size) / 8);
    return true;
  }

  std::optional<uint64_t> find(std::string_view raw) const {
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
        size_t n = off & 0x7fffffffu;
        if (n >= large_offsets) return std::nullopt;
        const unsigned char* large = offsets + size_t(count) * 4 + n * 8;
        return (uint64_t(be32(large)) << 32) | be32(large + 4);
      }
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return std::nullopt;
  }

  // The pack behind the index, as git checks it before it reads from it: its header, the
  // count of the index and the checksum the index holds for it. git passes over a pack that
  // fails these for another copy of the object.
  bool usable() {
    std::lock_guard lock(opening);
    if (state == State::kUnopened) {
      state = State::kUnusable;
      if (pack.open(path + ".pack") && pack.size >= 12 + kRawID && std::memcmp(pack.data, "PACK", 4) == 0 &&
          (be32(pack.data + 4) == 2 || be32(pack.data + 4) == 3) && be32(pack.data + 8) == count &&
          std::memcmp(pack.data + pack.size - kRawID, idx.data + idx.size - 2 * kRawID, kRawID) == 0)
        state = State::kOpen;
    }
    return state == State::kOpen;
  }
};

namespace {

// The packs this process has opened, by path and the index file's identity: every reader of an
// objects folder maps each pack once. A pack's name is its content's, so a new file under an old
// name is a new identity.
struct OpenPacks {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<GitObjectReader::Pack>> byKey;
};

OpenPacks& openPacksOfProcess() {
  static OpenPacks* held = new OpenPacks();  // left to the process's end: no destructor order
  return *held;
}

// git's limit on alternates that name alternates.
constexpr int kMaxAlternateDepth = 5;

// The object folders git reads, in its order: the repository's own, then each alternate as
// objects/info/alternates lists it (relative to the folder that lists it), its own alternates
// read in turn. A folder listed twice, or the own one again, is passed over as git does. nullopt
// where git would say something or read what this does not: a listed folder that is not there
// or cannot be resolved, a quoted entry, nesting past git's limit, a list that cannot be read.
bool addAlternates(const std::string& dir, int depth, std::vector<std::string>& dirs,
                   std::vector<std::string>& seen) {
  auto text = base::files::ReadFileIfExists(dir + "/info/alternates");
  if (!text) return false;
  if (!text->has_value() || (*text)->empty()) return true;
  if ((*text)->size() > (1u << 20) || depth > kMaxAlternateDepth) return false;
  for (const auto& entry : base::Split(**text, "\n")) {
    if (entry.empty() || entry.starts_with('#')) continue;
    if (entry.starts_with('"')) return false;
    std::string path = entry;
    if (!path.starts_with('/')) {
      char* base = ::realpath(dir.c_str(), nullptr);
      if (!base) return false;
      path = std::string(base) + "/" + path;
      std::free(base);
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string resolved(real);
    std::free(real);
    while (resolved.size() > 1 && resolved.ends_with('/')) resolved.pop_back();
    if (!base::files::IsDir(resolved)) return false;
    if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
    seen.push_back(resolved);
    dirs.push_back(resolved);
    if (!addAlternates(resolved, depth + 1, dirs, seen)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> objectFolders(const std::string& objects) {
  std::vector<std::string> dirs = {objects}, seen;
  if (char* real = ::realpath(objects.c_str(), nullptr)) {
    seen.emplace_back(real);
    std::free(real);
  }
  if (!addAlternates(objects, 0, dirs, seen)) return std::nullopt;
  return dirs;
}

}  // namespace

std::shared_ptr<GitObjectReader::Pack> GitObjectReader::sharedPack(const std::string& path) {
  struct stat st {};
  if (::stat((path + ".idx").c_str(), &st) != 0) return nullptr;
  std::string key = path;
  for (auto n : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), uint64_t(st.st_mtim.tv_sec),
                 uint64_t(st.st_mtim.tv_nsec), uint64_t(st.st_ctim.tv_nsec)})
    key += '\0' + std::to_string(n);
  OpenPacks& open = openPacksOfProcess();
  std::lock_guard lock(open.mu);
  if (auto at = open.byKey.find(key); at != open.byKey.end()) return at->second;
  auto pack = std::make_shared<Pack>();
  pack->path = path;
  if (!pack->openIndex()) pack.reset();  // a damaged index: remembered as no pack
  open.byKey.emplace(std::move(key), pack);
  return pack;
}

GitObjectReader::~GitObjectReader() = default;

std::unique_ptr<GitObjectReader> GitObjectReader::Open(const std::string& root) {
  auto paths = gitPathsFromLayout(root);
  if (!paths) return nullptr;
  auto format = readRepoFormatConfig(paths->CommonDir);
  if (!format) return nullptr;
  for (const auto& e : *format) {
    if (e.key == "extensions.objectformat" && base::ToLower(e.value.value_or("")) != "sha1") return nullptr;
    if (e.key == "extensions.refstorage") return nullptr;
    if (e.key == "extensions.partialclone") return nullptr;  // git fetches what is missing
    if (e.key == "core.repositoryformatversion" && e.value != "0" && e.value != "1") return nullptr;
  }
  const std::string& common = paths->CommonDir;
  // What changes the objects git sees: grafts, replace refs, a shallow history, object folders
  // named from outside the repository.
  if (std::getenv("GIT_REPLACE_REF_BASE") || std::getenv("GIT_GRAFT_FILE") ||
      std::getenv("GIT_OBJECT_DIRECTORY") || std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES") ||
      base::files::Exists(common + "/info/grafts") || base::files::Exists(common + "/shallow") ||
      base::files::Exists(common + "/reftable") || hasEntries(common + "/refs/replace"))
    return nullptr;
  if (auto packed = base::files::ReadFileIfExists(common + "/packed-refs");
      !packed || (packed->has_value() && (*packed)->find(" refs/replace/") != std::string::npos))
    return nullptr;
  // Messages are printed in the log output encoding; only UTF-8 is printed as stored. Where git
  // cannot read its configuration it reads no commit either.
  auto encodings = readGitConfigChecked(NewService(), {}, root, kEncodingKeys);
  if (!encodings) return nullptr;
  for (const auto& e : *encodings) {
    std::string v = base::ToLower(e.value.value_or(""));
    if (v != "utf-8" && v != "utf8") return nullptr;
  }
  std::unique_ptr<GitObjectReader> reader(new GitObjectReader());
  reader->objects_ = common + "/objects";
  auto dirs = objectFolders(reader->objects_);
  if (!dirs) return nullptr;
  reader->dirs_ = std::move(*dirs);
  reader->head_ = headFromFiles(*paths).commit;
  return reader;
}

bool GitObjectReader::openPacks() {
  if (packs_) return true;
  packs_.emplace();
  for (const auto& dir : dirs_) {
    auto entries = base::files::ReadDir(dir + "/pack");
    if (!entries) {
      if (entries.error().kind == ErrorKind::kNotFound) continue;
      packs_.reset();
      return false;
    }
    for (const auto& e : *entries) {
      // A promisor's pack stands for objects git may fetch on demand: git's to read.
      if (e.name.ends_with(".promisor")) {
        packs_.reset();
        return false;
      }
      if (!e.name.ends_with(".idx")) continue;
      const std::string path = dir + "/pack/" + e.name.substr(0, e.name.size() - 4);
      if (!base::files::Exists(path + ".pack")) continue;                    // a pack still being written
      if (auto pack = sharedPack(path)) packs_->push_back(std::move(pack));  // else git reads on without it
    }
  }
  return true;
}

std::optional<GitObjectReader::Object> GitObjectReader::looseObject(std::string_view id) {
  for (const auto& dir : dirs_)
    if (auto obj = looseObjectIn(dir, id)) return obj;
  return std::nullopt;
}

std::optional<GitObjectReader::Object> GitObjectReader::looseObjectIn(const std::string& dir,
                                                                      std::string_view id) {
  Mapping file;
  const std::string path = dir + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
  if (!file.open(path)) return std::nullopt;
  Inflater z(file.data, file.size);
  // "<type> <size>\0": a header is a few bytes, the rest follows in steps up to its size.
  std::string head;
  if (!z.append(head, 64)) return std::nullopt;
  size_t sp = head.find(' ');
  size_t nul = head.find('\0');
  if (sp == std::string::npos || nul == std::string::npos || sp > nul) return std::nullopt;
  auto size = base::ParseInt(std::string_view(head).substr(sp + 1, nul - sp - 1));
  if (!size || *size < 0 || static_cast<uint64_t>(*size) > kMaxObject) return std::nullopt;
  Object obj{head.substr(0, sp), head.substr(nul + 1)};
  const size_t want = static_cast<size_t>(*size);
  if (obj.data.size() > want || !z.append(obj.data, want - obj.data.size()) || obj.data.size() != want ||
      !z.finish())
    return std::nullopt;
  return obj;
}

std::optional<GitObjectReader::Object> GitObjectReader::packedObject(Pack& pack, uint64_t offset) {
  // The chain of deltas down to its base, walked without recursion; each link's data and the
  // base are inflated only once the whole chain is known. A REF_DELTA's base must lie in the
  // same pack (git reads it nowhere else), and a chain that does not end is cut at the bound.
  struct Link {
    size_t data_at;
    uint64_t size;
  };
  std::vector<Link> chain;
  if (!pack.usable()) return std::nullopt;
  const size_t end = pack.pack.size - kRawID;
  const unsigned char* p = pack.pack.data;
  for (;;) {
    if (offset < 12 || offset >= end || chain.size() > kMaxDeltaDepth) return std::nullopt;
    size_t at = static_cast<size_t>(offset);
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
    if (type == 6) {  // the base lies before, at a distance
      if (at >= end) return std::nullopt;
      c = p[at++];
      uint64_t distance = c & 127;
      while (c & 0x80) {
        if (at >= end || distance > (UINT64_MAX >> 8)) return std::nullopt;
        c = p[at++];
        distance = ((distance + 1) << 7) | (c & 127);
      }
      if (distance == 0 || distance >= offset) return std::nullopt;
      chain.push_back({at, size});
      offset -= distance;
    } else if (type == 7) {  // the base named by its id
      if (at + kRawID > end) return std::nullopt;
      auto base = pack.find(std::string_view(reinterpret_cast<const char*>(p + at), kRawID));
      if (!base) return std::nullopt;
      chain.push_back({at + kRawID, size});
      offset = *base;
    } else {
      if (!typeName(type)) return std::nullopt;
      auto data = inflateExact(p + at, end - at, size);
      if (!data) return std::nullopt;
      Object obj{typeName(type), std::move(*data)};
      for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        auto delta = inflateExact(p + link->data_at, end - link->data_at, link->size);
        if (!delta) return std::nullopt;
        auto result = applyDelta(obj.data, *delta);
        if (!result) return std::nullopt;
        obj.data = std::move(*result);
      }
      return obj;
    }
  }
}

std::optional<GitObjectReader::Object> GitObjectReader::object(std::string_view id) {
  auto raw = rawOf(id);
  if (!raw) return std::nullopt;
  // Bytes from outside: an allocation that fails is an object this reader cannot read.
  try {
    // Only a pack whose index holds the id is opened and checked: most of them never are.
    auto fromPacks = [&]() -> std::optional<Object> {
      for (auto& pack : *packs_)
        if (auto offset = pack->find(*raw))
          if (pack->usable()) return packedObject(*pack, *offset);
      return std::nullopt;
    };
    if (!openPacks()) return std::nullopt;
    if (auto obj = fromPacks()) return obj;
    if (auto loose = looseObject(id)) return loose;
    // A pack written since the listing.
    packs_.reset();
    if (!openPacks()) return std::nullopt;
    return fromPacks();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The seconds of an identity in git's plain form, "<name> <<email>> <seconds> <+hhmm|-hhmm>".
std::optional<int64_t> identTime(std::string_view ident) {
  const size_t lt = ident.find('<'), gt = ident.find('>');
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt ||
      ident.find_first_of("<>", gt + 1) != std::string_view::npos || ident.find('<', lt + 1) < gt)
    return std::nullopt;
  std::string_view rest = ident.substr(gt + 1);
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  const size_t space = rest.find(' ');
  if (space == 0 || space == std::string_view::npos || space > 18) return std::nullopt;
  const std::string_view seconds = rest.substr(0, space), zone = rest.substr(space + 1);
  if (seconds.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
      zone.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = 0;
  for (char d : seconds) n = n * 10 + (d - '0');
  return n;
}

}  // namespace

namespace {

// Commits read in this process, by objects folder and id. An object's content is its id's, so
// what one reader parsed holds for every reader of the folder: the walks of one push (what it
// sends, its stack, the capture's range) read the same commits. Bounded by the bytes held.
struct ReadCommits {
  static constexpr size_t kMostBytes = 16 << 20;
  std::mutex mu;
  std::unordered_map<std::string, GitCommitObject> byKey;
  size_t bytes = 0;
};

ReadCommits& readCommits() {
  static ReadCommits* held = new ReadCommits();  // left to the process's end: no destructor order
  return *held;
}

}  // namespace

std::optional<GitCommitObject> GitObjectReader::commit(std::string_view id) {
  std::string key = objects_;
  key += '\0';
  key += id;
  ReadCommits& cache = readCommits();
  {
    std::lock_guard lock(cache.mu);
    if (auto at = cache.byKey.find(key); at != cache.byKey.end()) return at->second;
  }
  auto read = readCommit(id);
  if (!read) return read;
  const size_t size = key.size() + read->message.size() + read->tree.size() + 41 * read->parents.size() + 128;
  std::lock_guard lock(cache.mu);
  if (cache.bytes + size <= ReadCommits::kMostBytes && cache.byKey.try_emplace(std::move(key), *read).second)
    cache.bytes += size;
  return read;
}

void GitObjectReader::ForgetReadCommits() {
  ReadCommits& cache = readCommits();
  std::lock_guard lock(cache.mu);
  cache.byKey.clear();
  cache.bytes = 0;
}

std::optional<GitCommitObject> GitObjectReader::readCommit(std::string_view id) {
  auto obj = object(id);
  if (!obj || obj->type != "commit") return std::nullopt;
  const std::string& text = obj->data;
  // As git parses a commit: "tree <id>" first, then the parents, each right after the one
  // before; a "parent" line anywhere else is no parent to git.
  auto idLine = [&](size_t at, std::string_view word) -> std::optional<std::string> {
    if (text.compare(at, word.size(), word) != 0 || at + word.size() + 2 * kRawID >= text.size() ||
        text[at + word.size() + 2 * kRawID] != '\n')
      return std::nullopt;
    std::string hex = text.substr(at + word.size(), 2 * kRawID);
    if (!rawOf(hex)) return std::nullopt;
    return hex;
  };
  GitCommitObject c;
  c.id = std::string(id);
  auto tree = idLine(0, "tree ");
  if (!tree) return std::nullopt;
  c.tree = std::move(*tree);
  size_t at = 5 + 2 * kRawID + 1;
  while (text.compare(at, 7, "parent ") == 0) {
    auto parent = idLine(at, "parent ");
    if (!parent) return std::nullopt;  // git refuses the commit
    c.parents.push_back(std::move(*parent));
    at += 7 + 2 * kRawID + 1;
  }
  // The rest of the header, up to the blank line the message follows. A NUL ends git's reading
  // of the whole buffer.
  bool no_author = false;  // no author line right after the parents: no date git and we read alike
  int committers = 0;
  for (int n = 0;; ++n) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;  // no message part: git's reading differs
    std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    if (line.empty()) break;
    if (line.starts_with("committer ") && ++committers == 1) c.committer_time = identTime(line.substr(10));
    if (n == 0 && !line.starts_with("author")) no_author = true;
    if (n == 1 && !no_author && line.starts_with("committer ") && committers == 1)
      if (auto t = identTime(line.substr(10))) c.date = static_cast<uint64_t>(*t);
    if (line.starts_with("encoding ")) {
      std::string enc = base::ToLower(line.substr(9));
      if (enc != "utf-8" && enc != "utf8") return std::nullopt;
    }
  }
  std::string_view message = std::string_view(text).substr(at);
  c.message = std::string(message.substr(0, message.find('\0')));
  if (committers != 1) c.committer_time.reset();
  return c;
}

bool GitObjectReader::diffTrees(const std::string* old_tree, const std::string* new_tree,
                                const std::string& base, std::vector<std::string>& out, int depth) {
  if (depth > kMaxTreeDepth) return false;
  std::optional<std::string> old_text, new_text;
  auto load = [&](const std::string* id, std::optional<std::string>& text) {
    if (!id) {
      text.emplace();
      return true;
    }
    auto obj = object(*id);
    if (!obj || obj->type != "tree") return false;
    text = std::move(obj->data);
    return true;
  };
  if (!load(old_tree, old_text) || !load(new_tree, new_text)) return false;
  auto a = parseTree(*old_text);
  auto b = parseTree(*new_text);
  if (!a || !b) return false;
  size_t i = 0, j = 0;
  // A path on one side only: a tree lists every file below it. A submodule's entry is listed
  // or not by git's submodule settings (ignore = all leaves it out): that is git's to say.
  auto oneSide = [&](const TreeEntry& e, bool old_side) -> bool {
    if (e.isGitlink()) return false;
    std::string path = base + std::string(e.name);
    if (!e.isTree()) {
      out.push_back(std::move(path));
      return true;
    }
    std::string id = hexOf(reinterpret_cast<const unsigned char*>(e.id.data()));
    return old_side ? diffTrees(&id, nullptr, path + "/", out, depth + 1)
                    : diffTrees(nullptr, &id, path + "/", out, depth + 1);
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
      if (x.isGitlink() || y.isGitlink()) return false;
      std::string path = base + std::string(x.name);
      if (x.isTree()) {
        std::string xi = hexOf(reinterpret_cast<const unsigned char*>(x.id.data()));
        std::string yi = hexOf(reinterpret_cast<const unsigned char*>(y.id.data()));
        if (!diffTrees(&xi, &yi, path + "/", out, depth + 1)) return false;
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
  try {
    if (!diffTrees(&parent->tree, &commit.tree, "", files)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // trees from outside too large to list here
  }
  return files;
}

}  // namespace vorn::vcs
