// Commit recording where the hooks read git's files themselves, end to end with the hooks
// `vorn init` installs: what is recorded (or whether anything is) must be what git itself tells,
// on repositories git reads in its own way: damaged extra packs, a HEAD that is a link, a
// submodule git leaves out, settings included by conditions on linked paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "record_support.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

class ReadersE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    Commit("README.md", "Initial");
  }

  // What git lists for a commit, as the record's JSON list.
  std::string GitFilesJSON(const std::string& commit) {
    auto files = base::SplitLines(repo.Git("diff-tree", "-r", "--name-only", "--no-commit-id", commit));
    if (files.empty()) return "";
    return "[\"" + base::Join(files, "\",\"") + "\"]";
  }

  // The commit's record: its files and the stack (name|bookmark) it was filed under.
  void ExpectRecordedAsGitSays(const std::string& commit, const std::string& branch) {
    EXPECT_EQ(Sql("select changed_files_json from change_revisions where jj_commit_id = '" + commit + "'"),
              GitFilesJSON(commit));
    EXPECT_EQ(Sql("select s.name || '|' || s.bookmark_name from stacks s join stack_changes sc on "
                  "sc.stack_id = s.id "
                  "join changes c on c.id = sc.change_id where c.current_commit_id = '" +
                  commit + "'"),
              branch + "|" + branch);
    EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = '" + branch + "'"), commit);
  }
};

// Extra packs git passes over beside the good ones: an index whose fanout goes down, and a copy
// of the good pack whose entries are all damaged. The reader skips the first as git does and
// leaves what the second holds to git, which reads the good copy.
TEST_F(ReadersE2E, DamagedExtraPacksBesideGoodObjects) {
  Commit("a.txt", "Second");
  Git({"gc", "-q"});
  const std::string packs = repo.Path(".git/objects/pack/");
  std::string good;
  for (const auto& e : fs::directory_iterator(packs))
    if (e.path().extension() == ".pack") good = e.path().stem().string();
  ASSERT_FALSE(good.empty());

  auto pack = base::files::ReadFile(packs + good + ".pack");
  auto index = base::files::ReadFile(packs + good + ".idx");
  ASSERT_TRUE(pack && index);
  // Sorted first, so the reader meets these before the good pack.
  std::string damaged = *pack;
  for (size_t i = 12; i + 20 < damaged.size(); ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  ASSERT_TRUE(base::files::WriteAtomic(packs + "pack-0.pack", damaged, 0444));
  ASSERT_TRUE(base::files::WriteAtomic(packs + "pack-0.idx", *index, 0444));
  // Every first byte claims millions of objects, the last entry the few there are.
  std::string downward = *index;
  for (uint32_t b = 0; b < 255; ++b) {
    const uint32_t n = (b + 1) << 23;
    const char be[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
    downward.replace(8 + b * 4, 4, be, 4);
  }
  ASSERT_TRUE(base::files::WriteAtomic(packs + "pack-00.pack", *pack, 0444));
  ASSERT_TRUE(base::files::WriteAtomic(packs + "pack-00.idx", downward, 0444));

  repo.Write("a.txt", "changed\n");
  repo.Write("b/c.txt", "new\n");
  Git({"add", "-A"});
  auto r = Git({"commit", "-q", "-m", "Beside damaged packs"});
  EXPECT_EQ(r.err.find("recording failed"), std::string::npos) << r.err;
  const std::string head = repo.Head();
  ExpectRecordedAsGitSays(head, "main");
  EXPECT_EQ(Sql("select description from changes where current_commit_id = '" + head + "'"),
            "Beside damaged packs");
  EXPECT_EQ(Sql("select parent_change_id from changes where current_commit_id = '" + head + "'"),
            IDOf("HEAD~1"));
  ExpectChangesMatchCommits();
}

// core.preferSymlinkRefs makes HEAD a link to its branch: the commit is filed under that branch.
TEST_F(ReadersE2E, HeadThatIsALinkToItsBranch) {
  Git({"config", "core.preferSymlinkRefs", "true"});
  Git({"checkout", "-q", "-b", "feature"});
  ASSERT_TRUE(fs::is_symlink(repo.Path(".git/HEAD")));
  const std::string head = Commit("feature.txt", "On a linked HEAD");
  ExpectRecordedAsGitSays(head, "feature");
  // The branch only in packed-refs: the link names a file that is not there.
  Git({"pack-refs", "--all"});
  const std::string next = Commit("feature.txt", "After packing");
  ExpectRecordedAsGitSays(next, "feature");
}

// A submodule with ignore = all, in .gitmodules and then in the repository's configuration:
// git leaves its entry out of the commit's files, and so does the record.
TEST_F(ReadersE2E, SubmoduleGitLeavesOut) {
  const std::string first = repo.Head();
  Commit("second.txt", "Second");
  fs::create_directories(repo.Path("sub"));
  repo.Write(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = all\n");
  Git({"add", ".gitmodules"});
  Git({"update-index", "--add", "--cacheinfo", "160000," + first + ",sub"});
  Git({"commit", "-q", "-m", "Add a submodule"});
  ExpectRecordedAsGitSays(repo.Head(), "main");

  Git({"config", "-f", ".gitmodules", "--unset", "submodule.sub.ignore"});
  Git({"config", "submodule.sub.ignore", "all"});
  repo.Write("beside.txt", "beside\n");
  Git({"add", "beside.txt", ".gitmodules"});
  Git({"update-index", "--cacheinfo", "160000," + repo.Git("rev-parse", "HEAD~1") + ",sub"});
  Git({"commit", "-q", "-m", "Move the submodule"});
  ExpectRecordedAsGitSays(repo.Head(), "main");
  EXPECT_EQ(GitFilesJSON("HEAD"), "[\".gitmodules\",\"beside.txt\"]");
}

// The opt-out as `git config --bool --get vorn.enabled` reads it, where conditions look at linked
// paths and values git cannot read: an opted-out commit gets no trailer and no record.
TEST_F(ReadersE2E, OptOutAsGitReadsIt) {
  const std::string r = home.Root();
  fs::create_directory_symlink(r, r + "/link");
  ASSERT_TRUE(base::files::WriteAtomic(r + "/off.cfg", "[vorn]\n\tenabled = false\n", 0644));
  const std::string base_global = base::files::ReadFile(home.GitConfig()).value_or("");
  struct Case {
    const char* what;
    std::string global;
    std::vector<std::pair<std::string, std::string>> env;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"gitdir:~ with a home reached through a link",
       "[includeIf \"gitdir:~/repo/\"]\n\tpath = " + r + "/off.cfg\n",
       {{"HOME", r + "/link"}},
       false},
      {"gitdir: naming the link $PWD names the work tree by",
       "[includeIf \"gitdir:" + r + "/link/repo/\"]\n\tpath = " + r + "/off.cfg\n",
       {{"PWD", r + "/link/repo"}},
       false},
      {"the same, from the real path",
       "[includeIf \"gitdir:" + r + "/link/repo/\"]\n\tpath = " + r + "/off.cfg\n",
       {{"PWD", repo.Dir()}},
       true},
      {"a value git cannot read before a final false",
       "[vorn]\n\tenabled = maybe\n\tenabled = false\n",
       {},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::files::WriteAtomic(home.GitConfig(), base_global + c.global, 0644));
    auto flag = repo.TryGit({"config", "--bool", "--get", "vorn.enabled"}, [&] {
      platform::RunOptions o;
      o.env_set = c.env;
      return o;
    }());
    ASSERT_EQ(base::TrimSpace(flag.out) != "false", c.enabled) << flag.out << flag.err;
    const std::string file = "case" + std::to_string(n++) + ".txt";
    repo.Write(file, c.what);
    Git({"add", file});
    Git({"commit", "-q", "-m", std::string("Case: ") + c.what}, c.env);
    const std::string head = repo.Head();
    EXPECT_EQ(IDOf("HEAD").empty(), !c.enabled);
    EXPECT_EQ(Count("select count(*) from change_revisions where jj_commit_id = '" + head + "'"),
              c.enabled ? 1 : 0);
  }
}

}  // namespace
