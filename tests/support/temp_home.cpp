#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/run_vorn.h"

extern char** environ;

namespace vorn::test {
namespace fs = std::filesystem;

namespace {

std::string MakeDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "create " << path << ": " << ec.message();
  return path;
}

}  // namespace

const std::vector<std::string>& TempHome::ClearedVars() {
  static const std::vector<std::string> vars = {
      // credentials and service endpoints
      "VORN_*",
      "AWS_*",
      "OPENAI_*",
      "ANTHROPIC_*",
      "GH_TOKEN",
      "GITHUB_TOKEN",
      "GITHUB_CLIENT_ID",
      "TURBOPUFFER_API_KEY",
      "CONVEX_SITE_URL",
      // agents' own folders, so nothing reaches the real ~/.claude or ~/.codex
      "CODEX_HOME",
      "CLAUDE_CONFIG_DIR",
      // the user's colour and terminal settings: output is plain unless a test asks for more
      "NO_COLOR",
      "CLICOLOR",
      "CLICOLOR_FORCE",
      "COLORTERM",
      "TERM",
      "COLUMNS",
      // the desktop session's keyring
      "DBUS_SESSION_BUS_ADDRESS",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      // anything that would point git at another repository or configuration
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_COMMON_DIR",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_NAMESPACE",
      "GIT_PREFIX",
      "GIT_CONFIG",
      "GIT_CONFIG_SYSTEM",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_CEILING_DIRECTORIES",
      "GIT_TRACE",
      "GIT_EDITOR",
      "GIT_SEQUENCE_EDITOR",
  };
  return vars;
}

TempHome::TempHome() {
  char tmpl[] = "/tmp/vorn-test-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  std::error_code ec;
  root_ = fs::canonical(tmpl, ec).string();
  if (ec) root_ = tmpl;
  home_ = MakeDir(root_ + "/home");
  vorn_home_ = MakeDir(home_ + "/.vorn");
  tmp_ = MakeDir(root_ + "/tmp");
  MakeDir(home_ + "/.config");
  MakeDir(root_ + "/run");
  fs::permissions(root_ + "/run", fs::perms::owner_all, ec);
  git_config_ = root_ + "/gitconfig";
  std::ofstream(git_config_).flush();

  // Clear first: the prefixes would otherwise sweep VORN_HOME away again.
  std::vector<std::string> doomed;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    for (const auto& pattern : ClearedVars()) {
      bool match =
          pattern.back() == '*' ? key.starts_with(pattern.substr(0, pattern.size() - 1)) : key == pattern;
      if (match) {
        doomed.push_back(key);
        break;
      }
    }
  }
  for (const auto& key : doomed) Unset(key);

  Set("HOME", home_);
  Set("VORN_HOME", vorn_home_);
  Set("TMPDIR", tmp_);
  Set("XDG_CONFIG_HOME", home_ + "/.config");
  Set("XDG_DATA_HOME", home_ + "/.local/share");
  Set("XDG_CACHE_HOME", home_ + "/.cache");
  Set("XDG_STATE_HOME", home_ + "/.local/state");
  Set("XDG_RUNTIME_DIR", root_ + "/run");
  Set("GIT_CONFIG_GLOBAL", git_config_);
  Set("GIT_CONFIG_NOSYSTEM", "1");
  Set("GIT_TERMINAL_PROMPT", "0");
  Set("GIT_AUTHOR_NAME", "Vorn Test");
  Set("GIT_AUTHOR_EMAIL", "test@example.com");
  Set("GIT_COMMITTER_NAME", "Vorn Test");
  Set("GIT_COMMITTER_EMAIL", "test@example.com");
  // A test that leaves a commit unrecorded asks the doctor at once: no commit counts as one
  // still being recorded for its age (a test of that grace unsets this).
  Set("VORN_DOCTOR_RECORDING_GRACE_MS", "0");
  // Scripts never embed a path under a shared temp folder and fall back to `vorn` on the search
  // path; the build may live in one (a CI clone under /tmp), so that `vorn` is the built one.
  {
    const char* path = std::getenv("PATH");
    Set("PATH",
        fs::path(VornBinary()).parent_path().string() + (path && *path ? std::string(":") + path : ""));
  }

  // Commands auto-initialise the repository of their working directory: never the checkout.
  old_cwd_ = fs::current_path(ec).string();
  if (ec) old_cwd_.clear();
  fs::current_path(root_, ec);
}

TempHome::~TempHome() {
  if (!old_cwd_.empty()) {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
  }
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  if (!root_.empty()) {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignore;
      if (it->is_directory(ignore) && !it->is_symlink(ignore))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignore);
    }
    fs::remove_all(root_, ec);
  }
}

void TempHome::Remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* v = ::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void TempHome::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  std::erase_if(set_, [&](const auto& kv) { return kv.first == name; });
  set_.emplace_back(name, value);
}

void TempHome::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
  std::erase_if(set_, [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::pair<std::string, std::string>> TempHome::Env() const { return set_; }

}  // namespace vorn::test
