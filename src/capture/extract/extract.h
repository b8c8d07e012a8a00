#pragma once
// Upload of the staged capture rows a push marked shareable: extracts (the hunk links of one
// revision) first, then sessions (the text of one agent session), each row's outcome kept on
// the row.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/upload.h"
#include "base/error.h"
#include "base/http.h"
#include "capture/event.h"
#include "storage/capture_stage.h"
#include "telemetry/telemetry.h"

namespace vorn::capture::extract {

// The cap of the session content text, 1 MiB.
inline constexpr size_t maxSessionContentBytes = 1048576;
inline constexpr std::chrono::milliseconds kUploadTimeout{30000};
// Of an error reply only this much is read.
inline constexpr size_t kErrorBodyLimit = 4096;

struct SyncResult {
  int64_t ExtractsUploaded = 0;
  int64_t SessionsUploaded = 0;
  int64_t ExtractErrors = 0;
  int64_t SessionErrors = 0;
};

// One upload endpoint: the API URL without trailing "/", the bearer, a 30 s HTTP client that
// sends no User-Agent.
class Client {
 public:
  Client(std::string baseURL, std::string token);
  const std::string& BaseURL() const { return baseURL_; }
  // One JSON POST of an encoded body to BaseURL + path; no retry. A transport failure comes back
  // as the HTTP client words it; a status outside 200-299 as "status <code>: <trimmed reply>".
  Status postJSON(std::stop_token stop, std::string_view path, std::string body) const;

 private:
  std::string baseURL_;
  std::string token_;
  base::http::Client http_;
};
Client NewClient(const auth::Credentials& creds);

// One line per event, joined with "\n": "[tool] edit <path>\n<new text>", "[tool] message <prompt>",
// "[tool] <kind> <prompt>", the prompt part left out when empty. sessionID and tool do not enter
// the text.
std::string FormatSessionContent(std::string_view sessionID, std::string_view tool,
                                 const std::vector<SessionEvent>& events);
// A text over maxSessionContentBytes cut at its last "\n" within the cap (at the cap when there
// is none but at the start), followed by "\n[vorn] truncated <n> bytes omitted".
std::string CapSessionContent(std::string text);

// Uploads every shareable extract, then every shareable session, once each; extract rows that
// carry the same body (the rows of one push) send it once, and its outcome is each row's. A row's
// failure is recorded on the row and counted; only a failing listing or upload mark stops the
// sync, with the counts reached so far in out. telemetry may be null.
Status SyncPending(std::stop_token stop, storage::CaptureStager& stager, const auth::Credentials& creds,
                   telemetry::Client* telemetry, SyncResult& out);

}  // namespace vorn::capture::extract
