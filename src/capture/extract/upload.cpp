#include "base/strings.h"
#include "capture/extract/extract.h"

namespace vorn::capture::extract {

namespace {

base::http::ClientOptions uploadHTTPOptions() {
  base::http::ClientOptions opts;
  opts.timeout = kUploadTimeout;
  // The upload API is spoken to without a User-Agent of our own.
  opts.no_user_agent = true;
  return opts;
}

}  // namespace

Client::Client(std::string baseURL, std::string token)
    : baseURL_(base::TrimRight(baseURL, "/")), token_(std::move(token)), http_(uploadHTTPOptions()) {}

Client NewClient(const auth::Credentials& creds) { return Client(creds.APIURL, creds.Token); }

Status Client::postJSON(std::stop_token stop, std::string_view path, std::string body) const {
  base::http::Request req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  // A success reply is not read; an error reply only for its first bytes.
  req.max_response_bytes = 0;
  req.max_error_response_bytes = kErrorBodyLimit;
  req.same_origin_redirects = true;  // the bearer goes nowhere else
  req.stop = std::move(stop);
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  // The text is stored on the row and shown by the push: a reply echoing the bearer shows none.
  std::string text = base::http::MaskSecrets(base::TrimSpace(resp->body), {token_});
  return Fail("status " + std::to_string(resp->status) + ": " + text);
}

}  // namespace vorn::capture::extract
