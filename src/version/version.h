#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::version {

// The build-time version text (used when the build carries no revision).
extern const char* const Version;

struct BuildInformation {
  std::vector<std::pair<std::string, std::string>> settings;  // "vcs.revision", "vcs.modified", ...
  std::string toolchain_version;
  std::string main_module_path;
};
// Replaceable for tests; returns nullopt when no build information is available.
extern std::function<std::optional<BuildInformation>()> readBuildInfo;

struct Info {
  std::string version;
  std::string release;
  std::string revision;
  std::string short_sha;
  bool modified = false;
  std::string compiler_version;
  std::string module_path;
};

std::string Current();
std::string vcsRevision();
Info BuildInfo();
// "version", "release_version", "git_sha", "revision", "modified", "compiler_version", "module_path"
// One line of compact JSON, "<", ">" and "&" escaped HTML-safe.
Result<std::string> InfoJSON(const Info& info);

}  // namespace vorn::version
