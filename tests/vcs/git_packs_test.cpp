// Packs and indexes from outside are bytes the object reader must survive: whatever they
// claim, it never crashes, never allocates past what the compressed bytes can give, and
// answers nothing for what it cannot read, while the good objects beside them read on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>

#include "base/files.h"
#include "base/strings.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/git_objects.h"

// The largest single allocation asked for while a test arms the count.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  out.resize(size);
  return out;
}

// The header of a pack entry: its type and the size it claims.
std::string EntryHeader(int type, uint64_t size) {
  std::string h;
  unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
  size >>= 4;
  while (size) {
    h += static_cast<char>(c | 0x80);
    c = size & 0x7f;
    size >>= 7;
  }
  h += static_cast<char>(c);
  return h;
}

// A delta's size field, and an offset delta's distance to its base.
std::string Varint(uint64_t n) {
  std::string out;
  do {
    unsigned char c = n & 0x7f;
    n >>= 7;
    out += static_cast<char>(c | (n ? 0x80 : 0));
  } while (n);
  return out;
}
std::string Distance(uint64_t d) {
  std::string out(1, static_cast<char>(d & 127));
  while (d >>= 7) out.insert(out.begin(), static_cast<char>(128 | (--d & 127)));
  return out;
}

std::string RawID(char fill) { return std::string(20, fill); }
std::string HexID(char fill) {
  static const char* digits = "0123456789abcdef";
  unsigned char b = static_cast<unsigned char>(fill);
  std::string one = {digits[b >> 4], digits[b & 15]};
  std::string out;
  for (int i = 0; i < 20; ++i) out += one;
  return out;
}

// A pack and its version 2 index, built entry by entry; the entries' ids are given.
struct PackFiles {
  std::string pack = std::string("PACK") + Be32(2) + Be32(0);
  std::vector<std::pair<std::string, uint32_t>> ids;  // raw id, offset
  const std::string checksum = std::string(20, 'Z');

  uint64_t Add(const std::string& raw_id, const std::string& entry) {
    uint64_t at = pack.size();
    ids.emplace_back(raw_id, static_cast<uint32_t>(at));
    pack += entry;
    return at;
  }
  std::string Pack() const {
    std::string p = pack;
    p.replace(8, 4, Be32(static_cast<uint32_t>(ids.size())));
    return p + checksum;
  }
  std::string Index() const {
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::string idx = std::string("\377tOc") + Be32(2);
    for (int b = 0; b < 256; ++b) {
      uint32_t n = 0;
      for (const auto& [id, off] : sorted) n += static_cast<unsigned char>(id[0]) <= b;
      idx += Be32(n);
    }
    for (const auto& [id, off] : sorted) idx += id;
    for (size_t i = 0; i < sorted.size(); ++i) idx += Be32(0);  // crc32, unread
    for (const auto& [id, off] : sorted) idx += Be32(off);
    return idx + checksum + std::string(20, 'I');
  }
};

class HostilePacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Commit("first");
    good = repo.Commit("second");
  }

  void Install(const std::string& name, const std::string& pack, const std::string& index) {
    const std::string dir = repo.Path(".git/objects/pack/");
    fs::create_directories(dir);
    ASSERT_TRUE(base::files::WriteAtomic(dir + name + ".pack", pack, 0444));
    ASSERT_TRUE(base::files::WriteAtomic(dir + name + ".idx", index, 0444));
  }

  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  std::string good;
};

TEST_F(HostilePacksTest, NoCrashNoClaimedAllocationNoAnswer) {
  const std::string commit_text = "tree " + std::string(40, '4') + "\n\nmessage\n";
  const std::string base_text = "base";
  struct Case {
    const char* what;
    std::function<void(PackFiles&)> entries;
    std::function<void(std::string& pack, std::string& index)> damage = {};
  };
  const char kAsked = '\x77';  // the id each case is asked for
  auto plainCommit = [&](PackFiles& p) {
    p.Add(RawID(kAsked), EntryHeader(1, commit_text.size()) + Deflate(commit_text));
  };
  // An offset delta of kAsked on a small base.
  auto deltaOnBase = [&](const std::string& delta) {
    return [&, delta](PackFiles& p) {
      uint64_t base = p.Add(RawID('\x10'), EntryHeader(1, base_text.size()) + Deflate(base_text));
      uint64_t at = p.pack.size();
      p.Add(RawID(kAsked), EntryHeader(6, delta.size()) + Distance(at - base) + Deflate(delta));
    };
  };
  const std::string copy4 = Varint(4) + Varint(4) + "\x90\x04";  // a delta copying 4 bytes
  std::string copies = Varint(base_text.size()) + Varint(200u << 20);
  for (int i = 0; i < 1000; ++i) copies += "\x90\x04";
  std::vector<Case> cases = {
      {"a fanout that goes down", plainCommit,
       [](std::string&, std::string& index) {
         // The asked id's first byte claims two billion objects, the next byte's one again.
         index.replace(8 + 0x77 * 4, 4, Be32(0x7fffffff));
       }},
      {"an index one byte longer than its entries", plainCommit,
       [](std::string&, std::string& index) { index += "x"; }},
      {"a truncated pack", plainCommit,
       [](std::string& pack, std::string&) { pack.resize(pack.size() - 25); }},
      {"a pack whose checksum its index does not hold", plainCommit,
       [](std::string& pack, std::string&) { pack.replace(pack.size() - 20, 20, std::string(20, 'Q')); }},
      {"a commit claiming 2^40 bytes",
       [&](PackFiles& p) { p.Add(RawID(kAsked), EntryHeader(1, uint64_t(1) << 40) + Deflate(commit_text)); }},
      {"a commit claiming 200 MB that holds a line",
       [&](PackFiles& p) { p.Add(RawID(kAsked), EntryHeader(1, 200u << 20) + Deflate(commit_text)); }},
      {"a cut zlib stream",
       [&](PackFiles& p) {
         std::string z = Deflate(commit_text);
         p.Add(RawID(kAsked), EntryHeader(1, commit_text.size()) + z.substr(0, z.size() / 2));
       }},
      {"a delta claiming 2^61 bytes",
       deltaOnBase(Varint(base_text.size()) + Varint(uint64_t(1) << 61) + "\x90\x04")},
      {"a delta claiming 200 MB made of copies", deltaOnBase(copies)},
      {"a delta copying past its base", deltaOnBase(Varint(base_text.size()) + Varint(100) +
                                                    std::string("\x91\x02\x64", 3))},  // off 2, len 100
      {"a REF_DELTA naming itself",
       [&](PackFiles& p) {
         p.Add(RawID(kAsked), EntryHeader(7, copy4.size()) + RawID(kAsked) + Deflate(copy4));
       }},
      {"REF_DELTAs naming each other",
       [&](PackFiles& p) {
         p.Add(RawID(kAsked), EntryHeader(7, copy4.size()) + RawID('\x20') + Deflate(copy4));
         p.Add(RawID('\x20'), EntryHeader(7, copy4.size()) + RawID(kAsked) + Deflate(copy4));
       }},
      {"a REF_DELTA whose base is in no pack",
       [&](PackFiles& p) {
         p.Add(RawID(kAsked), EntryHeader(7, copy4.size()) + RawID('\x30') + Deflate(copy4));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "pack-hostile" + std::to_string(n++);
    PackFiles p;
    c.entries(p);
    std::string pack = p.Pack(), index = p.Index();
    if (c.damage) c.damage(pack, index);
    Install(name, pack, index);

    auto reader = GitObjectReader::Open(repo.Dir());
    ASSERT_TRUE(reader);
    g_largest = 0;
    g_counting = true;
    auto hostile = reader->commit(HexID(kAsked));
    g_counting = false;
    EXPECT_FALSE(hostile);
    EXPECT_LT(g_largest.load(), size_t(4) << 20);
    // The good objects beside it read on, as git reads them.
    auto head = reader->commit(good);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->parents, std::vector<std::string>{repo.Git("rev-parse", "HEAD~1")});
    auto files = reader->changedFiles(*head);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, base::SplitLines(repo.Git("diff-tree", "-r", "--name-only", "--no-commit-id", good)));

    fs::remove(repo.Path(".git/objects/pack/" + name + ".pack"));
    fs::remove(repo.Path(".git/objects/pack/" + name + ".idx"));
  }
}

// A pack is opened only when its index holds the object asked for; the others' indexes are
// all a read of them costs.
TEST_F(HostilePacksTest, OnlyThePackHoldingAnObjectIsOpened) {
  const std::string text = "tree " + std::string(40, '4') + "\n\nmessage\n";
  const std::vector<std::pair<std::string, char>> packs = {
      {"pack-a", '\x21'}, {"pack-b", '\x22'}, {"pack-c", '\x23'}};
  for (const auto& [name, fill] : packs) {
    PackFiles p;
    p.Add(RawID(fill), EntryHeader(1, text.size()) + Deflate(text));
    Install(name, p.Pack(), p.Index());
  }
  auto mapped = [&](const std::string& name) {
    const std::string maps = base::files::ReadFile("/proc/self/maps").value_or("");
    return maps.find(repo.Path(".git/objects/pack/" + name + ".pack")) != std::string::npos;
  };
  auto reader = GitObjectReader::Open(repo.Dir());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->commit(good));  // a loose object
  for (const auto& [name, fill] : packs) EXPECT_FALSE(mapped(name)) << name;
  auto packed = reader->commit(HexID('\x22'));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->message, "message\n");
  for (const auto& [name, fill] : packs) EXPECT_EQ(mapped(name), name == "pack-b") << name;
}

}  // namespace

namespace {

// What git lists for a commit: its parents and its changed paths.
struct Listed {
  std::vector<std::string> parents, files;
  bool operator==(const Listed&) const = default;
};

Listed GitListed(const GitRepo& repo, const std::string& id) {
  auto parents = base::Fields(repo.Git("log", "-1", "--format=%P", id));
  return {parents, base::SplitLines(repo.Git("diff-tree", "-r", "--name-only", "--no-commit-id", id))};
}

// A history of many commits, packed with deltas (one file edited again and again), cloned with
// `--shared`: every object the clone reads lies in the other repository's pack.
class AlternatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 0; i < 30; ++i) {
      text += "line " + std::to_string(i) + " of a file that grows, so its versions pack as deltas\n";
      origin.Write("grow.txt", text);
      origin.Write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
      origin.Commit("commit " + std::to_string(i));
    }
    origin.Git("gc", "-q");
    test::RunGit(home.Root(), {"clone", "-q", "--shared", origin.Dir(), home.Root() + "/clone"});
  }

  GitRepo Clone() const { return GitRepo::Open(home.Root() + "/clone"); }
  std::string Alternates() const { return home.Root() + "/clone/.git/objects/info/alternates"; }

  // Every commit of the clone as git reads it, through a fresh reader.
  void ExpectEveryCommitAsGitReadsIt() {
    GitObjectReader::ForgetReadCommits();
    GitRepo clone = Clone();
    auto reader = GitObjectReader::Open(clone.Dir());
    ASSERT_TRUE(reader);
    for (const auto& id : base::SplitLines(clone.Git("rev-list", "--all"))) {
      auto commit = reader->commit(id);
      ASSERT_TRUE(commit) << id;
      auto files = reader->changedFiles(*commit);
      ASSERT_TRUE(files) << id;
      EXPECT_EQ((Listed{commit->parents, *files}), GitListed(clone, id)) << id;
    }
  }

  test::TempHome home;
  GitRepo origin{home.Root() + "/origin"};
};

TEST_F(AlternatesTest, ASharedCloneReadsThroughItsAlternates) {
  ASSERT_TRUE(fs::exists(Alternates()));
  const std::string own = home.Root() + "/clone/.git/objects/pack";
  ASSERT_TRUE(!fs::exists(own) || fs::is_empty(own));
  std::string idx;
  for (const auto& e : fs::directory_iterator(origin.Path(".git/objects/pack")))
    if (e.path().extension() == ".idx") idx = e.path().string();
  ASSERT_NE(origin.Git("verify-pack", "-v", idx).find("chain length = "), std::string::npos);  // deltas
  ExpectEveryCommitAsGitReadsIt();
  // Its own commits too, loose beside the alternate's pack.
  GitRepo clone = Clone();
  clone.Write("grow.txt", "rewritten\n");
  clone.Commit("on top, in the clone");
  ExpectEveryCommitAsGitReadsIt();
}

// The lists git reads, and those it would not read as listed: those leave the objects to git.
TEST_F(AlternatesTest, ListsAsGitReadsThem) {
  const std::string objects = origin.Path(".git/objects");
  const std::string self = home.Root() + "/clone/.git/objects";
  // A chain of folders, each listing the next; the last lists the origin's objects.
  auto chain = [&](int links) {
    std::string next = objects;
    for (int i = links; i > 0; --i) {
      const std::string dir = home.Root() + "/link" + std::to_string(i) + "-of-" + std::to_string(links);
      fs::create_directories(dir + "/info");
      test::WriteFile(dir + "/info/alternates", next + "\n");
      next = dir;
    }
    return next + "\n";
  };
  struct Case {
    const char* what;
    std::function<std::string()> list;
    bool read;
  };
  const std::vector<Case> cases = {
      {"absolute", [&] { return objects + "\n"; }, true},
      {"relative to the folder that lists it", [&] { return "../../../origin/.git/objects\n"; }, true},
      {"a trailing slash, comments and blank lines", [&] { return "# shared\n\n" + objects + "/\n# end\n"; },
       true},
      {"no final newline", [&] { return objects; }, true},
      {"listed twice, and itself", [&] { return self + "\n" + objects + "\n" + objects + "\n"; }, true},
      {"a loop: the origin lists the clone back",
       [&] {
         test::WriteFile(objects + "/info/alternates", self + "\n");
         return objects + "\n";
       },
       true},
      {"a chain as deep as git reads", [&] { return chain(5); }, true},
      {"a chain deeper than git reads", [&] { return chain(6); }, false},
      {"a folder that is not there", [&] { return objects + "\n" + home.Root() + "/gone\n"; }, false},
      {"a quoted path", [&] { return "\"" + objects + "\"\n"; }, false},
      {"a file where a folder is listed", [&] { return origin.Path("grow.txt") + "\n"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(Alternates(), c.list());
    GitRepo clone = Clone();
    const bool git_reads = clone.TryGit({"log", "-1", "--format=%H", "HEAD~5"}).ok() &&
                           clone.TryGit({"fsck", "--connectivity-only"}).err.empty();
    if (c.read) {
      ASSERT_TRUE(git_reads);
      ExpectEveryCommitAsGitReadsIt();
    } else {
      GitObjectReader::ForgetReadCommits();
      EXPECT_FALSE(GitObjectReader::Open(clone.Dir()));
    }
    fs::remove(objects + "/info/alternates");
  }
}

// A pack with a promisor file is a partial clone's: what it holds and lacks is git's to read.
TEST_F(AlternatesTest, APromisorPackLeavesTheObjectsToGit) {
  GitRepo clone = Clone();
  const std::string head = clone.Head();
  ASSERT_TRUE(GitObjectReader::Open(clone.Dir())->commit(head));
  std::string idx;
  for (const auto& e : fs::directory_iterator(origin.Path(".git/objects/pack")))
    if (e.path().extension() == ".idx") idx = e.path().string();
  ASSERT_FALSE(idx.empty());
  test::WriteFile(idx.substr(0, idx.size() - 4) + ".promisor", "");
  GitObjectReader::ForgetReadCommits();
  auto reader = GitObjectReader::Open(clone.Dir());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->commit(head));
}

}  // namespace
