// Parses one Claude Code transcript and, per mode, redacts and encodes its events, the way
// `capture transcript` does, without the database: the payload goes through a spool file in
// the temp folder and is read back once. Prints one JSON line: bytes, events, seconds and the
// peak resident set size.
//   bench_capture_parse parse|redact|payload <transcript.jsonl>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "capture/orchestrator/orchestrator.h"
#include "capture/orchestrator/rawstage.h"
#include "capture/parsers/parsers.h"

using namespace vorn;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s parse|redact|payload <file>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  auto start = std::chrono::steady_clock::now();
  // The payload mode reads as ingest does, hashing the bytes; the others read lines only.
  std::unique_ptr<capture::orchestrator::TranscriptFile> file;
  std::optional<capture::TranscriptLines> plain;
  if (mode == "payload") {
    auto f = capture::orchestrator::TranscriptFile::Open(argv[2]);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message.c_str());
      return 1;
    }
    file = std::move(*f);
  } else {
    auto l = capture::TranscriptLines::FromFile(argv[2]);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().message.c_str());
      return 1;
    }
    plain.emplace(std::move(*l));
  }
  capture::TranscriptLines& lines = file ? file->Lines() : *plain;
  int64_t events = 0, bad = 0;
  std::shared_ptr<capture::orchestrator::Spool> spool;
  if (mode == "payload") {
    const char* tmp = std::getenv("TMPDIR");
    auto made = capture::orchestrator::Spool::Create(tmp && *tmp ? tmp : "/tmp");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    spool = std::move(*made);
  }
  capture::orchestrator::SessionPayloadWriter payload("bench", "claude", spool);
  auto st = capture::parsers::ParseLines(
      "claude", lines, argv[2], "", nullptr,
      [&](capture::SessionEvent&& ev) -> Status {
        events++;
        if (mode == "parse") return {};
        if (auto r = capture::orchestrator::RedactEvent(ev); !r) return r;
        if (mode == "redact") return {};
        return payload.Add(ev);
      },
      bad);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  int64_t bytes = 0;
  if (file) {
    bytes = file->Finish().Bytes;
  } else {
    struct stat sb;
    if (stat(argv[2], &sb) == 0) bytes = sb.st_size;
  }
  long long payloadBytes = 0;
  if (spool) {
    auto stream = std::move(payload).FinishStream();
    if (!stream) {
      std::fprintf(stderr, "%s\n", stream.error().message.c_str());
      return 1;
    }
    // Read back as staging reads it.
    if (auto rd = stream->Read([&](std::string_view chunk) -> Status {
          payloadBytes += static_cast<long long>(chunk.size());
          return {};
        });
        !rd) {
      std::fprintf(stderr, "%s\n", rd.error().message.c_str());
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"mode\":\"%s\",\"bytes\":%lld,\"events\":%lld,\"bad\":%lld,\"payload\":%lld,\"seconds\":%.4f,"
      "\"maxrss_kb\":%ld}\n",
      mode.c_str(), static_cast<long long>(bytes), static_cast<long long>(events),
      static_cast<long long>(bad), payloadBytes, secs, ru.ru_maxrss);
  return 0;
}
