/*
 * Resolves the upload credentials from environment variables first and upload.json second, field
 * by field, so a token from one may be joined with an organisation from the other. LoadUpload does
 * the merging, and Load copies its result into the struct for the uploaders. A file that can't be
 * used is treated as if it gave nothing, and only the lack of a token makes the result empty.
 */
#include "auth/upload.h"

#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorn::auth {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimURL(std::string_view s) { return base::TrimRight(base::TrimSpace(s), "/"); }

// The file's record; nullopt when it is missing, unreadable or not the expected shape.
std::optional<UploadCredentials> readUploadFile() {
  auto path = UploadPath();
  if (!path) return std::nullopt;
  auto text = base::files::ReadRegularLimit(*path, SIZE_MAX, base::files::RegularFile::Links::kRefuse);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  UploadCredentials out;
  // A JSON null counts as an empty record, not a failure; LoadUpload gains nothing from either.
  if (doc->is_null()) return out;
  auto api = base::json::GetString(*doc, "api_url");
  auto token = base::json::GetString(*doc, "token");
  auto org = base::json::GetString(*doc, "org_id");
  if (!api || !token || !org) return std::nullopt;
  out.APIURL = *api;
  out.Token = *token;
  out.OrgID = *org;
  return out;
}

}  // namespace

Result<std::string> UploadPath() {
  std::string home = base::TrimSpace(env("VORN_HOME"));
  if (!home.empty()) return base::path::Join({home, "upload.json"});
  auto user = base::files::UserHomeDir();
  if (!user) return Fail(user.error());
  return base::path::Join({*user, ".vorn", "upload.json"});
}

std::optional<UploadCredentials> LoadUpload() {
  UploadCredentials c;
  c.APIURL = trimURL(env("VORN_API_URL"));
  c.Token = base::TrimSpace(env("VORN_UPLOAD_TOKEN"));
  c.OrgID = base::TrimSpace(env("VORN_ORG_ID"));
  // Filled in before the file is read, so the single comparison below also covers an unset
  // variable.
  if (c.APIURL.empty()) c.APIURL = kDefaultUploadAPIURL;

  if (auto file = readUploadFile()) {
    if (c.Token.empty()) c.Token = base::TrimSpace(file->Token);
    // An environment value equal to the default gives way to the file as well.
    std::string file_url = trimURL(file->APIURL);
    if (!file_url.empty() && c.APIURL == kDefaultUploadAPIURL) c.APIURL = file_url;
    if (c.OrgID.empty()) c.OrgID = base::TrimSpace(file->OrgID);
  }
  // A URL or organisation without a token is not enough to upload with.
  if (base::TrimSpace(c.Token).empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> Load() {
  auto up = LoadUpload();
  if (!up) return std::nullopt;
  return Credentials{up->APIURL, up->Token, up->OrgID};
}

}  // namespace vorn::auth
