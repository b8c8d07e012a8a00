#pragma once
// The entry points every JSON-lines transcript parser shares: a file, raw bytes and a line
// source all come to its one ParseLines.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.h"
#include "capture/parser.h"
#include "capture/transcript.h"

namespace vorn::capture {

namespace repopath {
class Mapper;
}

class LinesParser : public Parser {
 public:
  InventoryCollector* Inventory = nullptr;  // optional
  // Optional: the paths' mapper for the repository root parsed against, kept across the parses of
  // one transcript's parts.
  repopath::Mapper* Paths = nullptr;

  // The bad-line count is dropped here.
  Result<std::vector<SessionEvent>> ParseFile(const std::string& path, const std::string& repoRoot) override;
  // The file read line by line; the bad-line count is dropped here.
  Status ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                       const std::function<void(std::string_view)>& on_read) override;
  // badLines is set also when the parse fails.
  Result<std::vector<SessionEvent>> ParseBytes(std::string_view data, const std::string& sourcePath,
                                               const std::string& repoRoot, int64_t& badLines);
  // The bad-line count is dropped here.
  Result<std::vector<SessionEvent>> ParseBytes(std::string_view data, const std::string& sourcePath,
                                               const std::string& repoRoot);
  // Events go to sink line by line, so only the current line is held. badLines is set also when
  // the parse fails.
  virtual Status ParseLines(TranscriptLines& lines, const std::string& sourcePath,
                            const std::string& repoRoot, const EventSink& sink, int64_t& badLines) = 0;
};

}  // namespace vorn::capture
