/*
 * Tells which build is running, using values fixed at compile time. Lookups go through the
 * replaceable readBuildInfo hook, and each call asks it afresh, so swapping the hook takes effect
 * at once. A revision wins over the version text, which is the fallback in Current. BuildInfo
 * gathers the trimmed details into an Info, and InfoJSON encodes it.
 */
#include "version/version.h"

#include "base/json.h"
#include "base/strings.h"
#include "build_info_data.h"
#include "build_settings_data.h"

namespace vorn::version {

const char* const Version = VORN_SETTING_VERSION_TEXT;

// An empty revision adds no settings at all, so the search for "vcs.revision" finds nothing and
// Current falls back to Version.
static std::optional<BuildInformation> compiledBuildInfo() {
  BuildInformation bi;
  std::string rev = VORN_BUILD_REVISION;
  if (!rev.empty()) {
    bi.settings.emplace_back("vcs", "git");
    bi.settings.emplace_back("vcs.revision", rev);
    bi.settings.emplace_back("vcs.modified", VORN_BUILD_MODIFIED);
  }
  bi.toolchain_version = VORN_BUILD_COMPILER;
  bi.main_module_path = VORN_SETTING_MODULE_PATH;
  return bi;
}

std::function<std::optional<BuildInformation>()> readBuildInfo = compiledBuildInfo;

// "0123456789ab" gives "01234567"; eight characters or fewer come back whole.
static std::string shortRevision(const std::string& rev) { return rev.size() > 8 ? rev.substr(0, 8) : rev; }

std::string vcsRevision() {
  // Calling an empty std::function throws, so an unset hook is treated as no build information.
  auto bi = readBuildInfo ? readBuildInfo() : std::nullopt;
  if (!bi) return {};
  for (const auto& [k, v] : bi->settings)
    if (k == "vcs.revision") return shortRevision(base::TrimSpace(v));
  return {};
}

std::string Current() {
  std::string rev = vcsRevision();
  if (!rev.empty()) return rev;
  return base::TrimSpace(Version);
}

Info BuildInfo() {
  Info info;
  info.version = base::TrimSpace(Current());
  info.release = base::TrimSpace(Version);
  if (auto bi = readBuildInfo ? readBuildInfo() : std::nullopt) {
    for (const auto& [k, v] : bi->settings) {
      if (k == "vcs.revision") {
        info.revision = base::TrimSpace(v);
        info.short_sha = shortRevision(info.revision);
      } else if (k == "vcs.modified") {
        info.modified = base::EqualFold(base::TrimSpace(v), "true");
      }
    }
    info.compiler_version = base::TrimSpace(bi->toolchain_version);
    info.module_path = bi->main_module_path;
  }
  return info;
}

Result<std::string> InfoJSON(const Info& info) {
  base::json::OJson j;
  // The version is written even when empty; the other keys appear only when they hold something.
  j["version"] = info.version;
  if (!info.release.empty()) j["release_version"] = info.release;
  if (!info.revision.empty()) j["git_sha"] = info.revision;
  if (!info.short_sha.empty()) j["revision"] = info.short_sha;
  if (info.modified) j["modified"] = true;
  if (!info.compiler_version.empty()) j["compiler_version"] = info.compiler_version;
  if (!info.module_path.empty()) j["module_path"] = info.module_path;
  return base::json::Encode(j, {.html_safe = true});
}

}  // namespace vorn::version
