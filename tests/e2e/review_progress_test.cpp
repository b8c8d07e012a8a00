// The review's status line as a user sees it, in a terminal that tmux emulates: the spinner with
// the current step while the model is asked, and a clean screen once the review is done; none at
// all when standard input is not a terminal or plain prompts are asked for.
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/review_fixture.h"

namespace vorn {
namespace {

using test::ModelAnswer;

class ReviewProgressE2E : public test::ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    UseCloud();
    home.Set("VORN_REVIEW_JUDGE", "0");
    repo.Write("app.go", "package app\n");
    repo.Commit("first");
    repo.Write("app.go", "package app\n\nfunc Run() {}\n");
    // A slow model keeps the review at one step long enough to look at the screen.
    ModelAnswer slow = ModelAnswer::Canned(R"({"recommendations":[]})");
    slow.delay_ms = 1500;
    fake.SetDefault(slow);
  }
  void TearDown() override {
    for (; servers_ > 0; servers_--) Tmux({"kill-server"});
  }

  // Each review gets a tmux server of its own, on its own socket.
  platform::RunResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", home.Root() + "/tmux" + std::to_string(servers_) + ".sock", "-f",
                               "/dev/null"});
    auto r = platform::Run(args, {.timeout = std::chrono::seconds(10)});
    return r ? *r : platform::RunResult{};
  }
  // The screen's lines without trailing blanks, trailing empty lines dropped.
  std::vector<std::string> Screen() {
    std::vector<std::string> lines;
    for (const auto& l : base::SplitLines(Tmux({"capture-pane", "-p", "-t", "review"}).out))
      lines.push_back(base::TrimRightSpace(l));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Starts the review in a 100-column terminal; its report goes to a file.
  void Start(const std::string& redirect_input = "") {
    const std::string cmd = "cd '" + repo.Dir() + "' && '" + test::VornBinary() + "' review " +
                            redirect_input + " > '" + Report() + "'; echo EXIT=$?; sleep 60";
    servers_++;
    auto r = Tmux({"new-session", "-d", "-s", "review", "-x", "100", "-y", "20", cmd});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  // Every screen seen until the review has ended (at most 30 s).
  std::vector<std::vector<std::string>> WatchUntilDone() {
    std::vector<std::vector<std::string>> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      seen.push_back(Screen());
      for (const auto& l : seen.back())
        if (l.starts_with("EXIT=")) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the review did not end";
    return seen;
  }
  std::string Report() const { return home.Root() + "/review.md"; }

  int servers_ = 0;
};

TEST_F(ReviewProgressE2E, TheSpinnerShowsTheStepAndLeavesNoLineBehind) {
  Start();
  auto seen = WatchUntilDone();
  bool asking = false;
  for (const auto& screen : seen)
    if (screen.size() == 1 && screen[0].size() > 2 &&
        std::string_view("|/-\\").find(screen[0][0]) != std::string::npos &&
        screen[0].substr(1) == " Asking AI reviewer")
      asking = true;
  EXPECT_TRUE(asking) << "the spinner and the step while the model is asked";
  EXPECT_EQ(seen.back(), std::vector<std::string>{"EXIT=0"}) << "nothing left of the status line";
  const std::string report = test::ReadAll(Report());
  EXPECT_TRUE(report.starts_with("## Recommendations\n") || report.starts_with("> ")) << report;
  EXPECT_EQ(report.find("Asking AI reviewer"), std::string::npos);
  EXPECT_EQ(report.find('\r'), std::string::npos);
}

TEST_F(ReviewProgressE2E, NoSpinnerWithoutATerminalInputOrWithPlainPrompts) {
  for (const bool plain : {false, true}) {
    if (plain) home.Set("VORN_PLAIN_PROMPTS", "1");
    Start(plain ? "" : "< /dev/null");
    const auto start = std::chrono::steady_clock::now();
    auto seen = WatchUntilDone();
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the review took its time";
    for (const auto& screen : seen)
      if (!screen.empty()) {
        EXPECT_EQ(screen, std::vector<std::string>{"EXIT=0"}) << (plain ? "plain prompts" : "input");
      }
  }
}

}  // namespace
}  // namespace vorn
