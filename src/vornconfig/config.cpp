/*
 * Keeps the user's name and email in a JSON file. Load and Save both get the path from
 * DefaultPath, so they meet at the same file. Load treats an absent file as an empty Config, but a
 * failed read, bad JSON or a wrong type as an error with its context wrapped around it. Save
 * builds the whole document from the Config it is given.
 */
#include "vornconfig/config.h"

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "storage/home.h"

namespace vorn::vornconfig {

bool Config::HasIdentity() const { return !base::IsBlank(User.Name) && !base::IsBlank(User.Email); }

Result<std::string> DefaultPath() {
  auto dir = storage::DefaultDir();
  if (!dir) return Fail(dir.error());
  return base::path::Join({*dir, "config.json"});
}

std::string DisplayPath() {
  const char* home = std::getenv("VORN_HOME");
  // A blank VORN_HOME counts as unset. The tilde is literal text, meant for showing and not for
  // opening.
  if (!home || base::IsBlank(home)) return "~/.vorn/config.json";
  return base::path::Join({home, "config.json"});
}

static Result<std::string> readString(const base::json::Json& obj, std::string_view key) {
  return base::json::GetString(obj, key);
}

Result<Config> Load() {
  auto path = DefaultPath();
  if (!path) return Fail(path.error());
  auto data = base::files::ReadFileIfExists(*path);
  if (!data) return Fail(Wrap("read vorn config", data.error()));
  Config cfg;
  // Two layers: the check above caught a failed read, this one an optional left empty because
  // there is no file.
  if (!*data) return cfg;
  auto parsed = base::json::Parse(**data);
  if (!parsed) return Fail(Wrap("parse vorn config", parsed.error()));
  const auto& root = *parsed;
  if (root.is_null()) return cfg;  // a file holding null reads as empty, as a missing key does
  if (!root.is_object()) return Fail(Wrap("parse vorn config", Err("config is not a JSON object")));
  // A missing or null "user" leaves name and email empty, while any other non-object is refused.
  if (auto it = root.find("user"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Wrap("parse vorn config", Err("\"user\" is not an object")));
    auto name = readString(*it, "name");
    if (!name) return Fail(Wrap("parse vorn config", name.error()));
    auto email = readString(*it, "email");
    if (!email) return Fail(Wrap("parse vorn config", email.error()));
    cfg.User.Name = *name;
    cfg.User.Email = *email;
  }
  return cfg;
}

Result<Config> LoadAt(std::string_view) { return Load(); }

Status Save(const Config& cfg) {
  auto path = DefaultPath();
  if (!path) return Fail(path.error());
  // The first save may come before the directory exists, so it is made ahead of the write.
  if (auto st = base::files::MkdirAll(base::path::Dir(*path), 0755); !st)
    return Fail(Wrap("create vorn config dir", st.error()));
  base::json::OJson j;
  j["user"]["name"] = cfg.User.Name;
  j["user"]["email"] = cfg.User.Email;
  auto text = base::json::Encode(j, {.html_safe = true, .indent = 2, .trailing_newline = true});
  if (!text) return Fail(Wrap("marshal vorn config", text.error()));
  if (auto st = base::files::WriteAtomic(*path, *text, 0644); !st)
    return Fail(Wrap("write vorn config", st.error()));
  return {};
}

Status SaveAt(std::string_view, const Config& cfg) { return Save(cfg); }

}  // namespace vorn::vornconfig
