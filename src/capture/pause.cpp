#include "capture/pause.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace vorn::capture {

bool IsPaused(const std::string& homeDir) {
  const char* env = std::getenv("VORN_CAPTURE_PAUSED");
  std::string v = base::TrimSpace(base::ToLower(env ? env : ""));
  if (v == "1" || v == "true" || v == "yes") return true;
  std::string home = homeDir;
  if (base::IsBlank(home)) {
    auto h = base::files::UserHomeDir();
    if (!h || h->empty()) return false;
    home = *h;
  }
  const char* vh = std::getenv("VORN_HOME");
  std::string dir = base::TrimSpace(vh ? vh : "");
  if (dir.empty()) dir = base::path::Join({home, ".vorn"});
  for (const char* marker : {"pause-capture", "capture-paused"}) {
    struct stat st;
    if (stat((dir + "/" + marker).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace vorn::capture
