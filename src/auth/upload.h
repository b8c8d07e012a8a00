#pragma once
// The older upload credentials: environment first, then upload.json (never written here).
#include <optional>
#include <string>

#include "base/error.h"

namespace vorn::auth {

// upload.json, read only.
struct UploadCredentials {
  std::string APIURL;  // "api_url"
  std::string Token;   // "token"
  std::string OrgID;   // "org_id"
};

// What the capture uploaders receive; never serialised.
struct Credentials {
  std::string APIURL;
  std::string Token;
  std::string OrgID;
};

// The upload API when neither VORN_API_URL nor upload.json names one.
inline constexpr const char* kDefaultUploadAPIURL = "http://127.0.0.1:3201";

// upload.json in VORN_HOME (trimmed) when not blank, else in ~/.vorn.
Result<std::string> UploadPath();
// Found only when a token resolves; never fails.
std::optional<UploadCredentials> LoadUpload();
std::optional<Credentials> Load();

}  // namespace vorn::auth
