/*
 * Turns the configured cloud address into one normal form, with the empty string for a cloud that
 * is off. VORN_CLOUD_URL is looked up on each call.
 */
#include "cloud/settings.h"

#include <cstdlib>

#include "base/strings.h"
#include "buildconfig/config.h"

namespace vorn::cloud {

std::string normalizeCloudURL(std::string_view raw) {
  std::string v = base::TrimRight(base::TrimSpace(raw), "/");
  if (v.empty() || v == "0" || base::EqualFold(v, "off")) return "";
  constexpr std::string_view kSuffix = "/vorn/pr";
  std::string lower = base::ToLower(v);
  if (lower.size() >= kSuffix.size() && lower.ends_with(kSuffix)) {
    // The suffix is matched in lower case but cut from the original text, so the rest keeps its
    // case: "Host/VORN/PR/" gives "Host".
    return base::TrimRight(std::string_view(v).substr(0, v.size() - kSuffix.size()), "/");
  }
  return v;
}

std::string CloudURL() {
  if (const char* v = std::getenv("VORN_CLOUD_URL")) return normalizeCloudURL(v);
  return normalizeCloudURL(base::TrimSpace(buildconfig::CloudURLFromEnvOrEmbedded()));
}

std::string CloudBaseURL() { return base::TrimRight(base::TrimSpace(CloudURL()), "/"); }

std::string cloudURLWithPath(std::string_view base, std::string_view path) {
  std::string b = base::TrimRight(base::TrimSpace(base), "/");
  if (b.empty()) return "";
  if (!path.starts_with("/")) b += "/";
  b += path;
  return b;
}

}  // namespace vorn::cloud
