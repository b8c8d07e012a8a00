#pragma once
// Client of the sign-up list: one upsert per email address at init.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace vorn::lisket {

struct Identity {
  std::string Name;
  std::string Email;
  std::string Source;       // "vorn" when empty
  std::string VORNVersion;  // left out when empty
  std::string UpdatedAt;    // RFC 3339 UTC; now when empty
};

class Client {
 public:
  static constexpr std::chrono::milliseconds kTimeout{10000};

  Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout = kTimeout);

  // One POST of [identity] with on_conflict=email unless the URL names another column.
  Status UpsertIdentity(Identity identity) const;

 private:
  std::string baseURL_;
  std::string apiKey_;
  base::http::Client httpClient_;
};

// Absent when VORN_LISKET_URL is blank; the key comes from VORN_LISKET_API_KEY.
std::unique_ptr<Client> NewFromEnv();
// Nothing and no error for an absent client.
Status UpsertIdentity(const Client* client, Identity identity);

// The URL with its query re-encoded (sorted) and "on_conflict" defaulted to "email".
Result<std::string> upsertURL(const std::string& baseURL);

}  // namespace vorn::lisket
