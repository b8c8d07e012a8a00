// The repository scan and the path predicates the review stages share.
#include "codereview/scan/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "codereview/rules/rules.h"
#include "codereview/scan/whole_repo.h"
#include "codereview/scan/workspaces.h"
#include "semantic/chunker.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Folder names match by exact case, so vendor/ is skipped and Vendor/ is not, while image
// extensions and test names match in any case (Logo.PNG, Foo.Spec.ts). Only the end of a name
// decides its type: archive.tar.gz is skipped, lib.so.1 is not.
TEST(PathPredicates, Table) {
  struct Case {
    std::string path;
    // Expected answers of the four predicates for the same path. No row sets more than one of
    // them, so a predicate that starts to claim another's paths fails here.
    bool skip_dir, skip_file, dependency, test;
  } cases[] = {
      {"node_modules/a.js", true, false, false, false}, {"src/vendor/x.go", true, false, false, false},
      {"Vendor/x.go", false, false, false, false},      {"a/.git/config", true, false, false, false},
      {"web/Logo.PNG", false, true, false, false},      {"assets/font.woff2", false, true, false, false},
      {"archive.tar.gz", false, true, false, false},    {"lib.so.1", false, false, false, false},
      {"Package.json", false, false, false, false},     {"sub/dir/go.mod", false, false, true, false},
      {"requirements.txt", false, false, true, false},  {"src/Foo.Spec.ts", false, false, false, true},
      {"test/util.go", false, false, false, true},      {"pkg/test/util.go", false, false, false, true},
      {"pkg/Tests/x.py", false, false, false, true},    {"x_test.go", false, false, false, true},
      {"a.test.js", false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipDir(c.path), c.skip_dir) << c.path;
    EXPECT_EQ(skipFile(c.path), c.skip_file) << c.path;
    EXPECT_EQ(isDependencyFile(c.path), c.dependency) << c.path;
    EXPECT_EQ(isTestFile(c.path), c.test) << c.path;
  }
}

// Where projects keep their tests: a top-level folder, or a name that says so before its extension.
TEST(PathPredicates, TestLayouts) {
  // The rows that expect false mark the limits of each rule. t/ and spec/ count only at the top
  // level (lib/t/x.c and pkg/spec/x.go do not), a test_ prefix counts for .py and .cc but not for
  // .go, the prefix needs a name after it (test_.py does not count), and a plain file called
  // testing is no folder.
  struct Case {
    std::string path;
    bool test;
  } cases[] = {
      {"test/app.router.js", true},
      {"tests/test_basic.py", true},
      {"t/t0001-init.sh", true},
      {"spec/models/user_spec.rb", true},
      {"Test/x.c", true},
      {"pkg/x_test.go", true},
      {"lib/router-test.js", true},
      {"src/util_test.py", true},
      {"src/a.test.ts", true},
      {"web/b.spec.js", true},
      {"run_test", true},
      {"src/x.test", false},
      {"src/testing.c", false},
      {"src/contest.go", false},
      {"lib/t/x.c", false},
      {"pkg/spec/x.go", false},
      {"attest.go", false},
      {"latest/x.go", false},
      {"src/spec.md", false},
      {"tools/tests.go", false},
      // pytest, Jest and a testing/ folder, at any depth.
      {"test_app.py", true},
      {"pkg/test_app.py", true},
      {"Test_App.PY", true},
      {"__tests__/x.js", true},
      {"web/__tests__/a.js", true},
      {"testing/x.c", true},
      {"src/testing/util.go", true},
      {"test_app.go", false},
      {"test_.py", false},
      {"latest_app.py", false},
      {"testing", false},
      // GNU's testsuite/ folders and C's test prefixes.
      {"binutils/testsuite/lib/utils-lib.exp", true},
      {"testsuite/x.c", true},
      {"string/tst-strlen.c", true},
      {"string/test-memcpy.c", true},
      {"src/test_parser.cc", true},
      {"src/testsuite.c", false},
      {"src/test-.c", false},
      {"src/test-driver", false},
      {"src/tst-x.go", false},
      {"attest-x.c", false},
  };
  // Two classifiers are held to one table, so a new layout has to be taught to isTestFile and to
  // docTypeFromPath together, or the second check fails.
  for (const auto& c : cases) {
    EXPECT_EQ(isTestFile(c.path), c.test) << c.path;
    // The code index calls the same files tests.
    EXPECT_EQ(semantic::docTypeFromPath(c.path) == "test_file", c.test) << c.path;
  }
}

// A focus is compared by whole path segments and by exact case, after its blanks and outer slashes
// are dropped. " /internal " therefore admits internal/x.go, but "internal/" does not admit
// internal2/x.go, which a bare prefix test on "internal" would. A blank focus admits every path.
TEST(PathPredicates, InFocus) {
  struct Case {
    std::string rel, focus;
    bool in;
  } cases[] = {
      {"internal/x.go", "internal/", true},
      {"internal", "internal/", true},
      {"internal2/x.go", "internal/", false},
      {"internal/x.go", " /internal ", true},
      {"anything", "  ", true},
      {"Internal/x.go", "internal", false},
      {"a/b/c.go", "a/b", true},
      {"a/bc/c.go", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inFocus(c.rel, c.focus), c.in) << c.rel << " in " << c.focus;
}

TEST(PathPredicates, DecisionRecordsAndGoPackages) {
  // The result is in byte order, not input order: ADR-002.md comes first because capitals sort
  // before small letters.
  EXPECT_EQ(adrFiles({"docs/adr/0001-use-x.md", "ADR-002.md", "adr/0003.md", "x/adr_4.md", "notes.md"}),
            (Strings{"ADR-002.md", "docs/adr/0001-use-x.md", "x/adr_4.md"}));
  // Files are grouped by folder, with "." for the root. The root counts main.go and main_test.go,
  // so a test file adds to both GoFiles and TestFiles, while a.GO (extension in capitals) and .go
  // (no name before it) add to neither.
  auto pkgs = goPackages({"main.go", "main_test.go", "internal/x/y.go", "internal/z.go",
                          "cmd/internalish/a.go", "README.md", "a.GO", ".go"});
  // This has to stop the test on a mismatch, because the loop below indexes the four rows of want
  // by the size of pkgs.
  ASSERT_EQ(pkgs.size(), 4u);
  struct Want {
    std::string path;
    int go, tests;
    // True just for internal/x, a folder below internal/. Neither internal itself nor
    // cmd/internalish, which merely starts with the same word, gets it.
    bool public_name;
  } want[] = {{".", 2, 1, false},
              {"cmd/internalish", 1, 0, false},
              {"internal", 1, 0, false},
              {"internal/x", 1, 0, true}};
  for (size_t i = 0; i < pkgs.size(); i++) {
    EXPECT_EQ(pkgs[i].Path, want[i].path);
    EXPECT_EQ(pkgs[i].GoFiles, want[i].go) << want[i].path;
    EXPECT_EQ(pkgs[i].TestFiles, want[i].tests) << want[i].path;
    EXPECT_EQ(pkgs[i].PublicName, want[i].public_name) << want[i].path;
  }
}

TEST(UnlistedChangedFiles, NewFilesOfAWorkingTreeChangeUnderTheScansTests) {
  RepoFacts facts;
  facts.Files = {"a.go", "src/b.go"};
  // Each entry tries one rule: a.go and src/b.go are already in the facts, " new.py " has to be
  // trimmed and then counts as the same file as the later new.py, logo.png is a skipped file type,
  // and the empty entry is dropped.
  const Strings changed = {"a.go", " new.py ", "src/b.go", "src/c.go", "logo.png", "docs/n.md", "new.py", ""};
  EXPECT_EQ(unlistedChangedFiles(changed, "", facts, ""), (Strings{"new.py", "src/c.go", "docs/n.md"}));
  // A range of blanks means the same as no range. The focus then leaves src/c.go as the one new
  // file below src/.
  EXPECT_EQ(unlistedChangedFiles(changed, " ", facts, "src/"), Strings{"src/c.go"});
  EXPECT_EQ(unlistedChangedFiles(changed, "main...HEAD", facts, ""), Strings{})
      << "a range's files are committed";
  // The lookup must not rely on sorted facts. A binary search for a.go in this order would land on
  // src/b.go and report a listed file as new.
  facts.Files = {"src/b.go", "a.go"};  // a walk's order
  EXPECT_EQ(unlistedChangedFiles({"a.go", "src/b.go"}, "", facts, ""), Strings{});
}

TEST(RepoFacts, ObservationsInOrder) {
  RepoFacts f;
  // The missing docs/ folder gets no observation of its own; only the three named documents do.
  // Their lines follow the order of Docs, and the manifest and test lines come after them.
  f.Docs = {{"README.md", false}, {"AGENTS.md", true}, {"CONTEXT.md", false}, {"docs/", false}};
  EXPECT_EQ(f.observations(),
            (Strings{"`README.md` is missing.", "`CONTEXT.md` is missing.",
                     "No dependency manifest was detected.", "No test files were detected."}));
  // docs/ stays absent here on purpose: the list must still come out empty.
  f.Docs = {{"README.md", true}, {"AGENTS.md", true}, {"CONTEXT.md", true}, {"docs/", false}};
  f.DependencyFiles = {"go.mod"};
  f.TestFileCount = 1;
  EXPECT_TRUE(f.observations().empty());
}

// Each test gets its own temporary home and a default context, so the trees that one test builds
// are not seen by another.
class ScanTest : public ::testing::Test {
 protected:
  test::TempHome home;
  Context ctx;

  // Runs the scanner and hands back plain facts. ASSERT macros work only in functions that return
  // void, so a failed scan is recorded with EXPECT and empty facts are returned; callers that
  // index into the result therefore check its size with ASSERT first.
  RepoFacts scan(const std::string& root, const std::string& focus = "") {
    auto r = LocalScanner().Scan(ctx, root, focus);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RepoFacts{};
  }
};

TEST_F(ScanTest, TrackedFilesOfAGitRepository) {
  test::GitRepo repo(home.Root() + "/repo");
  repo.Write("README.md", "r\n");
  repo.Write("docs/guide.md", "g\n");
  repo.Write("node_modules/a.js", "a\n");
  repo.Write("web/Logo.PNG", "p\n");
  repo.Write("pkg/test/util.go", "package test\n");
  repo.Write("go.mod", "module x\n");
  // A name with a blank and the two UTF-8 bytes of one accented letter. By default git prints such
  // names quoted and with octal escapes, so the scan has to deliver the raw bytes for the
  // comparison below to hold.
  repo.Write("sp ace/\xc3\xa9.go", "package x\n");
  repo.Commit("first");
  // Written after the commit and never added, so git does not track it and it must not show up in
  // Files.
  repo.Write("untracked.go", "package x\n");
  RepoFacts f = scan(repo.Dir());
  // Seven files were committed and six are listed. Logo.PNG falls to the file type filter, but
  // node_modules/a.js stays: a tracked file is kept even in a folder that the walk outside git
  // would prune.
  EXPECT_EQ(f.Files, (Strings{"README.md", "docs/guide.md", "go.mod", "node_modules/a.js", "pkg/test/util.go",
                              "sp ace/\xc3\xa9.go"}));
  // The count is taken after filtering, so it equals the size of Files and not the seven files of
  // the commit.
  EXPECT_EQ(f.TrackedFileCount, 6);
  EXPECT_EQ(f.TestFileCount, 1);
  EXPECT_EQ(f.DependencyFiles, (Strings{"go.mod"}));
  // Docs has four entries in a fixed order (README, AGENTS, CONTEXT, docs/) whether or not they
  // exist, and the tests address them by position.
  ASSERT_EQ(f.Docs.size(), 4u);
  EXPECT_EQ(f.Docs[0].Path, "README.md");
  EXPECT_TRUE(f.Docs[0].Present);
  EXPECT_FALSE(f.Docs[1].Present);
  EXPECT_EQ(f.Docs[3].Path, "docs/");
  EXPECT_TRUE(f.Docs[3].Present);
  // The two packages are pkg/test and the folder with a blank in its name. util.go counts as a
  // test of its package because of the folder it is in, although its name has no _test ending.
  ASSERT_EQ(f.GoPackages.size(), 2u);
  EXPECT_EQ(f.GoPackages[0].Path, "pkg/test");
  EXPECT_EQ(f.GoPackages[0].TestFiles, 1);

  RepoFacts focused = scan(repo.Dir(), "docs/");
  EXPECT_EQ(focused.Files, (Strings{"docs/guide.md"}));
  EXPECT_TRUE(focused.Docs[0].Present) << "documents are looked up at the root, not the focus";
}

// A case-insensitive file system finds Readme.md as README.md; so does the scan, naming it as the
// root holds it, and the rules and observations agree.
TEST_F(ScanTest, RootDocumentsInAnyLetterCase) {
  // In the row where nothing counts as a README, each file fails for a different reason: a longer
  // name (README-dev.md), folders called READMEs and README, and a README.md that is not at the
  // root.
  struct Case {
    Strings files;
    std::string readme;  // the path reported; "" missing
    // The docs folder as the root spells it, with its slash; "" means that no such folder exists
    // and the standard name docs/ is reported instead.
    std::string docs;
  } cases[] = {
      {{"README.md"}, "README.md", ""},
      {{"Readme.md", "Docs/guide.md"}, "Readme.md", "Docs/"},
      {{"readme.md", "docs/a.md"}, "readme.md", "docs/"},
      {{"readme.md", "README.md"}, "README.md", ""},
      {{"README.txt", "sub/README.md"}, "README.txt", ""},
      // A README of any extension or none; README.md by any case comes first.
      {{"README.rst"}, "README.rst", ""},
      {{"README"}, "README", ""},
      {{"readme.rst", "Readme.MD"}, "Readme.MD", ""},
      {{"README-dev.md", "READMEs/a.md", "README/x.md", "sub/README.md"}, "", ""},
      {{}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a numbered folder of its own. In a shared one, the README of an earlier case
    // would still be there when a later case expects none.
    const std::string root = home.Root() + "/case" + std::to_string(n++);
    test::WriteFile(root + "/main.go", "package main\n");
    // Present in every case in an unusual spelling, so the AGENTS.md checks below can stay the
    // same for all rows.
    test::WriteFile(root + "/agents.MD", "a\n");
    for (const auto& f : c.files) test::WriteFile(root + "/" + f, "x\n");
    RepoFacts f = scan(root);
    ASSERT_EQ(f.Docs.size(), 4u);
    // A missing document is still reported under its standard name, with Present false. docPath,
    // checked further down, returns an empty string for it instead.
    EXPECT_EQ(f.Docs[0].Path, c.readme.empty() ? "README.md" : c.readme) << root;
    EXPECT_EQ(f.Docs[0].Present, !c.readme.empty()) << root;
    EXPECT_EQ(f.Docs[1].Path, "agents.MD");
    EXPECT_TRUE(f.Docs[1].Present);
    EXPECT_EQ(f.Docs[2].Path, "CONTEXT.md");
    EXPECT_FALSE(f.Docs[2].Present);
    EXPECT_EQ(f.Docs[3].Path, c.docs.empty() ? "docs/" : c.docs);
    EXPECT_EQ(f.Docs[3].Present, !c.docs.empty());
    EXPECT_EQ(f.docPath("README.md"), c.readme);
    // A rule answers with a finding whose ID is empty when it has nothing to report, so the ID
    // must be empty exactly when a README was found.
    EXPECT_EQ(missingReadmeFinding(f).ID.empty(), !c.readme.empty()) << root;
    EXPECT_TRUE(missingAgentsFinding(f).ID.empty());
    const Strings obs = f.observations();
    EXPECT_EQ(std::find(obs.begin(), obs.end(), "`README.md` is missing.") != obs.end(), c.readme.empty());
    EXPECT_EQ(std::find(obs.begin(), obs.end(), "`AGENTS.md` is missing."), obs.end());
  }
}

// The layouts of git (t/), express (test/), flask (tests/), rspec (spec/) and Go count as tests:
// the count, the rule, the observation and the whole-repository inventory say the same.
TEST_F(ScanTest, TestLayoutsCountInTheRuleAndTheInventoryAlike) {
  struct Case {
    Strings files;
    // Files expected to count, through their folder or their name. tests/conftest.py counts
    // because of tests/, whereas pkg/conftest.py does not, which leaves pkg/test_app.py as the
    // only test in that row.
    int tests;
  } cases[] = {
      {{"lib/app.js", "test/app.router.js", "test/support/env.js"}, 2},
      {{"src/flask/app.py", "tests/test_basic.py", "tests/conftest.py"}, 2},
      {{"git.c", "t/t0001-init.sh", "t/lib-git.sh", "t/helper/test-tool.c"}, 3},
      {{"lib/x.rb", "spec/x_spec.rb"}, 1},
      {{"pkg/x.go", "pkg/x_test.go"}, 1},
      {{"src/main.c", "src/contest.c", "docs/testing.md"}, 0},
      {{"app.py", "test_app.py"}, 1},
      {{"pkg/app.py", "pkg/test_app.py", "pkg/conftest.py"}, 1},
      {{"index.js", "__tests__/x.js", "src/__tests__/y.test.js"}, 2},
      {{"x.c", "testing/x.c"}, 1},
      {{"string/strlen.c", "string/tst-strlen.c", "string/test-strlen.c"}, 2},
      {{"binutils/readelf.c", "binutils/testsuite/lib/utils-lib.exp"}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    test::GitRepo repo(home.Root() + "/layout" + std::to_string(n++));
    for (const auto& f : c.files) repo.Write(f, "x\n");
    // The scan of a repository lists tracked files, so without this commit it would find none and
    // every count would be 0.
    repo.Commit("first");
    RepoFacts f = scan(repo.Dir());
    // The second file names the case in a failure message, so every row needs at least two files.
    EXPECT_EQ(f.TestFileCount, c.tests) << c.files[1];
    EXPECT_EQ(noTestsFinding(f).ID.empty(), c.tests > 0) << c.files[1];
    const Strings obs = f.observations();
    EXPECT_EQ(std::find(obs.begin(), obs.end(), "No test files were detected.") != obs.end(), c.tests == 0);
    auto inventory = repoInventorySnippet(f);
    ASSERT_TRUE(inventory);
    // The leading comma and blank tie the match to the whole number: without them, a search for "1
    // test files." would also succeed on "11 test files.".
    EXPECT_NE(inventory->Text.find(", " + std::to_string(c.tests) + " test files."), std::string::npos)
        << inventory->Text;
  }
}

// A crate whose tests live in its modules is tested; one that only says "test" is not.
TEST_F(ScanTest, RustUnitTestsInTheirModulesCount) {
  struct Case {
    std::string lib;
    // Counts files, not attributes: the first text holds both #[cfg(test)] and #[test] and still
    // adds just 1. The last text has the word "test" in a comment and as a function name, and adds
    // nothing.
    int tests;
  } cases[] = {
      {"pub fn f() {}\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn works() {}\n}\n", 1},
      {"pub fn f() {}\n#[test]\nfn works() {}\n", 1},
      {"// see the test notes\npub fn test() {}\n", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    test::GitRepo repo(home.Root() + "/crate" + std::to_string(n++));
    repo.Write("Cargo.toml", "[package]\nname = \"x\"\n");
    repo.Write("src/lib.rs", c.lib);
    // A module without tests in the same crate. If the whole crate were counted once one module
    // has tests, the first two rows would give 2 instead of 1.
    repo.Write("src/util.rs", "pub fn g() {}\n");
    repo.Commit("first");
    RepoFacts f = scan(repo.Dir());
    EXPECT_EQ(f.TestFileCount, c.tests) << c.lib;
    EXPECT_EQ(noTestsFinding(f).ID.empty(), c.tests > 0) << c.lib;
  }
}

// A tree with neither a README nor a test gets both findings, whatever else it holds.
TEST_F(ScanTest, ATreeWithoutReadmeOrTestsGetsBothFindings) {
  test::GitRepo repo(home.Root() + "/neither");
  // Names that come close without counting: README-dev.md and the READMEs/ folder are no README,
  // testing.md is a document rather than a file in a testing/ folder, and latest.py only ends in
  // "test" with no separator before it.
  for (const char* f : {"app.py", "README-dev.md", "docs/testing.md", "src/latest.py", "READMEs/x.txt"})
    repo.Write(f, "x\n");
  repo.Commit("first");
  RepoFacts f = scan(repo.Dir());
  EXPECT_EQ(f.TestFileCount, 0);
  EXPECT_FALSE(missingReadmeFinding(f).ID.empty());
  EXPECT_FALSE(noTestsFinding(f).ID.empty());
}

TEST_F(ScanTest, OutsideGitTheWalkPrunesSkippedDirectories) {
  const std::string root = home.Root() + "/plain";
  // Without git the folder rules do apply: node_modules/ and the nested deep/build/ are left out
  // entirely, and img/i.svg is dropped by its extension.
  for (const char* rel : {"b.txt", "a/z.go", "a/y_test.go", "node_modules/x.js", "deep/build/out.txt",
                          "img/i.svg", "Cargo.toml"})
    test::WriteFile(root + "/" + rel, "x\n");
  // A link to a folder is listed as one entry and not entered. Following it would list the files
  // of a/ a second time, as link/z.go and link/y_test.go.
  fs::create_symlink("a", root + "/link");
  RepoFacts f = scan(root);
  EXPECT_EQ(f.Files, (Strings{"Cargo.toml", "a/y_test.go", "a/z.go", "b.txt", "link"}));
  EXPECT_EQ(f.TestFileCount, 1);
  EXPECT_EQ(f.DependencyFiles, (Strings{"Cargo.toml"}));
  // The focus works without its closing slash, and it leaves out the link, although the link
  // points to the same folder.
  EXPECT_EQ(scan(root, "a").Files, (Strings{"a/y_test.go", "a/z.go"}));
}

TEST_F(ScanTest, AnUnreadableDirectoryEndsTheWalkWithItsError) {
  auto missing = LocalScanner().Scan(ctx, home.Root() + "/missing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + home.Root() + "/missing: no such file or directory");
  // Permission bits do not stop root from reading, so the rest cannot be provoked there. The skip
  // comes after the check for a missing root, which holds for every user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  const std::string root = home.Root() + "/plain";
  test::WriteFile(root + "/a.txt", "a\n");
  test::WriteFile(root + "/locked/b.txt", "b\n");
  ::chmod((root + "/locked").c_str(), 0);
  // a.txt is readable, yet the scan returns an error and no partial list, so a caller cannot
  // mistake half a tree for the whole.
  auto r = LocalScanner().Scan(ctx, root, "");
  ::chmod((root + "/locked").c_str(), 0755);
  // The mode is restored before this assertion because a failed ASSERT leaves the test at once,
  // which would leave the folder locked.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + root + "/locked: permission denied");
}

// Workspaces: a member's manifest is locked by the lockfile at its workspace's root.

using Files = std::vector<std::pair<std::string, std::string>>;

class WorkspacesTest : public ::testing::Test {
 protected:
  // A fresh repository holding just these files.
  std::string Repo(const Files& files) {
    // The counter gives each call a new directory, so a lockfile or workspace file from one case
    // cannot answer for the next.
    std::string dir = home.Root() + "/repo" + std::to_string(n++);
    std::filesystem::create_directories(dir);
    for (const auto& [rel, content] : files) test::WriteFile(dir + "/" + rel, content);
    return dir;
  }
  test::TempHome home;
  int n = 0;
};

TEST_F(WorkspacesTest, MembersAreLockedAtTheirWorkspacesRoot) {
  // Declares dependencies but no workspaces. In the row that uses it, the yarn.lock beside it
  // therefore does not cover tools/x/package.json.
  const std::string member = "{\"name\":\"m\",\"dependencies\":{\"x\":\"1\"}}";
  struct Case {
    std::string name;
    Files files;
    // Except in the last row, this file is not written to disk. The answer follows from its path
    // and the workspace files above it, not from its content.
    std::string manifest;
    // Path of the lockfile from the repository root, so a nested workspace gives
    // web/package-lock.json. No value means that no workspace locks the manifest.
    std::optional<std::string> want;
  } cases[] = {
      {"pnpm, members under any folder name",
       {{"pnpm-workspace.yaml", "packages:\n  - 'libs/*'\n  - \"apps/**\"\n"},
        {"pnpm-lock.yaml", "lockfileVersion: '9.0'\n"},
        {"package.json", "{\"private\":true}"}},
       "apps/web/ui/package.json",
       "pnpm-lock.yaml"},
      {"pnpm, a member excluded by a negated pattern",
       {{"pnpm-workspace.yaml", "packages:\n- 'libs/**'\n- '!**/fixtures/**'\n"}, {"pnpm-lock.yaml", "x"}},
       "libs/fixtures/a/package.json",
       std::nullopt},
      {"pnpm, a folder no pattern names",
       {{"pnpm-workspace.yaml", "packages:\n  - 'libs/*'\n"}, {"pnpm-lock.yaml", "x"}},
       "examples/demo/package.json",
       std::nullopt},
      {"yarn, the workspaces array",
       {{"package.json", "{\"workspaces\":[\"packages/*\"]}"}, {"yarn.lock", "x"}},
       "packages/core/package.json",
       "yarn.lock"},
      {"yarn, the workspaces object",
       {{"package.json", "{\"workspaces\":{\"packages\":[\"modules/*\"],\"nohoist\":[]}}"},
        {"yarn.lock", "x"}},
       "modules/a/package.json",
       "yarn.lock"},
      {"npm, a nested workspace root",
       {{"web/package.json", "{\"workspaces\":[\"./pkgs/*\"]}"}, {"web/package-lock.json", "{}"}},
       "web/pkgs/a/package.json",
       "web/package-lock.json"},
      {"bun",
       {{"package.json", "{\"workspaces\":[\"p/*\"]}"}, {"bun.lockb", "x"}},
       "p/a/package.json",
       "bun.lockb"},
      {"lerna's default packages",
       {{"lerna.json", "{\"version\":\"1.0.0\"}"}, {"package-lock.json", "{}"}},
       "packages/a/package.json",
       "package-lock.json"},
      {"a workspace without a lockfile",
       {{"package.json", "{\"workspaces\":[\"packages/*\"]}"}},
       "packages/a/package.json",
       std::nullopt},
      {"a lockfile without a workspace",
       {{"package.json", member}, {"yarn.lock", "x"}},
       "tools/x/package.json",
       std::nullopt},
      {"cargo, members listed and globbed",
       {{"Cargo.toml",
         "[workspace]\nmembers = [\n  \"crates/*\",\n  \"cli\",\n]\nexclude = [\"crates/old\"]\n"
         "\n[workspace.dependencies]\nserde = \"1\"\n"},
        {"Cargo.lock", "version = 4\n"}},
       "crates/core/Cargo.toml",
       "Cargo.lock"},
      {"cargo, an excluded crate",
       {{"Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\"crates/old\"]\n"},
        {"Cargo.lock", "x"}},
       "crates/old/Cargo.toml",
       std::nullopt},
      {"cargo, a package that is no workspace",
       {{"Cargo.toml", "[package]\nname = \"a\"\n"}, {"Cargo.lock", "x"}},
       "sub/Cargo.toml",
       std::nullopt},
      {"the root manifest itself",
       {{"package.json", "{\"workspaces\":[\"*\"]}"}},
       "package.json",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceLockfile(Repo(c.files), c.manifest), c.want) << c.name;
}

TEST(WorkspacePattern, SegmentsStarsAndDoubleStars) {
  struct Case {
    std::string pattern, dir;
    bool want;
  } cases[] = {
      {"packages/*", "packages/a", true},
      {"packages/*", "packages/a/b", false},
      {"packages/**", "packages/a/b", true},
      {"**", "x", true},
      {"./packages/*/", "packages/a", true},
      {"packages/a*", "packages/abc", true},
      {"packages/?", "packages/ab", false},
      {"**/tests/**", "x/tests/y", true},
      {"libs/*/package.json", "libs/a", true},
      {"apps", "apps", true},
      {"p*a*b", "packages", false},
      {"**/a/**/b", "x/a/y/z/b", true},
      {"a/**/b/**", "a/b", true},
      {"*?c", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(workspacePatternMatches(c.pattern, c.dir), c.want) << c.pattern;
  // A pattern from the repository under review takes time linear in its length, not exponential.
  std::string stars, deep;
  // The first pattern becomes forty times "*a" and then a "b" that the text of sixty letters never
  // supplies. A matcher that retries every placement would go through about 4 * 10^15 ways to
  // choose forty letters out of sixty before giving up.
  for (int i = 0; i < 40; i++) stars += "*a", deep += "**/";
  EXPECT_FALSE(workspacePatternMatches(stars + "b", std::string(60, 'a')));
  std::string dirs;
  // The same trap for folders: forty double stars can share out sixty "d" segments in a vast
  // number of ways, and none can succeed because the last segment is y and not x.
  for (int i = 0; i < 60; i++) dirs += "d/";
  EXPECT_FALSE(workspacePatternMatches(deep + "x", dirs + "y"));
}

// The scan lists the members its workspace locks, and reads the workspace's root even when a
// focus leaves that root's files out.
TEST_F(WorkspacesTest, TheScanListsTheManifestsItsWorkspacesLock) {
  const std::string root = Repo({{"pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n"},
                                 {"pnpm-lock.yaml", "x"},
                                 {"package.json", "{}"},
                                 {"packages/a/package.json", "{}"},
                                 {"packages/b/package.json", "{}"},
                                 {"packages/b/yarn.lock", "x"},
                                 {"tools/c/package.json", "{}"}});
  // Only packages/a is left: the root manifest is not a member, packages/b has a yarn.lock of its
  // own, and no pattern names tools/c.
  EXPECT_EQ(
      workspaceLockedManifests(root, {"package.json", "packages/a/package.json", "packages/b/package.json",
                                      "packages/b/yarn.lock", "pnpm-lock.yaml", "tools/c/package.json"}),
      std::vector<std::string>{"packages/a/package.json"});
  RepoFacts focused;
  // The focus keeps pnpm-workspace.yaml and pnpm-lock.yaml out of the listed files, so the member
  // can be recognised only by looking at the root on disk.
  ASSERT_TRUE(scanRepo({}, root, "packages/a", focused));
  EXPECT_EQ(focused.WorkspaceLocked, std::vector<std::string>{"packages/a/package.json"});
}

}  // namespace
}  // namespace vorn::codereview
