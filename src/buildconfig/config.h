#pragma once
// Settings fixed when the executable is built, each overridable from the environment.
#include <string>
#include <string_view>

namespace vorn::buildconfig {

extern const char* const GitHubClientID;
extern const char* const ConvexSiteURL;
extern const char* const CloudURL;
extern const char* const PostHogKey;
extern const char* const PostHogHost;
// Base of the review link in commit trailers.
extern const char* const ReviewLinkBase;

// The trimmed environment value when non-empty, else the trimmed built-in value.
std::string envOrEmbedded(const char* env_key, std::string_view embedded);
std::string GitHubClientIDOrEnv();
std::string ConvexSiteURLFromEnv();       // trailing "/" removed
std::string CloudURLFromEnvOrEmbedded();  // trailing "/" kept
std::string PostHogKeyFromEnvOrEmbedded();
std::string PostHogHostFromEnvOrEmbedded();  // trailing "/" removed

}  // namespace vorn::buildconfig
