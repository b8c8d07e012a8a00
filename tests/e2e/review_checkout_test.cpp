// `vorn review` leaves what the user owns as it was and reads only what it needs, end to end:
// the checkout and its index (the analysers' caches and build output included, also after an
// interrupt), a submodule's own index, the user's colour settings, files linked from outside,
// analysers that leave children behind, huge files, and foreign text on the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/fake_model_service.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/processes.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What a checkout looks like to its user: every path git reports (ignored ones too) and the
// index file's bytes.
struct CheckoutState {
  std::string status;
  std::string index;
  bool operator==(const CheckoutState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CheckoutState& s) {
  return out << "status:\n" << s.status << "index sha256: " << s.index;
}

std::string Sha256(const std::string& path) {
  auto r = platform::Run({"sha256sum", path});
  return r && r->ok() ? r->out.substr(0, r->out.find(' ')) : "";
}

class ReviewCheckoutE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_REVIEW_AI", "0");
  }

  test::VornResult Vorn(const Strings& args, test::RunVornOptions o = {}) {
    o.cwd = repo.Dir();
    return test::RunVorn(args, o);
  }
  static Json Doc(const test::VornResult& r) {
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    return j ? *j : Json();
  }

  // Read the index before git status may refresh it.
  CheckoutState State(const test::GitRepo& of) const {
    CheckoutState s;
    s.index = Sha256(of.Path(".git/index"));
    platform::RunOptions quiet;
    quiet.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}};
    s.status = of.TryGit({"status", "--porcelain", "--ignored", "--untracked-files=all"}, quiet).out;
    return s;
  }
  Strings Leftovers() const {
    Strings out;
    for (const auto& e : fs::directory_iterator(home.Tmp()))
      if (std::string name = e.path().filename();
          name.starts_with("vorn-review-tools-") || name.starts_with("vorn-review-index-"))
        out.push_back(name);
    return out;
  }

  test::TempHome home;
  test::FakeBin bin;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(ReviewCheckoutE2E, AnalysersLeaveTheCheckoutAsItWasAlsoWhenInterrupted) {
  // Stand-ins that write what the real tools write, where they write it: into the checkout
  // unless told otherwise.
  bin.Add("cargo",
          "[ -e Cargo.lock ] || { [ \"$2\" = --locked ] && exit 101; echo 'version = 3' > Cargo.lock; }; "
          "mkdir -p \"${CARGO_TARGET_DIR:-target}/debug\"; exit 0");
  bin.Add("mypy", "mkdir -p \"${MYPY_CACHE_DIR:-.mypy_cache}/3.11\"; exit 0");
  bin.Add("ruff",
          "mkdir -p \"${RUFF_CACHE_DIR:-.ruff_cache}/0.4\"; "
          "[ -n \"$HOLD\" ] && { echo $PPID > \"$HOLD\"; sleep 30; }; exit 0");
  bin.Add("tsc",
          "info=tsconfig.tsbuildinfo; while [ $# -gt 0 ]; do [ \"$1\" = --tsBuildInfoFile ] && info=$2; "
          "shift; done; "
          "echo '{}' > \"$info\"; exit 0");
  repo.Write("Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  repo.Write("src/main.rs", "fn main() {}\n");
  repo.Write("mypy.ini", "[mypy]\n");
  repo.Write("app/main.py", "x = 1\n");
  repo.Write("tsconfig.json", "{\"compilerOptions\":{\"incremental\":true}}\n");
  repo.Write("web/app.ts", "let x: number = 1;\n");
  repo.Commit("projects");
  repo.Write("src/main.rs", "fn main() { let _n = 2; }\n");
  repo.Write("app/main.py", "x = 2\n");
  repo.Write("web/app.ts", "let x: number = 2;\n");
  const CheckoutState before = State(repo);

  auto r = Vorn({"review", "--json", "--no-publish"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(State(repo), before);
  EXPECT_EQ(bin.Calls("cargo").size(), 0u) << "without a Cargo.lock cargo check would write one";
  EXPECT_EQ(bin.Calls("ruff").size(), 1u);
  EXPECT_EQ(bin.Calls("mypy").size(), 1u);
  EXPECT_EQ(bin.Calls("tsc").size(), 1u);

  // With its Cargo.lock, cargo runs and builds elsewhere.
  repo.Write("Cargo.lock", "version = 3\n");
  repo.Commit("lock");
  repo.Write("src/main.rs", "fn main() { let _n = 3; }\n");
  repo.Write("app/main.py", "x = 3\n");
  const CheckoutState locked = State(repo);
  r = Vorn({"review", "--json", "--no-publish"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bin.Calls("cargo"), (std::vector<Strings>{{"check", "--locked"}}));
  EXPECT_EQ(State(repo), locked);

  // Interrupted while ruff runs.
  const std::string hold = home.Root() + "/ruff.hold";
  test::RunVornOptions o;
  o.env = {{"HOLD", hold}};
  auto run = std::async(std::launch::async, [&] { return Vorn({"review", "--json", "--no-publish"}, o); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (base::TrimSpace(test::ReadAll(hold)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto pid = base::ParseInt(base::TrimSpace(test::ReadAll(hold)));
  ASSERT_TRUE(pid) << "ruff never ran";
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  auto stopped = run.get();
  EXPECT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
  EXPECT_EQ(State(repo), locked);
  EXPECT_EQ(Leftovers(), Strings{});
}

TEST_F(ReviewCheckoutE2E, ASubmodulesIndexIsNotTouched) {
  test::GitRepo sub(home.Root() + "/sub");
  sub.Write("lib.c", "int lib(void) { return 1; }\n");
  sub.Commit("lib");
  repo.Write("main.c", "int main(void) { return 0; }\n");
  repo.Commit("main");
  repo.Git("-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.Dir(), "vendor/sub");
  repo.Commit("submodule");
  const std::string index = repo.Path(".git/modules/vendor/sub/index");
  ASSERT_TRUE(fs::exists(index));
  // A file whose timestamp moved on: the submodule's own git status would write its index anew.
  const struct timespec later[2] = {{1893456000, 0}, {1893456000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.Path("vendor/sub/lib.c").c_str(), later, 0), 0);
  repo.Write("main.c", "int main(void) { return 1; }\n");
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  const std::string sum = Sha256(index);

  auto r = Vorn({"review", "--json", "--no-publish"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Doc(r)["changed_files"], Json::array({"main.c"}));
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(Sha256(index), sum);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(index + ".lock"));
}

TEST_F(ReviewCheckoutE2E, TheUsersColourSettingsDoNotReachTheDiffs) {
  repo.Write("calc.c", "int f(void) {\n  int a = 1;\n  return a;\n}\n");
  repo.Commit("calc");
  repo.Write("calc.c", "int f(void) {\n    int a = 1;\n    return a;\n}\n");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.diff", "always"}, {"color.ui", "always"}, {"color.status", "always"}})
    repo.Git("config", key, value);
  auto r = Vorn({"review", "--json", "--no-publish"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Doc(r)["triage"]["class"], "mechanical");
  EXPECT_EQ(r.out.find("\\u001b"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST_F(ReviewCheckoutE2E, AFileLinkedFromOutsideReachesNoToolReportOrModel) {
  home.Unset("VORN_REVIEW_AI");
  test::FakeModelService fake;
  home.Set("VORN_CREDENTIAL_STORE", "file");
  home.Set("VORN_CLOUD_URL", fake.URL());
  home.Set("GH_TOKEN", "gho_cloudtoken");
  const std::string secret = "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY";
  test::WriteFile(home.Home() + "/.aws/credentials", "[default]\n" + secret + "\n");
  // ruff shows the files it is given, as a linter quoting the lines it complains about does.
  bin.Add("ruff", "shift; cat \"$@\"; exit 1");
  repo.Write("app.py", "x = 1\n");
  repo.Commit("app");
  repo.Write("app.py", "x = 2\n");
  ASSERT_EQ(::symlink((home.Home() + "/.aws/credentials").c_str(), repo.Path("settings.py").c_str()), 0);
  repo.Git("add", "settings.py");

  auto json = Vorn({"review", "--json", "--no-publish"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto markdown = Vorn({"review", "--verbose", "--no-publish"});
  ASSERT_EQ(markdown.status, 0) << markdown.err;
  EXPECT_EQ(bin.Calls("ruff"), (std::vector<Strings>{{"check", "./app.py"}, {"check", "./app.py"}}));
  Json doc = Doc(json);
  EXPECT_EQ(doc["changed_files"], Json::array({"app.py", "settings.py"}));
  EXPECT_EQ(json.out.find("wJalrXUtnFEMI"), std::string::npos) << json.out;
  EXPECT_EQ(markdown.out.find("wJalrXUtnFEMI"), std::string::npos) << markdown.out;
  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.input.find("wJalrXUtnFEMI"), std::string::npos) << c.input;
}

TEST_F(ReviewCheckoutE2E, AnAnalyserIsDoneWhenItExits) {
  repo.Write(".eslintrc.json", "{}\n");
  repo.Write("app.js", "let a = 1;\n");
  repo.Commit("app");
  repo.Write("app.js", "let a = 2;\n");
  const std::string pidfile = home.Root() + "/eslint-child.pid";
  bin.Add("eslint", "echo 'app.js: 1 problem'; sleep 300 & echo $! > '" + pidfile + "'; exit 1");

  auto start = std::chrono::steady_clock::now();
  auto r = Vorn({"review", "--json", "--no-publish", "--fail-on", "blocking"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.status, 3) << "a failing analyser blocks the gate: " << r.err;
  Json doc = Doc(r);
  ASSERT_EQ(doc["findings"].size(), 1u) << r.out;
  EXPECT_EQ(doc["findings"][0]["id"], "tools.static-failure");
  EXPECT_EQ(doc["findings"][0]["evidence"][0]["value"], "app.js: 1 problem");
  std::string child = base::TrimSpace(test::ReadAll(pidfile));
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(test::WaitProcessGone(std::stoi(child), 2s)) << "the analyser's child outlived it";
}

TEST_F(ReviewCheckoutE2E, AHugePolicyAndAHugeNewFileAreReadOnlyAsFarAsNeeded) {
  repo.Write("main.c", "int main(void) { return 0; }\n");
  repo.Commit("main");
  repo.Write("main.c", "int main(void) { return 1; }\n");
  long peak_kb = -1;
  auto timed = [&] {
    auto start = std::chrono::steady_clock::now();
    test::RunVornOptions o;
    o.peak_rss_kb = &peak_kb;
    auto r = Vorn({"review", "--json", "--no-publish"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::make_pair(std::chrono::steady_clock::now() - start, r);
  };
  auto [plain, plain_run] = timed();

  // A sparse gigabyte of policy, and a new 100 MB file of text lines.
  repo.Write("REVIEW.md", "# Policy\n\nKeep functions small.\n");
  ASSERT_EQ(::truncate(repo.Path("REVIEW.md").c_str(), int64_t{1} << 30), 0);
  {
    std::string line = "    value = compute(value, 42) + other_value * 3; // padding text\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    FILE* f = std::fopen(repo.Path("data.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100; i++) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  auto [huge, huge_run] = timed();
  EXPECT_LT(huge - plain, 2s) << "plain " << plain.count() << " ns, huge " << huge.count() << " ns";
  ASSERT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 200 * 1024) << "kB at most of any review process";
  Json doc = Doc(huge_run);
  EXPECT_EQ(doc["changed_files"], Json::array({"REVIEW.md", "data.txt", "main.c"}));
}

// A tracked file of 100 MB that changed: git shows it as it shows a binary file instead of
// holding several times its size for a line diff whose snippet keeps only its first bytes.
TEST_F(ReviewCheckoutE2E, AHugeChangedTrackedFileIsNotLineDiffed) {
  std::string block;
  {
    std::string line = "    value = compute(value, 42) + other_value * 3; // padding text\n";
    while (block.size() < (1u << 20)) block += line;
  }
  auto write = [&](const std::string& head) {
    FILE* f = std::fopen(repo.Path("data.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(head.c_str(), f);
    for (int i = 0; i < 100; i++) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  };
  write("first\n");
  repo.Write("main.c", "int main(void) { return 0; }\n");
  repo.Commit("data");
  write("second\n");
  repo.Write("main.c", "int main(void) { return 1; }\n");
  long peak_kb = -1;
  test::RunVornOptions o;
  o.peak_rss_kb = &peak_kb;
  auto r = Vorn({"review", "--json", "--no-publish"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 200 * 1024) << "kB at most of any process of the review, git's included";
  Json doc = Doc(r);
  EXPECT_EQ(doc["changed_files"], Json::array({"data.txt", "main.c"}));
}

// A source file of a language with line hints that grows to 200 MB of zero bytes on a branch:
// its hints come from its head only. (On both sides of the diff it is larger than git's big-file
// threshold, so git itself shows it as binary without loading it.)
TEST_F(ReviewCheckoutE2E, AHugeChangedSourceFileIsHintedFromItsHeadOnly) {
  auto commit = [&](int64_t size, const std::string& message) {
    ASSERT_EQ(::truncate(repo.Path("huge.py").c_str(), size), 0);
    // Streamed into the object store, so no process of the test holds the file either.
    repo.Git("-c", "core.bigFileThreshold=1m", "add", "huge.py");
    repo.Git("commit", "-q", "-m", message);
  };
  repo.Write("huge.py", "import os\nos.system(cmd)\n");
  commit(int64_t{17} << 20, "main");
  repo.CheckoutNew("topic");
  commit(int64_t{200} << 20, "grow");

  auto start = std::chrono::steady_clock::now();
  long peak_kb = -1;
  test::RunVornOptions o;
  o.peak_rss_kb = &peak_kb;
  auto r = Vorn({"review", "--base", "main", "--json", "--no-publish"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 100 * 1024) << "kB at most of any process of the review, git's included";
  Json doc = Doc(r);
  EXPECT_EQ(doc["changed_files"], Json::array({"huge.py"}));
  EXPECT_NE(r.out.find("\"os.system(cmd)\""), std::string::npos) << "the head's hint is still found";
}

TEST_F(ReviewCheckoutE2E, ForeignTextCannotDriveTheTerminal) {
  repo.Write("app.go", "package app\n");
  repo.Commit("first");
  const std::string attack = "\x1b]0;owned\x07\x1b[2J";
  repo.Write(
      "app.go",
      "package app\n\nimport \"os/exec\"\n\nfunc Run(x string) {\n\texec.Command(\"bash\", \"-c\", x) // " +
          attack + "\n}\n");
  // A pipe, and a pipe that asks for the colours a terminal gets.
  for (bool terminal : {false, true}) {
    test::RunVornOptions o;
    if (terminal) {
      o.env_unset = {"NO_COLOR"};
      o.env = {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}};
    }
    auto r = Vorn({"review", "--verbose", "--no-publish"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vorn
