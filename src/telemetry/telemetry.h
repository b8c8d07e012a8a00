#pragma once
// Product analytics: one synchronous POST per event to the capture API, failures dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace vorn::telemetry {

// What a caller's context says about this run. `review` and `version` run without state
// writes: no install sentinel and no machine id file is created for them.
struct Context {
  bool no_state_writes = false;
};
Context WithoutStateWrites(Context ctx = {});
bool stateWritesAllowed(const Context& ctx);

// An event's properties: a JSON object (keys sorted when sent).
using Properties = base::json::Json;

struct CaptureCoverageProps {
  std::string Repo;
  std::string RefRange;
  double HunkCoverage = 0;
  int64_t Tier1 = 0;
  int64_t Tier2 = 0;
  std::vector<std::string> Tools;
};

struct MatchRateProps {
  std::string Repo;
  std::string RefRange;
  double AgentPrecision = 0;
  int64_t EligibleHunks = 0;
  int64_t EligibleEvents = 0;
  std::vector<std::string> Tools;
};

struct SessionUploadedProps {
  std::string SessionID;
  std::string Tool;
  int64_t Bytes = 0;
  std::string OrgID;
  std::string Repo;
  std::string RefRange;
};

struct SchemaDriftProps {
  std::string Tool;
  std::vector<std::string> Paths;
  int64_t Count = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual void EmitCaptureCoverage(const Context& ctx, const CaptureCoverageProps& p) = 0;
  virtual void EmitEvent(const Context& ctx, std::string_view name, const Properties& properties) = 0;
  virtual void EmitMatchRate(const Context& ctx, const MatchRateProps& p) = 0;
  virtual void EmitSchemaDrift(const Context& ctx, const SchemaDriftProps& p) = 0;
  virtual void EmitSessionUploaded(const Context& ctx, const SessionUploadedProps& p) = 0;
};

class NopClient final : public Client {
 public:
  void EmitCaptureCoverage(const Context&, const CaptureCoverageProps&) override {}
  void EmitEvent(const Context&, std::string_view, const Properties&) override {}
  void EmitMatchRate(const Context&, const MatchRateProps&) override {}
  void EmitSchemaDrift(const Context&, const SchemaDriftProps&) override {}
  void EmitSessionUploaded(const Context&, const SessionUploadedProps&) override {}
};

class ClientImpl final : public Client {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5000};

  // host without trailing "/"; the time-out is a seam for tests.
  ClientImpl(std::string apiKey, std::string host, std::chrono::milliseconds timeout = kTimeout);

  void EmitCaptureCoverage(const Context& ctx, const CaptureCoverageProps& p) override;
  void EmitEvent(const Context& ctx, std::string_view name, const Properties& properties) override;
  void EmitMatchRate(const Context& ctx, const MatchRateProps& p) override;
  void EmitSchemaDrift(const Context& ctx, const SchemaDriftProps& p) override;
  void EmitSessionUploaded(const Context& ctx, const SessionUploadedProps& p) override;

 private:
  void capture(const Context& ctx, std::string_view event, const Properties& properties);

  std::string apiKey_;
  std::string host_;
  base::http::Client http_;
};

// NopClient when no analytics key resolves.
std::unique_ptr<Client> NewFromEnv();
// The analytics key resolves (VORN_POSTHOG_KEY, else the build-time key).
bool Configured();
std::string postHogKey();
std::string postHogHost();

// Free-form events of the commands; nothing happens without a key.
void EmitProductEvent(const Context& ctx, std::string_view name, const Properties& properties);
// One "cli.install" per entrypoint and version on this home directory. Called by the pre-run
// hook; skipped under WithoutStateWrites. Blocks for at most the client's time-out.
void EmitInstallOnce(const Context& ctx);

// The final properties of an event: version, entrypoint, the sender's, then the identity.
Properties ProductProperties(const Context& ctx, const Properties& properties);
// "mcp" (VORN_MCP), "menubar" (VORN_MENUBAR) or "cli".
std::string Entrypoint();
Result<std::string> installSentinelPath(std::string_view source);

// The build target, as the install event reports it.
std::string TargetOS();
std::string TargetArch();

}  // namespace vorn::telemetry
