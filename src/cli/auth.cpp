#include "cli/auth.h"

#include <ostream>

#include "auth/login.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "buildconfig/config.h"
#include "cli/style.h"
#include "cloud/settings.h"
#include "telemetry/telemetry.h"
#include "termstyle/show_controls.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

namespace ts = vorn::termstyle;
using base::IsBlank;
using base::TrimSpace;
using base::json::OJson;

namespace {

constexpr std::chrono::seconds kCheckDeadline{5};

// A client whose time-out is what is left of the checks' shared deadline.
Result<base::http::Client> ClientUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail("context deadline exceeded");
  return base::http::Client(
      base::http::ClientOptions{.timeout = std::min<std::chrono::milliseconds>(left, kCheckDeadline)});
}

std::string StatusLine(const std::optional<bool>& valid, const std::string& error) {
  if (valid && *valid) return ts::Success("ok");
  // The reason may be a peer's words.
  if (valid || !error.empty()) return ts::Danger("warn") + ": " + ts::ShowControls(error);
  return {};
}

Status printJSON(Command& cmd, const OJson& doc) {
  auto text = base::json::Encode(doc, {.html_safe = true, .indent = 2, .trailing_newline = true});
  if (!text) return Fail(text.error());
  cmd.OutOrStdout() << *text;
  return {};
}

}  // namespace

std::string authKindForCredentials(const std::optional<cloud::CloudCredentials>& creds) {
  if (!creds) return "none";
  if (!IsBlank(creds->CLISessionToken)) return std::string(auth::kKindVornCLI);
  if (!IsBlank(creds->GitHubAccessToken)) return std::string(auth::kKindGitHub);
  return "none";
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(60)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  auto h = duration_cast<hours>(d).count();
  if (h >= 24) return std::to_string(h / 24) + "d";
  return std::to_string(h) + "h";
}

void printEffectiveCloudURLs(Command& cmd) {
  std::string url = cloud::CloudURL();
  if (!url.empty()) cmd.OutOrStdout() << ts::LabelValue("Cloud URL", url) << "\n";
}

Result<std::string> encodeAuthStatusJSON(const authStatusJSON& s) {
  OJson j = OJson::object();
  j["loggedIn"] = s.LoggedIn;
  if (!s.Login.empty()) j["login"] = s.Login;
  if (!s.AvatarURL.empty()) j["avatarURL"] = s.AvatarURL;
  if (!s.MachineName.empty()) j["machineName"] = s.MachineName;
  j["authKind"] = s.AuthKind;
  if (s.AuthValid) j["authValid"] = *s.AuthValid;
  if (!s.AuthError.empty()) j["authError"] = s.AuthError;
  if (s.APIValid) j["apiValid"] = *s.APIValid;
  if (!s.APIError.empty()) j["apiError"] = s.APIError;
  if (!s.ConvexSiteURL.empty()) j["convexSiteURL"] = s.ConvexSiteURL;
  if (!s.CloudURL.empty()) j["cloudURL"] = s.CloudURL;
  return base::json::Encode(j, {.html_safe = true, .indent = 2, .trailing_newline = true});
}

authStatusJSON verifyAuthStatus(const Context& ctx, const std::optional<cloud::CloudCredentials>& creds,
                                authStatusJSON status) {
  if (!creds) return status;
  const auto deadline = std::chrono::steady_clock::now() + kCheckDeadline;
  const std::string suffix = "; run `vorn auth logout` then `vorn auth login`";

  if (!IsBlank(creds->CLISessionToken)) {
    auto bearer = auth::CloudAPITokenWithKind();
    if (!bearer) {
      status.APIError = bearer.error().text();
    } else {
      auto client = ClientUntil(deadline);
      Result<auth::CloudAPISessionValidation> check =
          client ? auth::ValidateCloudAPISession(ctx.stop, &*client, bearer->token)
                 : Result<auth::CloudAPISessionValidation>(std::unexpected(client.error()));
      if (!check) {
        status.APIError = "could not verify VORN API session: " + check.error().text();
      } else {
        status.APIValid = check->Valid;
        if (!check->Valid) {
          std::string reason = TrimSpace(check->Error);
          status.APIError = (reason.empty() ? "VORN API rejected stored session" : reason) + suffix;
        } else if (!IsBlank(check->Login)) {
          status.Login = check->Login;
        }
      }
    }
  }

  if (!IsBlank(creds->GitHubAccessToken)) {
    // The lookup may refresh or move the token; it is not bound by the deadline.
    auto token = auth::GitHubAccessToken();
    if (!token) {
      status.AuthValid = false;
      status.AuthError = token.error().text();
    } else {
      auto client = ClientUntil(deadline);
      Result<auth::GitHubTokenValidation> check =
          client ? auth::ValidateGitHubAccessToken(ctx.stop, &*client, *token)
                 : Result<auth::GitHubTokenValidation>(std::unexpected(client.error()));
      if (!check) {
        status.AuthError = "could not verify GitHub token: " + check.error().text();
      } else {
        status.AuthValid = check->Valid;
        if (check->Valid && !IsBlank(check->Login)) {
          status.Login = check->Login;
        } else if (!check->Valid) {
          std::string reason = TrimSpace(check->Error);
          status.AuthError = (reason.empty() ? "GitHub rejected stored token" : reason) + suffix;
        }
      }
    }
  }
  return status;
}

Result<authStatusJSON> buildAuthStatusJSON(const Context& ctx) {
  authStatusJSON status;
  status.ConvexSiteURL = buildconfig::ConvexSiteURLFromEnv();
  status.CloudURL = cloud::CloudURL();
  auto creds = cloud::LoadCloudCredentials();
  if (!creds) return Fail(creds.error());
  status.AuthKind = authKindForCredentials(*creds);
  if (status.AuthKind == "none") return status;
  status.LoggedIn = true;
  status.Login = (*creds)->Login;
  status.AvatarURL = (*creds)->AvatarURL;
  status.MachineName = (*creds)->MachineName;
  return verifyAuthStatus(ctx, *creds, std::move(status));
}

std::unique_ptr<Command> newAuthLoginCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "login";
  cmd->short_desc = "Log into vorn cloud";
  cmd->Flags().String("name", "", "Machine name shown in the vorn console");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    std::string name = c.Flags().GetString("name").value_or("");
    auth::LoginOptions opts;
    opts.MachineName = name;
    opts.Out = &c.OutOrStdout();
    auto creds = auth::Login(ctx.stop, opts);
    if (!creds) return Fail(creds.error());
    telemetry::Properties props = telemetry::Properties::object();
    props["status"] = "success";
    props["auth_kind"] = "cloud";
    props["machine_name_set"] = !IsBlank(name);
    telemetry::EmitProductEvent(telemetry::Context{}, "cli.auth.login", props);
    c.OutOrStdout() << ts::LabelValue("Logged in", ts::ShowControls(creds->Login)) << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newAuthLogoutCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "logout";
  cmd->short_desc = "Logout of vorn cloud";
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    telemetry::Properties props = telemetry::Properties::object();
    props["status"] = "success";
    props["auth_kind"] = "cloud";
    if (auto creds = cloud::LoadCloudCredentials(); creds && *creds) {
      const auto& cc = **creds;
      if (std::string id = TrimSpace(cc.UserID); !id.empty()) {
        props["user_id"] = id;
        props["distinct_id"] = id;
      }
      if (std::string login = TrimSpace(cc.Login); !login.empty()) props["login"] = login;
      if (std::string machine = TrimSpace(cc.MachineID); !machine.empty()) {
        props["machine_id"] = machine;
        if (!props.contains("distinct_id")) props["distinct_id"] = machine;
      }
    }
    if (auto st = auth::Logout(ctx.stop, {}, nullptr); !st) return st;
    telemetry::EmitProductEvent(telemetry::Context{}, "cli.auth.logout", props);
    c.OutOrStdout() << ts::Success("Logged out") << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newAuthStatusCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "status";
  cmd->short_desc = "Show vorn cloud login status";
  cmd->Flags().Bool("json", false, "print machine-readable JSON");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    std::ostream& out = c.OutOrStdout();
    if (c.Flags().GetBool("json").value_or(false)) {
      auto status = buildAuthStatusJSON(ctx);
      if (!status) return Fail(status.error());
      auto text = encodeAuthStatusJSON(*status);
      if (!text) return Fail(text.error());
      out << *text;
      return {};
    }
    auto creds = cloud::LoadCloudCredentials();
    if (!creds) return Fail(creds.error());
    authStatusJSON status;
    status.AuthKind = authKindForCredentials(*creds);
    if (status.AuthKind == "none") {
      out << ts::Muted("Not logged in.") << "\n";
      printEffectiveCloudURLs(c);
      return {};
    }
    const cloud::CloudCredentials& cc = **creds;
    status = verifyAuthStatus(ctx, *creds, std::move(status));
    out << ts::Section("Cloud auth") << "\n";
    out << ts::LabelValue("Auth", status.AuthKind) << "\n";
    if (!IsBlank(cc.Login)) out << ts::LabelValue("Login", ts::ShowControls(cc.Login)) << "\n";
    if (std::string api = StatusLine(status.APIValid, status.APIError); !api.empty())
      out << ts::LabelValue("VORN API", api) << "\n";
    if (std::string gh = StatusLine(status.AuthValid, status.AuthError); !gh.empty())
      out << ts::LabelValue("GitHub token", gh) << "\n";
    out << ts::LabelValue("Machine", cc.MachineName) << "\n";
    out << ts::LabelValue("Machine ID", cc.MachineID) << "\n";
    printEffectiveCloudURLs(c);
    int64_t obtained = cc.ObtainedAt.value_or(0);
    out << ts::LabelValue("Session age",
                          formatDuration(std::chrono::nanoseconds(base::timeutil::NowNanos() - obtained)))
        << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newAuthTokenCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "token";
  cmd->short_desc = "Print the resolved vorn cloud bearer token";
  cmd->hidden = true;
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    auto bearer = auth::CloudAPITokenWithKind();
    if (!bearer) return Fail(bearer.error());
    OJson j = OJson::object();
    j["token"] = bearer->token;
    j["authKind"] = bearer->kind;
    if (std::string url = cloud::CloudURL(); !url.empty()) j["cloudURL"] = url;
    return printJSON(c, j);
  };
  return cmd;
}

std::unique_ptr<Command> newAuthCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "auth";
  cmd->short_desc = "Authenticate with vorn cloud";
  cmd->AddCommand(newAuthLoginCommand(ctx));
  cmd->AddCommand(newAuthLogoutCommand(ctx));
  cmd->AddCommand(newAuthStatusCommand(ctx));
  cmd->AddCommand(newAuthTokenCommand(ctx));
  return cmd;
}

void installRootSignInSource() {
  rootSignInSource = []() -> std::optional<RootSignIn> {
    auto creds = cloud::LoadCloudCredentials();
    if (!creds || !*creds) return std::nullopt;
    if (authKindForCredentials(*creds) == "none") return std::nullopt;
    std::string login = TrimSpace((**creds).Login);
    if (login.empty()) return std::nullopt;
    return RootSignIn{login};
  };
}

}  // namespace vorn::cli
