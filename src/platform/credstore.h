#pragma once
// The OS credential store: secrets kept by (service, account). On Linux the Secret Service
// (libsecret, loaded on first use) when one answers, else a 0600 JSON file in the per-user home
// directory. VORN_CREDENTIAL_STORE = "secret-service" | "file" forces one.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::platform {

// Error kind of a lookup that found no item; every other failure has another kind.

bool IsCredentialNotFound(const Error& err);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of (service, account); an error of kind ErrorKind::kCredentialNotFound when there is none.
  virtual Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Status Set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  virtual std::string Name() const = 0;  // "secret-service" or "file"
};

// `credential-store.json` at path: {"<service>": {"<account>": "<secret>"}}, written atomically,
// 0600; every change is made under an exclusive lock on "<path>.lock".
std::unique_ptr<CredentialStore> NewFileCredentialStore(std::string path);
// Reads `chosen` and, when it has no item, `other` (whose own failures are not reported);
// writes go to `chosen` only.
std::unique_ptr<CredentialStore> NewFallbackCredentialStore(std::unique_ptr<CredentialStore> chosen,
                                                            std::unique_ptr<CredentialStore> other);
// The Secret Service through libsecret. Fails per call when libsecret cannot be loaded.
std::unique_ptr<CredentialStore> NewSecretServiceCredentialStore();

// The file store's path: $VORN_HOME (as given) or ~/.vorn, then "credential-store.json".
Result<std::string> FileCredentialStorePath();

// True when a D-Bus session bus address is set, the Secret Service already owns its name on
// that bus (it is never started for us) and its default collection is unlocked, so using it
// cannot bring up an unlock prompt.
bool SecretServiceAnswers();

// The store in effect: forced by VORN_CREDENTIAL_STORE, else chosen with SecretServiceAnswers;
// a chosen Secret Service falls back to the file for items it lacks (a forced store never
// does). Chosen on every call, so a change of the environment is seen.
Result<std::unique_ptr<CredentialStore>> OpenCredentialStore();

// Convenience over OpenCredentialStore.
Result<std::string> GetCredential(const std::string& service, const std::string& account);
Status SetCredential(const std::string& service, const std::string& account, const std::string& secret);

// Tests: every call above uses this store while set (nullptr restores the normal choice).
void SetCredentialStoreForTesting(CredentialStore* store);

}  // namespace vorn::platform
