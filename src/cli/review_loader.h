#pragma once
// While a review runs on a terminal: one status line on the error stream, a spinner beside the
// pipeline's latest progress line. The review never waits for the display: lines reach it
// through a short queue, and a line that does not fit is dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codereview/review.h"

namespace vorn::cli {

using reviewLoaderRunFunc = std::function<Result<codereview::Report>(codereview::ProgressWriter)>;

inline constexpr size_t reviewLoaderQueueCapacity = 6;
inline constexpr std::chrono::milliseconds reviewLoaderFrameInterval{100};
inline constexpr std::string_view reviewLoaderStartPhase = "Starting review";

// True when VORN_PLAIN_PROMPTS is empty and both descriptors are terminals.
bool useInteractiveTerminal(int input_fd, int output_fd);

// The progress lines on their way from the review to the display.
class reviewLoaderPhases {
 public:
  // Never waits: false when the line was dropped (queue full or closed).
  bool Offer(std::string line);
  // Called by the review task when the review has returned; nothing is accepted afterwards.
  void Finish(Result<codereview::Report> result);

  // The display's side: waits until a line, the result or the deadline, whichever comes first.
  struct Event {
    std::optional<std::string> phase;
    bool done = false;
  };
  Event Wait(std::chrono::steady_clock::time_point deadline);
  Result<codereview::Report> TakeResult();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::optional<Result<codereview::Report>> result_;
};

// The progress sink handed to the review: each non-blank line, trimmed, is offered to the queue.
// Returns the whole input as written.
class reviewLoaderProgressWriter {
 public:
  explicit reviewLoaderProgressWriter(std::shared_ptr<reviewLoaderPhases> phases)
      : phases_(std::move(phases)) {}
  size_t Write(std::string_view bytes) const;

 private:
  std::shared_ptr<reviewLoaderPhases> phases_;
};

// Runs `run` behind the display when the terminal test passes, else directly without a sink.
Result<codereview::Report> runReviewWithLoader(int input_fd, int output_fd, std::ostream& output,
                                               const reviewLoaderRunFunc& run);

// The display itself, drawing on `output`; columns() gives the line's room (0: unlimited).
Result<codereview::Report> runReviewLoader(
    std::ostream& output, const std::function<int()>& columns, const reviewLoaderRunFunc& run,
    std::chrono::milliseconds frame_interval = reviewLoaderFrameInterval);

// The status line: the spinner frame, a blank and the phase, cut to the columns (0: no cut).
std::string reviewLoaderView(int frame, std::string_view phase, int columns);

}  // namespace vorn::cli
