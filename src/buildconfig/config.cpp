/*
 * Resolves settings from the environment first and from values compiled in through
 * build_settings_data.h second. The accessors share envOrEmbedded and differ only in variable
 * name, built-in constant and whether a trailing slash is removed. Nothing is cached, so each call
 * reads the environment again.
 */
#include "buildconfig/config.h"

#include <cstdlib>

#include "base/strings.h"
#include "build_settings_data.h"

namespace vorn::buildconfig {

const char* const GitHubClientID = VORN_SETTING_GITHUB_CLIENT_ID;
const char* const ConvexSiteURL = VORN_SETTING_CONVEX_SITE_URL;
const char* const CloudURL = VORN_SETTING_CLOUD_URL;
const char* const PostHogKey = VORN_SETTING_POSTHOG_KEY;
const char* const PostHogHost = VORN_SETTING_POSTHOG_HOST;
const char* const ReviewLinkBase = VORN_SETTING_REVIEW_LINK_BASE;

std::string envOrEmbedded(const char* env_key, std::string_view embedded) {
  if (const char* v = std::getenv(env_key)) {
    // A variable holding only blanks counts as unset and cannot hide the built-in value.
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return base::TrimSpace(embedded);
}

std::string GitHubClientIDOrEnv() { return envOrEmbedded("GITHUB_CLIENT_ID", GitHubClientID); }
std::string ConvexSiteURLFromEnv() {
  return base::TrimRight(envOrEmbedded("CONVEX_SITE_URL", ConvexSiteURL), "/");
}
std::string CloudURLFromEnvOrEmbedded() { return envOrEmbedded("VORN_CLOUD_URL", CloudURL); }
std::string PostHogKeyFromEnvOrEmbedded() { return envOrEmbedded("VORN_POSTHOG_KEY", PostHogKey); }
std::string PostHogHostFromEnvOrEmbedded() {
  return base::TrimRight(envOrEmbedded("VORN_POSTHOG_HOST", PostHogHost), "/");
}

}  // namespace vorn::buildconfig
