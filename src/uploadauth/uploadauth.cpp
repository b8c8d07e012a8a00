/*
 * Decides which credentials an upload sends: the bearer counts only when the cloud URL and its
 * token are both non-blank after trimming; otherwise the older stored credentials are tried, and
 * absence of both is an empty result.
 */
#include "uploadauth/uploadauth.h"

#include "auth/login.h"
#include "base/strings.h"
#include "cloud/settings.h"

namespace vorn::uploadauth {

std::optional<KindedCredentials> LoadWithKind() {
  if (auto bearer = auth::CloudAPITokenWithKind()) {
    std::string url = base::TrimSpace(cloud::CloudURL());
    std::string token = base::TrimSpace(bearer->token);
    if (!url.empty() && !token.empty()) return KindedCredentials{{url, token, ""}, bearer->kind};
  }
  if (auto legacy = auth::Load()) return KindedCredentials{*legacy, std::string(auth::kKindLegacy)};
  return std::nullopt;
}

std::optional<auth::Credentials> Load() {
  auto c = LoadWithKind();
  if (!c) return std::nullopt;
  return c->creds;
}

}  // namespace vorn::uploadauth
