/*
 * Wraps a path or a byte buffer in TranscriptLines and runs the derived parser's ParseLines over
 * it. The calls that return a vector do so through CollectEvents, which supplies the sink that
 * ParseLines writes to.
 */
#include "capture/lines_parser.h"

namespace vorn::capture {

Result<std::vector<SessionEvent>> LinesParser::ParseFile(const std::string& path,
                                                         const std::string& repoRoot) {
  // The {} is an empty on_read callback, since a caller that wants the whole vector has nowhere to
  // pass one in.
  return CollectEvents([&](const EventSink& sink) { return ParseFileEach(path, repoRoot, sink, {}); });
}

Status LinesParser::ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                                  const std::function<void(std::string_view)>& on_read) {
  auto lines = TranscriptLines::FromFile(path, on_read);
  // Returning here means ParseLines never ran, so sink has received no event from this call.
  if (!lines) return Fail(lines.error());
  int64_t bad = 0;
  return ParseLines(*lines, path, repoRoot, sink, bad);
}

Result<std::vector<SessionEvent>> LinesParser::ParseBytes(std::string_view data,
                                                          const std::string& sourcePath,
                                                          const std::string& repoRoot, int64_t& badLines) {
  TranscriptLines lines = TranscriptLines::FromBytes(data);
  // badLines goes through by reference because a failed Result carries only its error, and the
  // count has to outlive that.
  return CollectEvents(
      [&](const EventSink& sink) { return ParseLines(lines, sourcePath, repoRoot, sink, badLines); });
}

Result<std::vector<SessionEvent>> LinesParser::ParseBytes(std::string_view data,
                                                          const std::string& sourcePath,
                                                          const std::string& repoRoot) {
  int64_t bad = 0;
  return ParseBytes(data, sourcePath, repoRoot, bad);
}

}  // namespace vorn::capture
