#pragma once
// The contract every transcript parser implements.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/event.h"

namespace vorn::capture {

class Parser {
 public:
  virtual ~Parser() = default;
  // The events of one source, file paths already mapped into repoRoot.
  virtual Result<std::vector<SessionEvent>> ParseFile(const std::string& path,
                                                      const std::string& repoRoot) = 0;
  // The same events handed to sink as they are made, so a caller that keeps few of them never
  // holds them all. on_read, when given, sees every byte read from a transcript file (a parser
  // that reads no such file never calls it).
  virtual Status ParseFileEach(const std::string& path, const std::string& repoRoot,
                               const std::function<Status(SessionEvent&&)>& sink,
                               const std::function<void(std::string_view)>& on_read) {
    (void)on_read;
    auto events = ParseFile(path, repoRoot);
    if (!events) return Fail(events.error());
    for (auto& ev : *events)
      if (auto st = sink(std::move(ev)); !st) return st;
    return {};
  }
  virtual std::string Tool() const = 0;
};

}  // namespace vorn::capture
