#pragma once
// The `auth` command group: sign in, sign out, show the stored identity, print the bearer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"
#include "cloud/credentials.h"

namespace vorn::cli {

std::unique_ptr<Command> newAuthCommand(const Context& ctx);
std::unique_ptr<Command> newAuthLoginCommand(const Context& ctx);
std::unique_ptr<Command> newAuthLogoutCommand(const Context& ctx);
std::unique_ptr<Command> newAuthStatusCommand(const Context& ctx);
std::unique_ptr<Command> newAuthTokenCommand(const Context& ctx);

struct authStatusJSON {
  bool LoggedIn = false;
  std::string Login;
  std::string AvatarURL;
  std::string MachineName;
  std::string AuthKind;
  std::optional<bool> AuthValid;
  std::string AuthError;
  std::optional<bool> APIValid;
  std::string APIError;
  std::string ConvexSiteURL;
  std::string CloudURL;
};

Result<authStatusJSON> buildAuthStatusJSON(const Context& ctx);
authStatusJSON verifyAuthStatus(const Context& ctx, const std::optional<cloud::CloudCredentials>& creds,
                                authStatusJSON status);
// "vorn-cli", "github" or "none"; the credential store is not consulted.
std::string authKindForCredentials(const std::optional<cloud::CloudCredentials>& creds);
void printEffectiveCloudURLs(Command& cmd);
std::string formatDuration(std::chrono::nanoseconds d);
Result<std::string> encodeAuthStatusJSON(const authStatusJSON& status);

// The root screen's sign-in source: the stored login when a token is stored with it.
void installRootSignInSource();

}  // namespace vorn::cli
