// Writes the hook scripts vorn generates from its templates into <dir>/repo and <dir>/global,
// for the golden paths, and removes a file there that no script has any more. `make golden`
// writes them over tests/hooks/golden; the shell checks of `make test` read the build's copy.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hooks/golden_paths.h"
#include "hooks/hooks.h"

namespace fs = std::filesystem;
using namespace vorn::hooks;

namespace {

bool writeSet(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& scripts) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "write_hook_scripts: " << dir.string() << ": " << ec.message() << "\n";
    return false;
  }
  std::set<std::string> names;
  for (const auto& [name, content] : scripts) {
    names.insert(name);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      std::cerr << "write_hook_scripts: cannot write " << (dir / name).string() << "\n";
      return false;
    }
  }
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && !names.count(entry.path().filename().string()))
      fs::remove(entry.path(), ec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_hook_scripts <dir>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<std::pair<std::string, std::string>> global;
  for (const auto& spec : globalHookSpecs())
    global.emplace_back(spec.name, globalHookScript(spec, golden::kVORN, golden::kHooksDir));
  const bool ok = writeSet(dir / "repo", repoHookScripts(golden::kVORN)) && writeSet(dir / "global", global);
  return ok ? 0 : 1;
}
