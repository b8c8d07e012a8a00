/*
 * Builds the path of Cursor's state database from the XDG configuration directory or, failing
 * that, from ".config" under a home directory, without touching the disk.
 */
#include "ingest/cursor/cursor.h"

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/strings.h"

namespace vorn::ingest::cursor {
namespace {

// Set but empty counts as unset, so the path does not start at an empty directory.
std::optional<std::string> xdgConfigHome() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v && *v) return std::string(v);
  return std::nullopt;
}

std::string inConfigDir(std::string_view config) {
  return base::path::Join({config, "Cursor", "User", "globalStorage", "state.vscdb"});
}

}  // namespace

std::string VSCDBPath(std::string_view home) {
  // Checked first, so a blank home gives "" even when XDG_CONFIG_HOME is set.
  if (base::IsBlank(home)) return {};
  return inConfigDir(xdgConfigHome().value_or(base::path::Join({home, ".config"})));
}

Result<std::string> DefaultVSCDBPath() {
  if (auto xdg = xdgConfigHome()) return inConfigDir(*xdg);
  auto home = base::files::UserHomeDir();
  if (!home) return Fail(home.error());
  return inConfigDir(base::path::Join({*home, ".config"}));
}

}  // namespace vorn::ingest::cursor
