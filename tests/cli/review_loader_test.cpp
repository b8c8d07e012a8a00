// The review's status line: when it shows, how progress lines reach it without ever holding up
// the review, and that it leaves nothing behind.
#include "cli/review_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/strings.h"
#include "support/temp_home.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {
namespace {

using codereview::Report;
using Strings = std::vector<std::string>;

// What a terminal line shows after the bytes were written: "\r" returns to its start, other
// characters overwrite. A newline would leave a line behind, so it fails the test.
std::string finalLine(std::string_view bytes) {
  std::string line;
  size_t col = 0;
  for (char c : bytes) {
    if (c == '\n') ADD_FAILURE() << "the status line wrote a newline";
    if (c == '\r') {
      col = 0;
      continue;
    }
    if (col < line.size())
      line[col] = c;
    else
      line.push_back(c);
    col++;
  }
  return line;
}

Strings drain(reviewLoaderPhases& phases) {
  Strings out;
  for (;;) {
    auto ev = phases.Wait(std::chrono::steady_clock::now());
    if (!ev.phase) return out;
    out.push_back(*ev.phase);
  }
}

TEST(ReviewLoaderProgressWriter, OffersEachNonBlankLineTrimmed) {
  auto phases = std::make_shared<reviewLoaderPhases>();
  reviewLoaderProgressWriter writer(phases);
  EXPECT_EQ(writer.Write("a\n\n   b  \n"), 10u);
  EXPECT_EQ(writer.Write("  change 2/5 done (3/5)\n"), 24u);
  EXPECT_EQ(drain(*phases), (Strings{"a", "b", "change 2/5 done (3/5)"}));
}

TEST(ReviewLoaderProgressWriter, AFullQueueDropsLinesWithoutWaiting) {
  auto phases = std::make_shared<reviewLoaderPhases>();
  reviewLoaderProgressWriter writer(phases);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; i++) writer.Write("line " + std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(drain(*phases), (Strings{"line 1", "line 2", "line 3", "line 4", "line 5", "line 6"}));

  phases->Finish(Report{});
  EXPECT_FALSE(phases->Offer("after the review"));
  EXPECT_TRUE(phases->Wait(std::chrono::steady_clock::now()).done);
}

TEST(ReviewLoaderView, SpinnerPhaseAndTheTerminalsWidth) {
  test::TempHome home;
  home.Set("NO_COLOR", "1");
  EXPECT_EQ(reviewLoaderView(0, "Scanning repository", 0), "| Scanning repository");
  EXPECT_EQ(reviewLoaderView(3, "Scanning repository", 80), "\\ Scanning repository");
  EXPECT_EQ(reviewLoaderView(1, "Scanning repository", 11), "/ Scanning");
  EXPECT_EQ(reviewLoaderView(2, "Prüfung läuft", 9), "- Prüfun");
  EXPECT_EQ(reviewLoaderView(0, "日本語のテキスト", 9), "| 日本語");
  EXPECT_EQ(reviewLoaderView(0, "x", 2), "| ");

  home.Unset("NO_COLOR");
  termstyle::SetProfile(termstyle::Profile::TrueColor);
  EXPECT_EQ(reviewLoaderView(0, "Scanning", 0),
            "\x1b[38;2;99;102;241m|\x1b[0m \x1b[38;2;161;161;170mScanning\x1b[0m");
  termstyle::SetProfile(termstyle::Profile::Ascii);
}

TEST(RunReviewLoader, ShowsThePhasesAndLeavesABlankLine) {
  test::TempHome home;
  home.Set("NO_COLOR", "1");
  std::ostringstream out;
  auto result = runReviewLoader(
      out, [] { return 0; },
      [](codereview::ProgressWriter progress) -> Result<Report> {
        progress("Scanning repository\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        progress("Asking AI reviewer (12 parallel reviews)\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        progress("Verifying\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Report r;
        r.Reviewer = "heuristic+ai";
        return r;
      },
      std::chrono::milliseconds(10));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Reviewer, "heuristic+ai");
  const std::string shown = out.str();
  EXPECT_TRUE(shown.starts_with("\r| Starting review")) << shown;
  for (const char* phase : {"Scanning repository", "Asking AI reviewer (12 parallel reviews)", "Verifying"})
    EXPECT_NE(shown.find(phase), std::string::npos) << phase;
  EXPECT_NE(shown.find("/ "), std::string::npos) << "the spinner turns";
  EXPECT_TRUE(shown.ends_with("\r")) << "the cursor waits at the start of the line";
  EXPECT_TRUE(base::IsBlank(finalLine(shown))) << finalLine(shown);
}

TEST(RunReviewLoader, AFailedReviewEndsTheDisplayWithItsError) {
  test::TempHome home;
  home.Set("NO_COLOR", "1");
  std::ostringstream out;
  auto result = runReviewLoader(
      out, [] { return 40; },
      [](codereview::ProgressWriter) -> Result<Report> { return Fail("unsupported review scope"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "unsupported review scope");
  EXPECT_TRUE(base::IsBlank(finalLine(out.str())));
}

TEST(RunReviewLoader, AProgressFloodNeverHoldsUpTheReview) {
  test::TempHome home;
  home.Set("NO_COLOR", "1");
  std::ostringstream out;
  std::chrono::steady_clock::duration writing{};
  auto result = runReviewLoader(
      out, [] { return 0; },
      [&](codereview::ProgressWriter progress) -> Result<Report> {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20000; i++) progress("line " + std::to_string(i) + "\n");
        writing = std::chrono::steady_clock::now() - start;
        return Report{};
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(result);
  EXPECT_LT(writing, std::chrono::seconds(2));
}

TEST(UseInteractiveTerminal, BothTerminalsAndNoPlainPrompts) {
  test::TempHome home;
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  int tty = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);

  EXPECT_TRUE(useInteractiveTerminal(tty, tty));
  EXPECT_FALSE(useInteractiveTerminal(pipefd[0], tty)) << "input redirected";
  EXPECT_FALSE(useInteractiveTerminal(tty, pipefd[1])) << "error stream redirected";
  EXPECT_FALSE(useInteractiveTerminal(-1, tty));
  for (const char* value : {"1", " "}) {
    home.Set("VORN_PLAIN_PROMPTS", value);
    EXPECT_FALSE(useInteractiveTerminal(tty, tty)) << "VORN_PLAIN_PROMPTS=" << value;
  }
  home.Set("VORN_PLAIN_PROMPTS", "");
  EXPECT_TRUE(useInteractiveTerminal(tty, tty));

  // Not on a terminal the review runs directly, without a progress sink.
  std::ostringstream out;
  bool had_sink = true;
  auto r =
      runReviewWithLoader(pipefd[0], tty, out, [&](codereview::ProgressWriter progress) -> Result<Report> {
        had_sink = static_cast<bool>(progress);
        return Report{};
      });
  EXPECT_TRUE(r);
  EXPECT_FALSE(had_sink);
  EXPECT_EQ(out.str(), "");
  for (int fd : {pty, tty, pipefd[0], pipefd[1]}) ::close(fd);
}

}  // namespace
}  // namespace vorn::cli
