// `vorn review` without a model, end to end: the fallback rules' findings, a failing analyser
// that blocks the gate, and an analyser that would outlive the review.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/processes.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using base::json::Json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What cargo prints for a type error, repeated until it is well past the stored 12,000 bytes.
std::string cargoTypeError() {
  std::string one =
      "error[E0308]: mismatched types\n"
      " --> src/main.rs:2:18\n"
      "  |\n"
      "2 |     let n: i32 = \"seven\";\n"
      "  |            ---   ^^^^^^^ expected `i32`, found `&str`\n"
      "  |            |\n"
      "  |            expected due to this\n\n";
  // Whole blocks are added until the text reaches 20,000 bytes, so the closing "could not compile"
  // line always falls beyond the 12,000 that are kept.
  std::string out = "    Checking crate v0.1.0 (/repo)\n";
  while (out.size() < 20000) out += one;
  return out + "error: could not compile `crate` (bin \"crate\") due to 1 previous error\n";
}

class ReviewRulesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    // Without these two variables cargo and rustup fall back to directories under HOME, so a
    // toolchain set up through them does not leak into the test.
    home.Unset("CARGO_HOME");
    home.Unset("RUSTUP_HOME");
  }

  // Takes the options by value and sets only the working directory, so a caller can reuse one
  // options object for several runs.
  test::VornResult Vorn(const Strings& args, test::RunVornOptions o = {}) {
    o.cwd = repo.Dir();
    return test::RunVorn(args, o);
  }
  static Json Doc(const test::VornResult& r) {
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    return j ? *j : Json();
  }
  // Keeps the report's order, which the tests compare too. A findings value that is not an array
  // counts as no findings.
  static Strings Ids(const Json& doc) {
    Strings out;
    if (doc["findings"].is_array())
      for (const auto& f : doc["findings"]) out.push_back(f["id"]);
    return out;
  }

  // repo is built from home.Root(), so home has to be declared before it.
  test::TempHome home;
  test::FakeBin bin;
  test::GitRepo repo{home.Root() + "/repo"};
};

// With a single text file and no commit, the findings come from what the repository lacks, not
// from the content of a change.
TEST_F(ReviewRulesE2E, AnUntendedRepositoryGetsTheThreeStrongestShapeFindings) {
  repo.Write("notes.txt", "first thoughts\n");
  auto r = Vorn({"review", "--json", "--scope", "architecture"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Doc(r);
  EXPECT_EQ(doc["reviewer"], "heuristic fallback");
  EXPECT_EQ(doc["changed_files"], Json::array({"notes.txt"}));
  // Fatal, because the checks below index into the findings; order and number both count.
  ASSERT_EQ(Ids(doc), (Strings{"docs.missing-readme", "testing.no-tests", "dependencies.no-manifest"}))
      << "AGENTS.md is missing too, but an unverified review reports three advisory findings";
  const Json& readme = doc["findings"][0];
  EXPECT_EQ(readme["title"], "Missing README");
  EXPECT_EQ(readme["strength"], "Strong");
  EXPECT_EQ(readme["scopes"], Json::array({"docs", "onboarding", "maintainability"}));
  EXPECT_EQ(readme["evidence"], Json::parse(R"([{"label":"File","value":"`README.md` is missing"}])"));
  EXPECT_EQ(doc["findings"][2]["strength"], "Worth exploring");

  // The same review without --json must name the same three findings by title.
  auto markdown = Vorn({"review", "--scope", "architecture"});
  ASSERT_EQ(markdown.status, 0) << markdown.err;
  for (const char* title : {"Missing README", "No test files detected", "No dependency manifest detected"})
    EXPECT_NE(markdown.out.find(title), std::string::npos) << title << "\n" << markdown.out;
}

// Commits a crate that compiles, then breaks it by replacing 7 with a string, so src/main.rs is
// the changed file and the failure belongs to the change.
TEST_F(ReviewRulesE2E, ACrateThatDoesNotCompileBlocksTheGate) {
  repo.Write("Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  repo.Write("src/main.rs", "fn main() {\n    let n: i32 = 7;\n    println!(\"{n}\");\n}\n");
  // Keeps cargo's build output from showing up as changed files.
  repo.Write(".gitignore", "target/\n");
  repo.Commit("crate");
  repo.Write("src/main.rs", "fn main() {\n    let n: i32 = \"seven\";\n    println!(\"{n}\");\n}\n");

  // A cargo that works without the user's home is used as it is; otherwise a stand-in that
  // answers as cargo does.
  platform::RunOptions probe;
  probe.cwd = repo.Dir();
  auto real = platform::Run({"cargo", "--version"}, probe);
  // Both parts are needed: the process may fail to start, or start and exit with an error.
  const bool real_cargo = real && real->ok();
  const std::string stub_output = cargoTypeError();
  if (!real_cargo) {
    // The text goes through a file and cat, so the shell never interprets its backticks and
    // quotes. Exit status 101 is what cargo itself returns on a failed build.
    test::WriteFile(home.Root() + "/cargo-output.txt", stub_output);
    bin.Add("cargo", "cat '" + home.Root() + "/cargo-output.txt'; exit 101");
  }

  test::RunVornOptions o;
  o.timeout = 150s;
  auto r = Vorn({"review", "--json", "--fail-on", "blocking"}, o);
  // Status 3 is the gate's answer here; the run with the analysers switched off, further down,
  // must give 0 for the same broken crate.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "vorn review: 1 finding(s) at or above \"blocking\"\n");
  Json doc = Doc(r);
  ASSERT_EQ(Ids(doc), Strings{"tools.static-failure"}) << "the shape findings name no changed file";
  const Json& f = doc["findings"][0];
  EXPECT_EQ(f["strength"], "Blocking");
  EXPECT_EQ(f["summary"],
            "`cargo check` failed, so the review found concrete correctness or best-practice diagnostics before "
            "speculative structure work.");
  ASSERT_EQ(f["evidence"].size(), 1u);
  EXPECT_EQ(f["evidence"][0]["label"], "cargo check");
  const std::string evidence = f["evidence"][0]["value"];
  if (real_cargo) {
    EXPECT_NE(evidence.find("error[E0308]: mismatched types"), std::string::npos) << evidence;
  } else {
    // The first 12,000 bytes are kept and the marker appended. Trimming then removes the newline
    // after the marker and also the four spaces before "Checking".
    EXPECT_EQ(evidence, base::TrimSpace(stub_output.substr(0, 12000) + "\n[truncated]\n"));
    // Has to come before the next Vorn call, which would run cargo again and add to the recorded
    // calls.
    EXPECT_EQ(bin.Calls("cargo"), (std::vector<Strings>{{"check"}}));
  }

  // A blocking finding also trips the lower threshold, as the gate counts findings at or above the
  // named strength.
  EXPECT_EQ(Vorn({"review", "--json", "--fail-on", "strong"}, o).status, 3);
  test::RunVornOptions off = o;
  off.env = {{"VORN_REVIEW_STATIC_TOOLS", "0"}};
  auto quiet = Vorn({"review", "--json", "--fail-on", "blocking"}, off);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(Ids(Doc(quiet)), Strings{});
}

TEST_F(ReviewRulesE2E, AnAnalyserThatHangsIsCutOffWithEverythingItStarted) {
  repo.Write(".eslintrc.json", "{}\n");
  repo.Write("app.js", "let a = 1;\n");
  repo.Commit("app");
  repo.Write("app.js", "let a = 2;\n");
  // Lies next to the repository, not in it, so the pid file does not become a changed file.
  const std::string pidfile = home.Root() + "/eslint-child.pid";
  // Writes a line, leaves a child holding the output behind, and never ends by itself.
  bin.Add("eslint", "echo 'app.js: 1 problem'; sleep 600 & echo $! > '" + pidfile + "'; sleep 600");

  test::RunVornOptions o;
  // Longer than the 100 seconds allowed below, so a slow review fails on its own time and not on
  // the harness's limit.
  o.timeout = 150s;
  auto start = std::chrono::steady_clock::now();
  auto r = Vorn({"review", "--json", "--fail-on", "blocking"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  // Checked first: a run ended by the harness would say nothing about the review's own cut-off.
  ASSERT_FALSE(r.timed_out);
  EXPECT_LT(took, 90s + 10s);
  EXPECT_EQ(r.status, 0) << "a timed-out analyser gives no verdict: " << r.err;
  EXPECT_EQ(Ids(Doc(r)), Strings{});
  EXPECT_EQ(bin.Calls("eslint"), (std::vector<Strings>{{"./app.js"}}));

  // echo ends the pid with a newline, trimmed here. The emptiness check is fatal because std::stoi
  // throws on an empty string.
  std::string child = base::TrimSpace(test::ReadAll(pidfile));
  ASSERT_FALSE(child.empty());
  // Allows up to 2 seconds, since a killed process can take a moment to disappear.
  EXPECT_TRUE(test::WaitProcessGone(std::stoi(child), 2s)) << "the analyser's child outlived the review";
}

}  // namespace
}  // namespace vorn
