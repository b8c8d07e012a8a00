#pragma once
// Where the cloud API lives, and whether it is switched off.
#include <string>
#include <string_view>

namespace vorn::cloud {

// The effective cloud API base URL without trailing "/"; empty means the cloud is off.
// VORN_CLOUD_URL, when set at all (also empty), wins over the build-time URL.
std::string CloudURL();
// CloudURL() trimmed of white space and trailing "/".
std::string CloudBaseURL();
// Trims, drops trailing "/", maps "", "0" and "off" (any case) to "" and cuts a "/vorn/pr" suffix.
std::string normalizeCloudURL(std::string_view raw);
// base + path with exactly one "/" between; "" for a blank base.
std::string cloudURLWithPath(std::string_view base, std::string_view path);

}  // namespace vorn::cloud
