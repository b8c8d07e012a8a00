#pragma once
// The one client of the product's cloud API: publication of push bundles, support reports, review
// history and the model proxy. Every request is one POST with a JSON body, the "vorn/<version>"
// User-Agent and the cloud bearer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "cloud/artifact.h"
#include "cloud/wire.h"

namespace vorn::cloud {

inline constexpr std::chrono::seconds defaultUploadTimeout{120};
inline constexpr std::chrono::seconds defaultBedrockTimeout{300};

// The bearer of a request; its error is returned unchanged and nothing is sent.
using BearerFunc = std::function<Result<std::string>()>;

class Client : public Uploader {
 public:
  // The absent client: the cloud is off. Every method may still be called on it.
  Client() = default;
  // bearer empty: the cloud bearer of the signed-in user (auth::CloudAPIToken).
  Client(std::string url, std::chrono::nanoseconds timeout, BearerFunc bearer = {});

  explicit operator bool() const { return http_ != nullptr; }
  const std::string& URL() const { return url_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  Result<BedrockFightResponse> BedrockFight(std::stop_token stop, const BedrockFightRequest& req) const;
  // Nothing is sent (empty result) without a client or a repository name.
  Result<CodeReviewHistoryRecordResult> RecordCodeReviewHistory(
      std::stop_token stop, const CodeReviewHistoryRecordRequest& req) const;
  Result<ReportLogResult> ReportLogs(std::stop_token stop, const ReportLogRequest& req) const;
  // Nothing is sent (empty result) without a client or a repository name.
  Result<CodeReviewHistorySearchResult> SearchCodeReviewHistory(
      std::stop_token stop, const CodeReviewHistorySearchRequest& req) const;
  // Without a client the artifact comes back unchanged. Otherwise the reply is merged in: a full
  // artifact (schema version not 0) replaces it, and the review id, link and index status of a
  // publish reply fill it ("pending" when the status is still empty).
  Result<Artifact> UploadReviewArtifact(std::stop_token stop, const Artifact& artifact) const override;

 private:
  bool HasURL() const;
  Result<std::string> Bearer() const;
  // How one kind of request names itself in its errors, and what of the reply it reads.
  struct PostLabels {
    std::string_view marshal;              // wraps an encoding failure
    std::string_view send;                 // wraps a transport failure
    std::string status;                    // leads a non-2xx failure, before ": status ..."
    std::string_view unauthorized_advice;  // appended to a 401 failure
    bool accept_json = true;
    std::optional<size_t> error_limit;  // how much of an error reply is read and shown
    bool explain_timeout = false;       // a time-out says the server may still have it
  };
  // The one authenticated POST: the bearer, the User-Agent and the JSON body; the raw 2xx reply.
  Result<std::string> post(std::stop_token stop, std::string_view path, const base::json::OJson& payload,
                           const PostLabels& labels) const;
  // The decoded 2xx reply, nullopt when it was empty.
  Result<std::optional<base::json::Json>> postJSON(std::stop_token stop, std::string_view path,
                                                   const base::json::OJson& payload) const;

  std::string url_;
  std::chrono::nanoseconds timeout_{0};
  BearerFunc bearer_;
  std::shared_ptr<const base::http::Client> http_;
};

// The client for CloudURL() with the VORN_CLOUD_UPLOAD_TIMEOUT time-out (default 120 s); absent
// when the cloud is off.
Client NewClient();
// The model proxy client, VORN_CLOUD_BEDROCK_TIMEOUT (default 300 s); absent when the cloud is off.
Client NewBedrockClient();

// "owner/name" of a GitHub remote (scp form on github.com, or a URL whose host is exactly
// github.com), else "".
std::string RepoFullNameFromRemoteURL(std::string_view remote_url);

// The first value not blank after trimming, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// Go's duration syntax ("90s", "1.5m", "2m30s"), in nanoseconds; nullopt when it does not parse.
std::optional<int64_t> parseDuration(std::string_view text);
// Go's duration text: "2m0s", "1m30s", "1.5s", "250ms".
std::string formatDuration(int64_t nanos);
// The variable as a positive duration, else the default.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback);

}  // namespace vorn::cloud
