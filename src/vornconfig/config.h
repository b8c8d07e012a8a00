#pragma once
// The per-user settings file config.json in the home directory: the user's identity.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::vornconfig {

struct User {
  std::string Name;   // "name"
  std::string Email;  // "email"
};

struct Config {
  vorn::vornconfig::User User;  // "user"

  // Name and email both non-blank.
  bool HasIdentity() const;
};

Result<std::string> DefaultPath();
// The path as shown to users.
std::string DisplayPath();
// A missing file gives an empty Config.
Result<Config> Load();
// The file is per user: root does not change it.
Result<Config> LoadAt(std::string_view root);
Status Save(const Config& cfg);
Status SaveAt(std::string_view root, const Config& cfg);

}  // namespace vorn::vornconfig
