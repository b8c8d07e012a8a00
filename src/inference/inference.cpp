/*
 * Resolves one provider and key pair from the stored file or the environment, and publishes it
 * through environment variables. Save and LoadStored share Path and NormalizeProvider, so both the
 * value written and the value read back are one of two canonical provider names. Resolve puts the
 * stored pair ahead of the variables, and ApplyToEnvironment exports what Resolve picked. The
 * process environment is shared state here: ApplyToEnvironment changes the same variables that
 * Resolve reads, so a later Resolve sees its result.
 */
#include "inference/inference.h"

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "storage/home.h"

namespace vorn::inference {

using base::ToLower;
using base::TrimSpace;

namespace {

constexpr const char* kProviderError = "provider must be anthropic or openai";

// An unset variable and one holding only blanks both come back as "", so callers need a single
// empty check.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

}  // namespace

Result<std::string> Path() {
  auto dir = storage::DefaultDir();
  if (!dir) return Fail(dir.error());
  return base::path::Join({*dir, kFileName});
}

Result<std::string> NormalizeProvider(std::string_view provider) {
  std::string p = ToLower(TrimSpace(provider));
  if (p == "anthropic" || p == "claude") return std::string("anthropic");
  if (p == "openai") return std::string("openai");
  return Fail(kProviderError);
}

// An unknown name is shown trimmed but with its case kept: " Foo " gives "Foo", while " CLAUDE "
// gives "Anthropic".
std::string ProviderDisplay(std::string_view provider) {
  auto p = NormalizeProvider(provider);
  if (p && *p == "anthropic") return "Anthropic";
  if (p && *p == "openai") return "OpenAI";
  return TrimSpace(provider);
}

// Provider and key are checked before the directory is made, so a rejected call leaves the disk as
// it was.
Status Save(const Credentials& creds) {
  auto provider = NormalizeProvider(creds.Provider);
  if (!provider) return Fail(provider.error());
  std::string key = TrimSpace(creds.APIKey);
  if (key.empty()) return Fail("api key is required");
  auto path = Path();
  if (!path) return Fail(path.error());
  if (auto st = base::files::MkdirAll(base::path::Dir(*path), 0755); !st)
    return Fail(Wrap("create vorn home dir", st.error()));
  base::json::OJson doc;
  doc["provider"] = *provider;
  doc["api_key"] = key;
  auto text = base::json::EncodeFile(doc);  // two-space indent, trailing newline
  if (!text) return Fail(Wrap(std::string("marshal ") + std::string(kFileName), text.error()));
  if (auto st = base::files::WriteAtomic(*path, *text, 0600); !st)
    return Fail(Wrap(std::string("write ") + std::string(kFileName), st.error()));
  return {};
}

Result<std::optional<Credentials>> LoadStored() {
  auto path = Path();
  if (!path) return Fail(path.error());
  auto data = base::files::ReadRegularIfExists(*path, base::files::RegularFile::Links::kRefuse);
  if (!data) return Fail(Wrap(std::string("read ") + std::string(kFileName), data.error()));
  // The outer Result holds a value here: a missing file is the normal "nothing stored" case, not
  // an error.
  if (!*data) return std::optional<Credentials>();
  auto parseError = [](Error e) {
    return Fail(Wrap(std::string("parse ") + std::string(kFileName), std::move(e)));
  };
  auto doc = base::json::Parse(**data);
  if (!doc) return parseError(doc.error());
  // A JSON null passes this check but leaves both strings empty, so it ends in the provider error
  // below.
  if (!doc->is_object() && !doc->is_null())
    return parseError(
        Err("json: cannot unmarshal " + std::string(doc->type_name()) + " into a credentials object"));
  std::string providerRaw, keyRaw;
  if (doc->is_object()) {
    auto p = base::json::GetString(*doc, "provider");
    if (!p) return parseError(p.error());
    auto k = base::json::GetString(*doc, "api_key");
    if (!k) return parseError(k.error());
    providerRaw = *p;
    keyRaw = *k;
  }
  // The provider is checked before the key, so an empty key beside an unknown provider is an
  // error, not nullopt.
  auto provider = NormalizeProvider(providerRaw);
  if (!provider) return Fail(provider.error());
  std::string key = TrimSpace(keyRaw);
  if (key.empty()) return std::optional<Credentials>();
  return std::optional<Credentials>(Credentials{*provider, key, std::string(kFileName)});
}

std::optional<Credentials> Resolve() {
  // A read or parse error and an empty result both fall through to the variables.
  if (auto stored = LoadStored(); stored && *stored) return **stored;
  if (std::string k = envTrimmed("ANTHROPIC_API_KEY"); !k.empty())
    return Credentials{"anthropic", k, "ANTHROPIC_API_KEY"};
  if (std::string k = envTrimmed("OPENAI_API_KEY"); !k.empty())
    return Credentials{"openai", k, "OPENAI_API_KEY"};
  return std::nullopt;
}

void ApplyToEnvironment() {
  auto creds = Resolve();
  if (!creds) return;
  const bool openai = creds->Provider == "openai";
  const char* name = openai ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY";
  const std::string marker(platform::kExportedKeyVar);
  // The key is ours when the user's environment had none, or when the vorn process that started
  // this one exported it (and said so in the marker).
  const char* had = std::getenv(name);
  const char* marked = std::getenv(marker.c_str());
  // Worked out before setenv below, which would make the variable look present in every case. With
  // no key in the environment and a stored openai key, the marker becomes "OPENAI_API_KEY"; a
  // child vorn then finds the variable set, but the marker names it, so it still counts as ours.
  const bool ours =
      had == nullptr || base::IsBlank(had) || (marked != nullptr && std::string_view(marked) == name);
  (void)::setenv(name, creds->APIKey.c_str(), 1);
  (void)::unsetenv(openai ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY");
  if (ours)
    (void)::setenv(marker.c_str(), name, 1);
  else
    (void)::unsetenv(marker.c_str());
}

}  // namespace vorn::inference
