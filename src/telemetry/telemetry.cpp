/*
 * Builds analytics events and posts them one at a time as JSON. The typed Emit methods turn their
 * structs into property objects and hand them to capture, which adds version, entrypoint and
 * identity through ProductProperties before sending. NewFromEnv picks a sending client or a
 * do-nothing one by whether a key resolves. EmitInstallOnce goes through the same path, but checks
 * a marker file first and writes it afterwards, so the order of those steps matters.
 */
#include "telemetry/telemetry.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "buildconfig/config.h"
#include "cloud/credentials.h"
#include "storage/home.h"
#include "version/version.h"

namespace vorn::telemetry {

using base::json::Json;

Context WithoutStateWrites(Context ctx) {
  ctx.no_state_writes = true;
  return ctx;
}

bool stateWritesAllowed(const Context& ctx) { return !ctx.no_state_writes; }

std::string TargetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string TargetArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

namespace {

// Unset and blank variables both come back empty, so callers need only one test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

Json stringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

std::string postHogKey() { return base::TrimSpace(buildconfig::PostHogKeyFromEnvOrEmbedded()); }
std::string postHogHost() { return base::TrimSpace(buildconfig::PostHogHostFromEnvOrEmbedded()); }
bool Configured() { return !postHogKey().empty(); }

// Any non-blank value counts, even "0", and VORN_MCP wins when both variables are set.
std::string Entrypoint() {
  if (!envTrimmed("VORN_MCP").empty()) return "mcp";
  if (!envTrimmed("VORN_MENUBAR").empty()) return "menubar";
  return "cli";
}

ClientImpl::ClientImpl(std::string apiKey, std::string host, std::chrono::milliseconds timeout)
    : apiKey_(std::move(apiKey)),
      host_(base::TrimRight(host, "/")),
      http_(base::http::ClientOptions{.timeout = timeout}) {}

std::unique_ptr<Client> NewFromEnv() {
  std::string key = postHogKey();
  if (key.empty()) return std::make_unique<NopClient>();
  // The built-in host is the build-time setting, already folded into postHogHost; a build
  // without one has nowhere to send and drops the events.
  return std::make_unique<ClientImpl>(std::move(key), postHogHost());
}

void ClientImpl::capture(const Context& ctx, std::string_view event, const Properties& properties) {
  Json body = Json::object();
  body["api_key"] = apiKey_;
  body["event"] = std::string(event);
  body["properties"] = ProductProperties(ctx, properties);
  auto text = base::json::Encode(body);
  // Properties that cannot be encoded drop the event without telling the caller.
  if (!text) return;
  if (host_.empty()) return;
  base::http::Request req;
  req.method = "POST";
  req.url = host_ + "/capture/";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*text);
  req.max_response_bytes = 0;  // the reply is not looked at
  (void)http_.Do(req);         // analytics is best effort: an event lost on the way is not sent again
}

void ClientImpl::EmitEvent(const Context& ctx, std::string_view name, const Properties& properties) {
  capture(ctx, name, properties);
}

void ClientImpl::EmitCaptureCoverage(const Context& ctx, const CaptureCoverageProps& p) {
  Json props = {{"repo", p.Repo},   {"ref_range", p.RefRange}, {"hunk_coverage", p.HunkCoverage},
                {"tier1", p.Tier1}, {"tier2", p.Tier2},        {"tools", stringList(p.Tools)}};
  capture(ctx, "capture.coverage", props);
}

void ClientImpl::EmitMatchRate(const Context& ctx, const MatchRateProps& p) {
  Json props = {{"repo", p.Repo},
                {"ref_range", p.RefRange},
                {"agent_precision", p.AgentPrecision},
                {"eligible_hunks", p.EligibleHunks},
                {"eligible_events", p.EligibleEvents},
                {"tools", stringList(p.Tools)}};
  capture(ctx, "match.rate", props);
}

void ClientImpl::EmitSessionUploaded(const Context& ctx, const SessionUploadedProps& p) {
  Json props = {{"session_id", p.SessionID},
                {"tool", p.Tool},
                {"bytes", p.Bytes},
                {"repo", p.Repo},
                {"ref_range", p.RefRange}};
  // The key is left out rather than sent empty when there is no organisation.
  if (!p.OrgID.empty()) props["org_id"] = p.OrgID;
  capture(ctx, "session.uploaded", props);
}

void ClientImpl::EmitSchemaDrift(const Context& ctx, const SchemaDriftProps& p) {
  if (p.Count == 0) return;
  Json props = {{"tool", p.Tool}, {"paths", stringList(p.Paths)}, {"count", p.Count}};
  capture(ctx, "capture.schema_drift", props);
}

// Later writes win: the sender's properties may replace version and entrypoint, and the stored
// identity then replaces user_id, login and machine_id. Only distinct_id is kept if the sender
// gave one.
Properties ProductProperties(const Context& ctx, const Properties& properties) {
  Json out = Json::object();
  out["vorn_version"] = version::Current();
  out["entrypoint"] = Entrypoint();
  // Anything but an object, such as a JSON null, adds no properties.
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) out[it.key()] = it.value();
  }
  // The first id offered stays, so the order of the calls is the order of preference: sender,
  // user, machine, "anonymous".
  auto setDistinct = [&](const std::string& id) {
    if (!out.contains("distinct_id")) out["distinct_id"] = id;
  };

  auto creds = cloud::LoadCloudCredentials();
  // Two checks: the load may fail, or succeed with nothing stored. Both cases go on to the machine
  // id below.
  if (creds && *creds) {
    const cloud::CloudCredentials& c = **creds;
    if (std::string user = base::TrimSpace(c.UserID); !user.empty()) {
      out["user_id"] = user;
      setDistinct(user);
    }
    if (std::string login = base::TrimSpace(c.Login); !login.empty()) out["login"] = login;
    if (std::string machine = base::TrimSpace(c.MachineID); !machine.empty()) {
      out["machine_id"] = machine;
      setDistinct(machine);
    }
  } else if (!out.contains("distinct_id")) {
    // A run without state writes may only look up an id that exists already. This branch is
    // skipped when the sender set distinct_id, so such an event gets no machine_id from here.
    auto machine = stateWritesAllowed(ctx) ? cloud::DefaultMachineID() : cloud::ExistingMachineID();
    if (machine) {
      if (std::string id = base::TrimSpace(*machine); !id.empty()) {
        out["machine_id"] = id;
        out["distinct_id"] = id;
      }
    }
  }
  // Reached without an id when, for example, the credentials hold neither a user nor a machine.
  setDistinct("anonymous");
  return out;
}

void EmitProductEvent(const Context& ctx, std::string_view name, const Properties& properties) {
  if (!Configured()) return;
  NewFromEnv()->EmitEvent(ctx, name, properties);
}

Result<std::string> installSentinelPath(std::string_view source) {
  auto dir = storage::DefaultDir();
  if (!dir) return Fail(dir.error());
  std::string name = std::string(source) + "-" + version::Current();
  // Keeps the name a single path component: source "cli" with version "1.2/rc 1" gives
  // "install-cli-1.2_rc_1".
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  }
  return base::path::Join({*dir, "telemetry", "install-" + name});
}

void EmitInstallOnce(const Context& ctx) {
  if (!Configured()) return;
  // Without the marker the event would go out again on every run, so it is not sent at all.
  if (!stateWritesAllowed(ctx)) return;
  std::string source = Entrypoint();
  auto path = installSentinelPath(source);
  // An unknown path also stops here, since the sending could not be recorded.
  if (!path || base::files::Exists(*path)) return;
  EmitProductEvent(ctx, "cli.install", Json{{"source", source}, {"os", TargetOS()}, {"arch", TargetArch()}});
  // Written whether or not the event arrived: the install event is never retried.
  if (!base::files::MkdirAll(base::path::Dir(*path), 0700)) return;
  (void)base::files::WriteAtomic(*path, "1\n", 0600);  // unwritten, the next run sends the event again
}

}  // namespace vorn::telemetry
