#pragma once
// A stop token that fires when the caller's does or once a time limit is up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vorn::base {

class Deadline {
 public:
  Deadline(std::stop_token caller, std::chrono::milliseconds limit)
      : follow_(caller, stopper{&source_}), timer_([this, limit](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) {
            expired_ = true;
            source_.request_stop();
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  // Whether the time ran out (rather than the caller stopping).
  bool expired() const { return expired_; }

 private:
  struct stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::stop_callback<stopper> follow_;
  std::jthread timer_;
};

}  // namespace vorn::base
