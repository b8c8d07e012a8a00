/*
 * Draws a one-line spinner while a review runs on a second thread. That thread splits progress
 * text into lines and offers them to a mutex-guarded queue; the calling thread waits on the queue,
 * redraws on each line or frame deadline, and stops once the result is stored. TakeResult moves
 * the result out, so it is called once, after Finish.
 */
#include "cli/review_loader.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "platform/terminal.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

using codereview::Report;

namespace {

constexpr std::string_view kFrames[] = {"|", "/", "-", "\\"};

// The longest prefix of text that takes at most `columns` terminal columns.
std::string cutToColumns(std::string_view text, int columns) {
  // Measures whole characters, so a wide one is never split: with 3 columns, two characters of
  // width 2 leave only the first.
  size_t end = 0;
  int used = 0;
  while (end < text.size()) {
    uint32_t rune = 0;
    bool ok = false;
    size_t n = base::DecodeRune(text, end, rune, ok);
    int w = termstyle::DisplayWidth(text.substr(end, n));
    if (used + w > columns) break;
    used += w;
    end += n;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

bool useInteractiveTerminal(int input_fd, int output_fd) {
  // Any non-empty value turns the display off, even "0".
  const char* plain = std::getenv("VORN_PLAIN_PROMPTS");
  if (plain && *plain) return false;
  return platform::IsTerminal(input_fd) && platform::IsTerminal(output_fd);
}

bool reviewLoaderPhases::Offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (result_ || lines_.size() >= reviewLoaderQueueCapacity) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void reviewLoaderPhases::Finish(Result<Report> result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    // Lines still waiting are dropped, since Wait reports a stored result ahead of them.
    lines_.clear();
  }
  cv_.notify_one();
}

reviewLoaderPhases::Event reviewLoaderPhases::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once when something is already there. An
  // event with neither phase nor done means the deadline passed.
  cv_.wait_until(lock, deadline, [&] { return result_ || !lines_.empty(); });
  Event ev;
  if (result_) {
    ev.done = true;
  } else if (!lines_.empty()) {
    ev.phase = std::move(lines_.front());
    lines_.pop_front();
  }
  return ev;
}

Result<Report> reviewLoaderPhases::TakeResult() {
  std::lock_guard lock(mu_);
  if (!result_) return Fail("review did not finish");
  return std::move(*result_);
}

size_t reviewLoaderProgressWriter::Write(std::string_view bytes) const {
  for (const std::string& line : base::Split(bytes, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) phases_->Offer(std::move(t));
  }
  return bytes.size();
}

// At 80 columns the phase gets 77; below 3 it gets none.
std::string reviewLoaderView(int frame, std::string_view phase, int columns) {
  std::string shown(phase);
  // Spinner, blank, phase, and the last column left free so the line never wraps.
  if (columns > 0) shown = cutToColumns(phase, std::max(0, columns - 3));
  return termstyle::Command(kFrames[frame % 4]) + " " + termstyle::Muted(shown);
}

Result<Report> runReviewLoader(std::ostream& output, const std::function<int()>& columns,
                               const reviewLoaderRunFunc& run, std::chrono::milliseconds frame_interval) {
  auto phases = std::make_shared<reviewLoaderPhases>();
  // run is captured by reference, which holds because the thread is joined before this function
  // returns, by the join below or by the jthread's destructor if drawing throws.
  std::jthread review([phases, &run] {
    reviewLoaderProgressWriter writer(phases);
    phases->Finish(run([writer](std::string_view bytes) { writer.Write(bytes); }));
  });

  std::string phase(reviewLoaderStartPhase);
  int frame = 0;
  int drawn = 0;  // columns the status line occupies
  auto draw = [&] {
    std::string view = reviewLoaderView(frame, phase, columns ? columns() : 0);
    const int width = termstyle::DisplayWidth(view);
    // Blanks cover what a longer line left behind: after 30 columns, a view of 18 is followed by
    // 12 blanks.
    output << '\r' << view << std::string(std::max(0, drawn - width), ' ') << std::flush;
    drawn = width;
  };
  draw();
  auto next_frame = std::chrono::steady_clock::now() + frame_interval;
  for (;;) {
    reviewLoaderPhases::Event ev = phases->Wait(next_frame);
    if (ev.done) break;
    if (ev.phase) {
      phase = std::move(*ev.phase);
    } else {
      // Only a timeout turns the spinner; a new phase redraws at once and leaves the frame
      // deadline as it was.
      frame = (frame + 1) % 4;
      next_frame = std::chrono::steady_clock::now() + frame_interval;
    }
    draw();
  }
  // Blank the status line and leave the cursor at its start, so what follows takes its place.
  output << '\r' << std::string(drawn, ' ') << '\r' << std::flush;
  review.join();
  return phases->TakeResult();
}

Result<Report> runReviewWithLoader(int input_fd, int output_fd, std::ostream& output,
                                   const reviewLoaderRunFunc& run) {
  if (!useInteractiveTerminal(input_fd, output_fd)) return run(codereview::ProgressWriter{});
  return runReviewLoader(
      output, [output_fd] { return platform::TerminalColumns(output_fd); }, run);
}

}  // namespace vorn::cli
