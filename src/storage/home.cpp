/*
 * Looks up the user's home directory only when VORN_HOME is unset or empty, so a failure there
 * cannot matter otherwise.
 */
#include "storage/home.h"

#include <cstdlib>

#include "base/files.h"

namespace vorn::storage {

Result<std::string> DefaultDir() {
  if (const char* v = std::getenv("VORN_HOME"); v && *v) return std::string(v);
  auto home = base::files::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home dir", home.error()));
  return *home + "/.vorn";
}

}  // namespace vorn::storage
