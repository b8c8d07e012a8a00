// The local analysers: which tools a change plans and with what arguments, how one run is read
// (time limit over the whole process group, capped output, exit codes), the tools' environment,
// programs the repository ships, and the parallel runs of a deep review.
#include "codereview/rules/static_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

Strings commands(const std::vector<StaticToolResult>& results) {
  Strings out;
  for (const auto& r : results) out.push_back(r.Command);
  return out;
}

class StaticToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"go", "tsc", "eslint", "ruff", "mypy", "cargo"}) bin.Add(tool, "exit 0");
  }

  // A fresh folder with the files written; "-" as content makes a folder.
  std::string Repo(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = home.Root() + "/r" + std::to_string(++repos);
    fs::create_directories(dir);
    for (const auto& [rel, content] : files) {
      if (content == "-")
        fs::create_directories(dir + "/" + rel);
      else
        test::WriteFile(dir + "/" + rel, content);
    }
    return dir;
  }

  std::vector<StaticToolResult> Collect(const std::string& root, const Strings& changed, bool deep = false,
                                        std::chrono::milliseconds timeout = 10s) {
    RetrieveInput in;
    in.RepoRoot = root;
    in.Options.Deep = deep;
    in.Options.ProgressWriter = [this](std::string_view line) {
      std::lock_guard lock(mu);
      progress.emplace_back(line);
    };
    for (const char* dep : {"go.mod", "package.json", "pyproject.toml", "Cargo.toml"})
      if (fs::exists(root + "/" + dep)) in.Facts.DependencyFiles.push_back(dep);
    return collectStaticToolResults({}, root, changed, in, timeout);
  }

  test::TempHome home;
  test::FakeBin bin;
  int repos = 0;
  std::mutex mu;
  Strings progress;
};

TEST_F(StaticToolsTest, ChangesPlanTheirToolsAndArguments) {
  Strings twenty, twentyOne, twentyDirs;
  std::vector<std::pair<std::string, std::string>> goRepo = {{"go.mod", "module x\n"},
                                                             {"x.go", "package x\n"}};
  for (int i = 0; i < 21; ++i) {
    std::string d = "p" + std::to_string(10 + i);
    goRepo.push_back({d + "/a.go", "package p\n"});
    (i < 20 ? twenty : twentyOne).push_back(d + "/a.go");
    if (i < 20) twentyDirs.push_back("./" + d);
  }
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());

  std::vector<std::pair<std::string, std::string>> pyRepo = {
      {"pyproject.toml", "[tool.mypy]\nstrict = true\n"}};
  Strings fifty, firstForty;
  std::set<std::string> kept;
  for (int i = 49; i >= 0; --i) {
    std::string f = "m" + std::to_string(10 + i) + ".py";
    fifty.push_back(f);
    if (i % 7 == 0) continue;  // deleted
    pyRepo.push_back({f, "x = 1\n"});
    kept.insert(f);
  }
  for (const auto& f : fifty)
    if (kept.contains(f) && firstForty.size() < 40) firstForty.push_back("./" + f);
  std::sort(firstForty.begin(), firstForty.end());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    Strings changed;
    Strings want;
  } cases[] = {
      {"readme only", goRepo, {"README.md"}, {}},
      {"go.mod", goRepo, {"go.mod"}, {"go test ./...", "go vet ./..."}},
      {"script folder", goRepo, {"scripts/release.sh"}, {"go test ./...", "go vet ./..."}},
      {"packages",
       goRepo,
       {"p11/a.go", " x.go ", "p10/a.go", "p11/a.go"},
       {"go test . ./p10 ./p11", "go vet . ./p10 ./p11"}},
      {"deleted package", goRepo, {"p10/a.go", "gone/a.go"}, {"go test ./...", "go vet ./..."}},
      {"twenty packages",
       goRepo,
       twenty,
       {"go test " + base::Join(twentyDirs, " "), "go vet " + base::Join(twentyDirs, " ")}},
      {"twenty-one packages", goRepo, twentyOne, {"go test ./...", "go vet ./..."}},
      {"go without go.mod", {{"x.go", "package x\n"}}, {"x.go"}, {}},
      {"fifty python files",
       pyRepo,
       fifty,
       {"ruff check " + base::Join(firstForty, " "), "mypy " + base::Join(firstForty, " ")}},
      {"deleted python file", pyRepo, {"m10.py"}, {}},
      {"python without mypy settings", {{"a.py", "x = 1\n"}}, {"a.py"}, {"ruff check ./a.py"}},
      {"mypy.ini",
       {{"a.py", "x\n"}, {"mypy.ini", "[mypy]\n"}},
       {"a.py", "../a.py", "/abs/a.py"},
       {"ruff check ./a.py", "mypy ./a.py"}},
      {"tsconfig alone", {{"tsconfig.json", "{}"}}, {"tsconfig.json"}, {"tsc --noEmit"}},
      {"typescript without tsconfig", {{"a.ts", "x"}}, {"a.ts"}, {}},
      {"eslint config",
       {{"tsconfig.json", "{}"}, {"eslint.config.mjs", ""}, {"src/b.TS", "x"}, {"src/a.js", "x"}},
       {"src/b.TS", "src/a.js", "src/c.css"},
       {"tsc --noEmit", "eslint ./src/a.js ./src/b.TS"}},
      {"eslintConfig in package.json",
       {{"package.json", "{\"eslintConfig\": {}}"}, {"a.mjs", "x"}},
       {"a.mjs"},
       {"eslint ./a.mjs"}},
      {"eslintConfig unquoted", {{"package.json", "{eslintConfig: 1}"}, {"a.mjs", "x"}}, {"a.mjs"}, {}},
      {"skipped folder",
       {{".eslintrc", "{}"}, {"node_modules/x/a.js", "x"}, {"dist/a.js", "x"}},
       {"node_modules/x/a.js", "dist/a.js"},
       {}},
      {"folder named like a script", {{".eslintrc", "{}"}, {"lib.js", "-"}}, {"lib.js"}, {}},
      {"Cargo.lock alone",
       {{"Cargo.toml", "[package]\n"}, {"Cargo.lock", "version = 3\n"}},
       {"Cargo.lock"},
       {"cargo check"}},
      {"rust source",
       {{"Cargo.toml", "[package]\n"}, {"Cargo.lock", "version = 3\n"}},
       {"src/main.rs"},
       {"cargo check"}},
      {"rust without Cargo.toml", {}, {"src/main.rs"}, {}},
      {"nothing changed", goRepo, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Collect(Repo(c.files), c.changed);
    EXPECT_EQ(commands(got), c.want);
    for (const auto& r : got) {
      EXPECT_EQ(r.ExitCode, 0);
      EXPECT_FALSE(r.Skipped);
    }
  }
}

TEST_F(StaticToolsTest, TheToolsAreLookedForInTheRepositoryFirst) {
  std::string root = Repo({{"tsconfig.json", "{}"}, {"a.ts", "x"}, {"a.py", "x"}});
  test::GitRepo repo(root);  // nothing tracked
  test::WriteScript(root + "/node_modules/.bin/tsc", "#!/bin/sh\necho local tsc\n");
  test::WriteScript(root + "/venv/bin/ruff", "#!/bin/sh\necho venv ruff\n");
  test::WriteFile(root + "/.venv/bin/ruff", "not executable\n", 0644);
  bin.Add("tsc", "echo path tsc");
  bin.Add("ruff", "echo path ruff");
  auto got = Collect(root, {"a.ts", "a.py"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Output, "local tsc");
  EXPECT_EQ(got[0].Command, "tsc --noEmit") << "the display name, not the path";
  EXPECT_EQ(got[1].Output, "venv ruff");

  // Nowhere to be found: not planned, nothing reported.
  std::string saved = getenv("PATH");
  fs::create_directories(home.Root() + "/git-only");
  fs::create_symlink(*platform::LookPath("git"), home.Root() + "/git-only/git");
  setenv("PATH", (home.Root() + "/git-only").c_str(), 1);
  EXPECT_EQ(lookStaticTool({}, root, "mypy", {".venv/bin", "venv/bin"}), std::nullopt);
  EXPECT_EQ(lookStaticTool({}, root, "ruff", {".venv/bin", "venv/bin"}), root + "/venv/bin/ruff");
  setenv("PATH", saved.c_str(), 1);
}

// tsc and ESLint in a checkout whose packages were never installed would report every import as
// missing: they are skipped with that reason. Installed, or with nothing to install, they run.
TEST_F(StaticToolsTest, NodeToolsWaitForTheirDependenciesToBeInstalled) {
  bin.Add("tsc",
          "echo \"src/a.ts(1,7): error TS2322: Type 'string' is not assignable to type 'number'.\"; exit 2");
  bin.Add("eslint", "echo ran eslint");
  const std::string skipped =
      "its dependencies are not installed (package.json lists some and there is no node_modules)";
  struct Case {
    std::string name, package_json;
    bool node_modules, skip;
  } cases[] = {
      {"dependencies, nothing installed", R"({"dependencies":{"react":"^18"}})", false, true},
      {"dev dependencies only", R"({"devDependencies":{"typescript":"5.4.5"}})", false, true},
      {"peer dependencies only", R"({"peerDependencies":{"react":"*"}})", false, true},
      {"installed", R"({"dependencies":{"react":"^18"}})", true, false},
      {"nothing to install", R"({"name":"a","dependencies":{}})", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> files = {{"tsconfig.json", "{}"},
                                                              {"eslint.config.js", ""},
                                                              {"package.json", c.package_json},
                                                              {"src/a.ts", "const n: number = 'x';\n"}};
    if (c.node_modules) files.push_back({"node_modules", "-"});
    auto got = Collect(Repo(files), {"src/a.ts"});
    ASSERT_EQ(got.size(), 2u) << c.name;
    for (const auto& r : got) {
      EXPECT_EQ(r.Skipped, c.skip) << c.name << ": " << r.Name;
      EXPECT_EQ(r.Reason, c.skip ? skipped : "") << c.name << ": " << r.Name;
    }
    if (!c.skip) {
      EXPECT_EQ(got[0].ExitCode, 2) << "a real type error stays a failure: " << c.name;
      EXPECT_EQ(got[1].Output, "ran eslint") << c.name;
    }
  }
}

TEST_F(StaticToolsTest, AProgramTheRepositoryTracksIsNeverRun) {
  bin.Add("eslint", "echo user eslint");
  bin.Add("ruff", "echo user ruff");
  struct Case {
    std::string name;
    std::function<void(test::GitRepo&)> setup;
    std::string want;
  } cases[] = {
      {"installed, ignored",
       [](test::GitRepo& r) {
         r.Write(".gitignore", "node_modules/\n.venv/\n");
         test::WriteScript(r.Path("node_modules/.bin/eslint"), "#!/bin/sh\necho local eslint\n");
         test::WriteScript(r.Path(".venv/bin/ruff"), "#!/bin/sh\necho local ruff\n");
       },
       "local eslint|local ruff"},
      {"committed programs",
       [](test::GitRepo& r) {
         test::WriteScript(r.Path("node_modules/.bin/eslint"), "#!/bin/sh\necho repo eslint\n");
         test::WriteScript(r.Path(".venv/bin/ruff"), "#!/bin/sh\necho repo ruff\n");
       },
       "user eslint|user ruff"},
      {"committed neighbour in the program folder",
       [](test::GitRepo& r) {
         r.Write(".gitignore", "node_modules/.bin/eslint\n");
         test::WriteScript(r.Path("node_modules/.bin/eslint"), "#!/bin/sh\necho repo eslint\n");
         test::WriteScript(r.Path("node_modules/.bin/helper"), "#!/bin/sh\n");
       },
       "user eslint|user ruff"},
      {"ignored links into committed files",
       [](test::GitRepo& r) {
         r.Write(".gitignore", "node_modules\n.venv/bin/ruff\n");
         test::WriteScript(r.Path("tools/.bin/eslint"), "#!/bin/sh\necho repo eslint\n");
         test::WriteScript(r.Path("evil.sh"), "#!/bin/sh\necho repo ruff\n");
         fs::create_symlink("tools", r.Path("node_modules"));
         fs::create_directories(r.Path(".venv/bin"));
         fs::create_symlink("../../evil.sh", r.Path(".venv/bin/ruff"));
       },
       "user eslint|user ruff"},
      {"committed link to a folder outside",
       [this](test::GitRepo& r) {
         test::WriteScript(home.Root() + "/outside/.bin/eslint", "#!/bin/sh\necho outside eslint\n");
         fs::create_symlink(home.Root() + "/outside", r.Path("node_modules"));
       },
       "user eslint|user ruff"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo(home.Root() + "/tracked" + std::to_string(++n));
    repo.Write(".eslintrc.json", "{}");
    repo.Write("a.js", "x\n");
    repo.Write("a.py", "x\n");
    c.setup(repo);
    repo.Commit("setup");
    auto got = Collect(repo.Dir(), {"a.js", "a.py"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Output + "|" + got[1].Output, c.want);
  }
}

TEST_F(StaticToolsTest, OneRunReadsExitOutputAndTimeLimit) {
  std::string root = Repo({});
  auto run = [&](const std::string& script, std::chrono::milliseconds limit = 10s) {
    std::string path = bin.Add("tool", script);
    return runStaticTool({}, root, limit, "tool", path, {"tool", "--flag", "a b"});
  };

  auto failed = run("echo \"out $1 $2\"; echo err >&2; exit 3");
  EXPECT_EQ(failed.Name, "tool");
  EXPECT_EQ(failed.Command, "tool --flag a b");
  EXPECT_EQ(failed.ExitCode, 3);
  EXPECT_EQ(failed.Output, "out --flag a b\nerr");
  EXPECT_FALSE(failed.Skipped);

  auto quiet = run("printf '\\n  \\n'");
  EXPECT_EQ(quiet.ExitCode, 0);
  EXPECT_EQ(quiet.Output, "");

  auto big = run("head -c 20000 /dev/zero | tr '\\0' x; exit 1");
  EXPECT_EQ(big.Output, std::string(12000, 'x') + "\n[truncated]");

  auto signalled = run("kill -TERM $$");
  EXPECT_EQ(signalled.ExitCode, -1);
  EXPECT_FALSE(signalled.Skipped);

  // A tool that could not be started checked nothing.
  auto missing = runStaticTool({}, root, 10s, "gone", root + "/no-such-tool", {"gone"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Output, "");
  EXPECT_TRUE(missing.Skipped);
  EXPECT_TRUE(missing.Reason.starts_with("could not be started (")) << missing.Reason;

  // One that stopped before it read the code: skipped with its reason and its output.
  auto unfetched = run("echo 'error: failed to get `serde` as a dependency of package `a`' >&2; exit 101");
  EXPECT_EQ(unfetched.ExitCode, 101);
  EXPECT_TRUE(unfetched.Skipped);
  EXPECT_EQ(unfetched.Reason,
            "could not fetch or resolve its dependencies (error: failed to get `serde` as a dependency of "
            "package `a`)");
  EXPECT_EQ(unfetched.Output, "error: failed to get `serde` as a dependency of package `a`");
  EXPECT_FALSE(run("echo 'error: failed to get `serde`'; exit 0").Skipped) << "only a failed run is skipped";

  for (const auto& [bin_path, argv] :
       std::vector<std::pair<std::string, Strings>>{{" ", {"x"}}, {"/bin/true", {}}}) {
    auto empty = runStaticTool({}, root, 10s, "empty", bin_path, argv);
    EXPECT_TRUE(empty.Skipped);
    EXPECT_EQ(empty.Reason, "empty command");
    EXPECT_EQ(empty.Name, "empty");
  }

  // A tool that outlives the limit while a child of its own holds the output: the whole group
  // goes at the limit, and what was written so far is kept.
  std::string pidfile = root + "/child.pid";
  auto start = std::chrono::steady_clock::now();
  auto slow = run("echo started; sleep 60 & echo $! > '" + pidfile + "'; sleep 60", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(slow.Skipped);
  EXPECT_EQ(slow.Reason, "timed out");
  EXPECT_EQ(slow.ExitCode, -1);
  EXPECT_EQ(slow.Output, "started");
  std::string child = base::TrimSpace(test::ReadAll(pidfile));
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(test::WaitProcessGone(std::stoi(child), 2s)) << "the tool's own child survived the time limit";
}

// What a failed run's output says: stopped before the code (a dependency, a toolchain part), or
// checked it. A diagnostic at a source position means the tool read the code, whatever else it says.
TEST(SetupFailureReason, ByTheToolsOwnOutput) {
  const std::string dep = "could not fetch or resolve its dependencies (";
  const std::string chain = "a part of its toolchain is missing (";
  struct Case {
    std::string name, output, reason_prefix;  // "" checked the code
  } cases[] = {
      {"cargo offline",
       "error: failed to download `serde v1.0.203`\n\nCaused by:\n  attempting to make an HTTP request, but "
       "--offline was specified",
       dep + "error: failed to download `serde v1.0.203`)"},
      {"cargo offline, the crate never fetched",
       "error: no matching package named `serde` found\nlocation searched: crates.io index\nrequired by "
       "package "
       "`app v0.1.0 (/r)`\nAs a reminder, you're using offline mode (--offline) which can sometimes cause "
       "surprising resolution failures",
       dep + "error: no matching package named `serde` found)"},
      {"cargo retries, then its error",
       "warning: spurious network error (2 tries remaining): [6] Could not resolve host: index.crates.io\n"
       "error: failed to get `rand` as a dependency of package `x v0.1.0 (/r)`\n",
       dep + "error: failed to get `rand`"},
      {"go module proxy unreachable",
       "go: downloading github.com/pkg/errors v0.9.1\nmain.go:3:8: github.com/pkg/errors@v0.9.1: Get "
       "\"https://proxy.golang.org/github.com/pkg/errors/@v/v0.9.1.zip\": dial tcp: lookup proxy.golang.org: "
       "no such host\nFAIL\tx [setup failed]",
       dep + "main.go:3:8:"},
      {"go too old for go.mod", "go: go.mod requires go >= 1.23 (running go 1.19.8; GOTOOLCHAIN=local)",
       chain + "go: go.mod requires go >= 1.23"},
      {"rustup without a toolchain",
       "error: rustup could not choose a version of cargo to run, because one wasn't specified explicitly, "
       "and no default is configured.",
       chain + "error: rustup could not choose"},
      {"rustup toolchain of rust-toolchain.toml",
       "error: toolchain 'nightly-2024-01-01-x86_64-unknown-linux-gnu' is not installed",
       chain + "error: toolchain"},
      {"eslint without its plugin",
       "Oops! Something went wrong! :(\n\nESLint: 8.57.0\n\nESLint couldn't find the plugin "
       "\"eslint-plugin-react\".",
       dep + "ESLint couldn't find the plugin"},
      {"no go module at the root", "go: go.mod file not found in current directory or any parent directory",
       "found no Go module at the repository root ("},
      {"tsc without the types it is told to load",
       "error TS2688: Cannot find type definition file for 'node'.\n  The file is in the program because:\n"
       "    Entry point of type library 'node' specified in compilerOptions",
       dep + "error TS2688: Cannot find type definition file for 'node'.)"},
      // The tool read the code.
      {"cargo type error",
       "error[E0308]: mismatched types\n --> src/main.rs:2:18\nerror: could not compile `x`", ""},
      {"a type error beside a network warning",
       "warning: spurious network error: Could not resolve host: index.crates.io\nerror[E0425]: cannot find "
       "value `y`\n --> src/lib.rs:4:5",
       ""},
      {"go vet", "# x\n./a.go:5:2: fmt.Printf format %d has arg s of wrong type string", ""},
      {"go test failing", "--- FAIL: TestX (0.00s)\nFAIL\nFAIL\tx\t0.01s", ""},
      {"tsc", "src/a.ts(3,5): error TS2322: Type 'string' is not assignable to type 'number'.", ""},
      {"eslint", "/r/app.js\n  1:5  error  'a' is assigned a value but never used  no-unused-vars", ""},
      {"ruff", "a.py:1:8: F401 [*] `os` imported but unused", ""},
      {"mypy", "a.py:3: error: Incompatible types in assignment", ""},
      {"nothing said", "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = setupFailureReason(c.output);
    if (c.reason_prefix.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_TRUE(got.starts_with(c.reason_prefix)) << c.name << ": " << got;
  }
  const std::string long_line = "error: failed to get `" + std::string(1000, 'x') + "`";
  EXPECT_LT(setupFailureReason(long_line).size(), 300u) << "the tool's line is cut";
}

TEST_F(StaticToolsTest, ARunIsOverWhenTheToolExits) {
  // The tool is done at once but leaves a child holding its output: the run ends with the
  // tool's own exit status, and the child goes with the tool's process group.
  std::string root = Repo({});
  std::string pidfile = root + "/child.pid";
  std::string path =
      bin.Add("tool", "echo found 2 problems; sleep 300 & echo $! > '" + pidfile + "'; exit 4");
  auto start = std::chrono::steady_clock::now();
  auto r = runStaticTool({}, root, 60s, "tool", path, {"tool"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_FALSE(r.Skipped);
  EXPECT_EQ(r.Output, "found 2 problems");
  std::string child = base::TrimSpace(test::ReadAll(pidfile));
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(test::WaitProcessGone(std::stoi(child), 2s)) << "the tool's child outlived the run";
}

TEST_F(StaticToolsTest, TheToolsWriteNothingIntoTheCheckout) {
  // Stand-ins that write their caches where the real tools do: the folder their setting names,
  // else the checkout.
  bin.Add("cargo", "mkdir -p \"${CARGO_TARGET_DIR:-target}/debug\" && echo \"$CARGO_TARGET_DIR\"");
  bin.Add("mypy", "mkdir -p \"${MYPY_CACHE_DIR:-.mypy_cache}\" && echo \"$MYPY_CACHE_DIR\"");
  bin.Add("ruff", "mkdir -p \"${RUFF_CACHE_DIR:-.ruff_cache}\" && echo \"$RUFF_CACHE_DIR\"");
  bin.Add("tsc",
          "info=tsconfig.tsbuildinfo; while [ $# -gt 0 ]; do [ \"$1\" = --tsBuildInfoFile ] && info=$2; "
          "shift; done; "
          "echo x > \"$info\"; echo \"$info\"");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Cargo.toml", "[package]\n"}, {"Cargo.lock", "version = 3\n"},
      {"mypy.ini", "[mypy]\n"},      {"tsconfig.json", "{\"compilerOptions\":{\"composite\":true}}\n"},
      {"a.py", "x = 1\n"},           {"a.ts", "let x = 1;\n"},
      {"src/lib.rs", "\n"}};
  std::string root = Repo(files);
  auto listing = [](const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.insert(fs::relative(e.path(), dir).string());
    return out;
  };
  auto scratch = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(home.Tmp()))
      if (e.path().filename().string().starts_with("vorn-review-tools-")) out.insert(e.path().string());
    return out;
  };
  const auto before = listing(root);

  auto got = Collect(root, {"a.py", "a.ts", "src/lib.rs"});
  ASSERT_EQ(commands(got), (Strings{"tsc --noEmit", "ruff check ./a.py", "mypy ./a.py", "cargo check"}));
  std::string folder;
  for (const auto& r : got) {
    EXPECT_EQ(r.ExitCode, 0) << r.Name << ": " << r.Output;
    // Each writes into one private folder of the review's, never the checkout.
    ASSERT_TRUE(r.Output.starts_with(home.Tmp() + "/vorn-review-tools-")) << r.Name << ": " << r.Output;
    if (folder.empty()) folder = r.Output.substr(0, r.Output.find('/', home.Tmp().size() + 1));
    EXPECT_TRUE(r.Output.starts_with(folder + "/")) << r.Name << ": " << r.Output;
  }
  EXPECT_EQ(listing(root), before);
  EXPECT_EQ(scratch(), std::set<std::string>{}) << "the private folder goes with the review";
  EXPECT_EQ(bin.Calls("cargo"), (std::vector<Strings>{{"check", "--locked"}}))
      << "a stale Cargo.lock is not rewritten";
  ASSERT_EQ(bin.Calls("tsc").size(), 1u);
  EXPECT_EQ(bin.Calls("tsc")[0].size(), 4u);
  EXPECT_EQ(bin.Calls("tsc")[0][1], "--incremental") << bin.Log("tsc");

  // Without a Cargo.lock cargo would write one into the checkout: it does not run.
  fs::remove(root + "/Cargo.lock");
  auto skipped = Collect(root, {"src/lib.rs"});
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Command, "cargo check");
  EXPECT_TRUE(skipped[0].Skipped);
  EXPECT_EQ(skipped[0].Reason, "it would write Cargo.lock into the checkout");
  EXPECT_EQ(bin.Calls("cargo").size(), 1u);
  EXPECT_FALSE(fs::exists(root + "/Cargo.lock"));
}

TEST_F(StaticToolsTest, NoPathLeadingOutOfTheRepositoryReachesATool) {
  const std::string outside = home.Root() + "/outside";
  test::WriteFile(outside + "/credentials.py", "aws_secret = 'x'\n");
  test::WriteFile(outside + "/pkg/x.go", "package pkg\n");
  std::string root =
      Repo({{"go.mod", "module m\n"}, {"kept.py", "x = 1\n"}, {"inner/real.go", "package inner\n"}});
  fs::create_symlink(outside + "/credentials.py", root + "/settings.py");
  fs::create_symlink(outside, root + "/linked");
  fs::create_symlink("kept.py", root + "/alias.py");  // a link that stays inside is a path like any other
  fs::create_symlink(outside + "/pkg", root + "/gopkg");

  EXPECT_EQ(
      staticToolFileArgs(root, {"settings.py", "linked/credentials.py", "kept.py", "alias.py"}, {".py"}),
      (Strings{"./alias.py", "./kept.py"}));
  EXPECT_EQ(staticToolRelPath(root, "linked/credentials.py"), std::nullopt);
  EXPECT_EQ(goPackageArgsForChangedFiles(root, {"gopkg/x.go", "inner/real.go"}), (Strings{"./inner"}));
  EXPECT_EQ(goPackageArgsForChangedFiles(root, {"gopkg/x.go"}), std::nullopt);
}

TEST_F(StaticToolsTest, ToolsSeeNoneOfVornsCredentials) {
  std::string root = Repo({{"Cargo.toml", "[package]\n"}, {"Cargo.lock", "version = 3\n"}});
  bin.Add("cargo", "env");
  // Every credential vorn reads, and the key the pre-run hook exported under a name of its own.
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"VORN_UPLOAD_TOKEN", "upload-secret"},
      {"VORN_LISKET_API_KEY", "lisket-secret"},
      {"VORN_OPENAI_API_KEY", "vorn-openai-secret"},
      {"OPENAI_API_KEY", "openai-secret"},
      {"TURBOPUFFER_API_KEY", "tpuf-secret"},
      {"AWS_ACCESS_KEY_ID", "AKIA-secret"},
      {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
      {"AWS_SESSION_TOKEN", "aws-session-secret"},
      {"GH_TOKEN", "gho-secret"},
      {"GITHUB_TOKEN", "ghs-secret"},
      {"ANTHROPIC_API_KEY", "anthropic-secret"},
      {"VORN_INFERENCE_KEY", "exported-secret"},
      {"VORN_EXPORTED_KEY_VAR", "VORN_INFERENCE_KEY"}};
  for (const auto& [name, value] : credentials) home.Set(name, value);
  home.Set("PROJECT_SETTING", "users-own");
  home.Unset("GOTOOLCHAIN");
  const std::string cache = home.Tmp() + "/vorn-review-gocache-" + std::to_string(::getuid());

  std::string env = "\n" + Collect(root, {"a.rs"}).at(0).Output + "\n";
  for (const auto& [name, value] : credentials) {
    EXPECT_EQ(env.find(value), std::string::npos) << name;
    EXPECT_EQ(env.find("\n" + name + "="), std::string::npos) << name;
  }
  EXPECT_NE(env.find("\nPROJECT_SETTING=users-own"), std::string::npos) << "the user's own variables stay";
  EXPECT_NE(env.find("\nGOTOOLCHAIN=local"), std::string::npos);
  EXPECT_NE(env.find("\nGOCACHE=" + cache + "\n"), std::string::npos) << env;
  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  home.Set("GOTOOLCHAIN", "go1.23.0+auto");
  ::chmod(cache.c_str(), 0755);
  env = "\n" + Collect(root, {"a.rs"}).at(0).Output + "\n";
  EXPECT_NE(env.find("\nGOTOOLCHAIN=go1.23.0+auto\n"), std::string::npos) << "a choice of the user's stays";
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the cache is this user's alone again";

  // A link in the cache's place is not followed; the tools keep their own default.
  fs::remove_all(cache);
  fs::create_directories(home.Root() + "/planted");
  fs::create_symlink(home.Root() + "/planted", cache);
  home.Unset("GOCACHE");
  env = "\n" + Collect(root, {"a.rs"}).at(0).Output + "\n";
  EXPECT_EQ(env.find("GOCACHE="), std::string::npos) << env;
}

TEST_F(StaticToolsTest, DeepReviewsRunTheToolsTogetherAndReportInTableOrder) {
  std::string root = Repo({{"Cargo.toml", "[package]\n"},
                           {"Cargo.lock", "version = 3\n"},
                           {"mypy.ini", "[mypy]\n"},
                           {"a.py", "x\n"}});
  // ruff finishes only after cargo (last in the table) has run: one after another it would
  // reach its time limit instead.
  bin.Add("ruff", "while [ ! -e cargo-ran ]; do sleep 0.02; done; echo ruff; exit 1");
  bin.Add("mypy", "while [ ! -e cargo-ran ]; do sleep 0.02; done; echo mypy");
  bin.Add("cargo", "touch cargo-ran; echo cargo");

  auto got = Collect(root, {"a.py", "src/lib.rs"}, /*deep=*/true, 3s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "ruff");
  EXPECT_EQ(got[0].Output, "ruff");
  EXPECT_EQ(got[0].ExitCode, 1);
  EXPECT_EQ(got[1].Name, "mypy");
  EXPECT_FALSE(got[1].Skipped);
  EXPECT_EQ(got[2].Name, "cargo check");
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (Strings{"Running cargo check\n", "Running mypy\n", "Running ruff\n"}));

  // The same review, not deep: one after another, each announced before it runs.
  fs::remove(root + "/cargo-ran");
  progress.clear();
  got = Collect(root, {"a.py", "src/lib.rs"}, /*deep=*/false, 300ms);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Reason, "timed out");
  EXPECT_EQ(progress, (Strings{"Running ruff\n", "Running mypy\n", "Running cargo check\n"}));
}

TEST_F(StaticToolsTest, TheSwitchTurnsEveryToolOff) {
  std::string root = Repo({{"Cargo.toml", "[package]\n"}, {"Cargo.lock", "version = 3\n"}});
  for (const char* off : {"0", " 0 "}) {
    home.Set("VORN_REVIEW_STATIC_TOOLS", off);
    EXPECT_TRUE(Collect(root, {"a.rs"}, true).empty());
  }
  home.Set("VORN_REVIEW_STATIC_TOOLS", "false");
  EXPECT_EQ(Collect(root, {"a.rs"}).size(), 1u) << "only \"0\" switches them off";
  EXPECT_EQ(bin.Calls("cargo").size(), 1u);
}

}  // namespace
}  // namespace vorn::codereview
