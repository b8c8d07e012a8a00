#pragma once
// The credentials of the capture upload: the cloud URL with the cloud bearer, else the older
// upload credentials.
#include <optional>
#include <string>

#include "auth/upload.h"

namespace vorn::uploadauth {

struct KindedCredentials {
  auth::Credentials creds;
  std::string kind;  // "vorn-cli", "github" or "legacy"
};

// nullopt when neither resolves. A failing bearer choice (an expired session, say) is dropped
// here in favour of the older credentials.
std::optional<KindedCredentials> LoadWithKind();
std::optional<auth::Credentials> Load();

}  // namespace vorn::uploadauth
