#pragma once
// The contract every transcript parser implements.
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/event.h"

namespace vorn::capture {

class Parser {
 public:
  virtual ~Parser() = default;
  // The events of one source, file paths already mapped into repoRoot.
  virtual Result<std::vector<SessionEvent>> ParseFile(const std::string& path, const std::string& repoRoot) = 0;
  virtual std::string Tool() const = 0;
};

}  // namespace vorn::capture
