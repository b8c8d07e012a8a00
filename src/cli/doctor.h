#pragma once
// `vorn doctor` and its status document: the capture health record, Cursor's database, the
// MCP transport, a per-agent ledger, small statistics and a one-line diagnosis.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/capture_doctor.h"
#include "cli/context.h"
#include "storage/writer.h"

namespace vorn::cli {

// The placeholder of an absent value in ledger texts.
inline constexpr std::string_view kLedgerNone = "—";

struct cursorStatusJSON {
  std::string vscdbPath;
  bool found = false;
  int64_t sessions = 0;
  int64_t messages = 0;
  std::string error;
};

struct ledgerRowJSON {
  std::string agent, filepath, status, calls, tokens, files, last;
};

struct agentStatsJSON {
  std::string agent;
  std::string label;
  std::string health;  // "green", "yellow" or "red"
  int64_t sessions = 0;
};

struct statsJSON {
  int64_t approvedStacksWaitingForPublish = 0;
  std::vector<agentStatsJSON> agents;
  int64_t diskUsedBytes = 0;
};

struct diagnoseJSON {
  std::string summary;
  std::string lastCheck;
};

struct doctorJSON {
  cursorStatusJSON cursor;
  captureDoctorJSON capture;
  std::vector<ledgerRowJSON> ledger;
  statsJSON stats;
  diagnoseJSON diagnose;
  bool ok = false;
};

// camelCase keys; "mcp" is the constant stdio record.
base::json::OJson ToJSON(const doctorJSON& doc);

// databaseErr: the database could not be opened or is damaged; its rows are then not read, and
// "ok" is false.
doctorJSON doctorStatusJSON(const Context& ctx, const std::optional<Error>& databaseErr = std::nullopt);
// A vorn.db that is not vorn's store (storage::CheckIdentity, kind "foreign"), else the first
// finding of SQLite's quick check of it within budget (kind "corrupt"), or the error of opening
// the file; none when the file is sound, missing, or the check ran out of time or was stopped.
std::optional<Error> databaseDamage(std::stop_token stop, std::chrono::milliseconds budget);
cursorStatusJSON cursorStatus();

// ---- ledger and statistics, exposed for tests ----

// The fallback rows when databaseUnusable or the store cannot be opened.
std::vector<ledgerRowJSON> captureLedgerRows(const doctorJSON& doc, bool databaseUnusable = false);
std::vector<ledgerRowJSON> fallbackLedgerRows(const doctorJSON& doc);
ledgerRowJSON syncLedgerRow(const doctorJSON& doc);
ledgerRowJSON agentLedgerRow(const storage::AgentLedgerSummary& summary, const doctorJSON& doc, int64_t nowMS);
std::string agentLedgerStatus(std::string_view agent, int64_t sessions, const doctorJSON& doc);
std::string defaultLedgerPath(std::string_view agent, const doctorJSON& doc);
std::string truncateLedgerPath(std::string_view text);
std::string formatLedgerTokens(int64_t count);
std::string formatLedgerLast(std::optional<int64_t> lastMS, int64_t nowMS);

statsJSON doctorStats(const Context& ctx, const doctorJSON& doc);
// Draft stacks with changes on "vorn/" branches, over the document's repository or every one.
int64_t approvedStacksWaitingForPublish(const Context& ctx, const std::string& root);
bool isVORNOwnedStack(const storage::Stack& stack);
std::vector<agentStatsJSON> agentStatsRows(const doctorJSON& doc);
std::string agentStatsHealth(std::string_view agent, const ledgerRowJSON& row, const doctorJSON& doc);
int64_t parseLedgerSessions(std::string_view text);

diagnoseJSON diagnoseSummary(const doctorJSON& doc);
std::string captureDiagnoseSummary(const captureDoctorJSON& capture);
// "3:04 PM" of a local time in Unix seconds.
std::string formatLastCheck(int64_t unixSeconds);

// "" when the update time is unset or less than a day ago; " (1 day old)", " (3 days old)".
std::string codeIndexAge(int64_t updatedAtSeconds, int64_t nowSeconds);

}  // namespace vorn::cli
