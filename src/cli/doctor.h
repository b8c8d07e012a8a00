#pragma once
// `vorn doctor` and its status document: the capture health record, Cursor's database, the
// MCP transport, a per-agent ledger, small statistics and a one-line diagnosis.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/capture_doctor.h"
#include "cli/context.h"
#include "publication/publication.h"
#include "storage/writer.h"
#include "vcs/record_heal.h"
#include "vcs/repo_init.h"
#include "vcs/stack_repair.h"

namespace vorn::cli {

// The placeholder of an absent value in ledger texts.
inline constexpr std::string_view kLedgerNone = "—";

// The outbox retry of the text output: items at most, and the time the whole retry may take
// however slow the cloud, so the doctor answers. VORN_DOCTOR_PUBLISH_RETRY_BUDGET_MS shortens the
// time (tests); it never lengthens it.
inline constexpr int64_t kPublishRetryLimit = 20;
inline constexpr std::chrono::milliseconds kPublishRetryBudget = std::chrono::seconds(30);
// SQLite's integrity check reads every page once and looks up every row in its indexes; a store
// too large to check whole in this time is checked table by table in what is left, and the
// doctor says what that covered.
inline constexpr std::chrono::milliseconds kDatabaseCheckBudget = std::chrono::seconds(4);

// The newest commit of a work tree, made this recently, whose record is missing is still being
// recorded (its post-commit has not started yet): no failure of the doctor's. Past it, or dated
// after now, it is not recorded. VORN_DOCTOR_RECORDING_GRACE_MS shortens it (tests); it never
// lengthens it.
inline constexpr std::chrono::seconds kRecordingGrace{2};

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

// The code index of the working directory's repository against its HEAD.
struct codeIndexCheck {
  bool inRepo = false;                 // outside a repository nothing else is looked at
  std::optional<std::string> skipped;  // why the index state's path could not be named
  std::string nameSpace;
  bool indexed = false;      // its state was read
  std::string head, commit;  // HEAD, and the commit the index was built at
  std::string age;           // codeIndexAge of the state's update time
};

// Everything one `vorn doctor` reports, gathered once (with --fix, after the repairs): the text
// and the JSON output only read it. A new line is a member here, filled in the gathering.
struct doctorRun {
  bool fix = false;
  // The working directory is inside a git repository: only then do the stack checks and the
  // workflow repair apply. Outside one they print nothing and fail nothing.
  bool inRepo = false;
  // vorn.db could not be readied or is damaged: no repair ran and its records are not read.
  std::optional<Error> databaseErr;
  // What the integrity check covered when it could not check vorn.db whole; empty otherwise.
  std::string databaseCovered;
  doctorJSON doc;
  Result<publication::QueueStatus> publish;
  // The publish outbox holds items and a cloud could take them: the text output retries them.
  bool publishRetryDue = false;
  codeIndexCheck codeIndex;
  vcs::StaleStackCleanupResult stale;
  std::optional<Error> staleErr;
  Result<vcs::MissingStackBaseRefStatus> missing;
  vcs::RebaseOntoDefaultResult repair;
  std::optional<Error> repairErr;
  vcs::RepairResult workflow;
  std::optional<Error> workflowErr;
  Result<std::vector<std::string>> forgotten = std::vector<std::string>{};
  std::vector<vcs::BranchRecordCheck> recorded;
  // Repository locks that are not plain files, or held longer than a hook waits for them: every
  // commit of the repository goes unrecorded meanwhile.
  std::vector<std::string> lockProblems;
  // The verdict: what failed, beside a damaged database (the capture checks' issues, the
  // unrecorded commits, then the checks that could not run), and whether anything did. The
  // exit status of both outputs and the document's "ok" are this.
  std::vector<std::string> problems;
  bool passed = false;
};

// databaseErr: the database could not be opened or is damaged; its rows are then not read, and
// "ok" is false.
doctorJSON doctorStatusJSON(const Context& ctx, const std::optional<Error>& databaseErr = std::nullopt);
// A vorn.db that is not vorn's store, or a log beside it that does not continue it
// (storage::CheckIdentity, kinds "foreign" and "foreign log"), else the first finding of SQLite's
// integrity check of it within budget (kind "corrupt"), or the error of opening the file; none
// when the file is sound or missing. A check that could not read it whole says in covered what
// it read.
std::optional<Error> databaseDamage(std::stop_token stop, std::chrono::milliseconds budget,
                                    std::string* covered = nullptr);
// Whether an earlier check's damage finding still stands for vorn.db (storage::DamageNoted).
bool databaseDamageNoted();
cursorStatusJSON cursorStatus();

// ---- ledger and statistics, exposed for tests ----

// The fallback rows when databaseUnusable or the store cannot be opened.
std::vector<ledgerRowJSON> captureLedgerRows(const doctorJSON& doc, bool databaseUnusable = false);
std::vector<ledgerRowJSON> fallbackLedgerRows(const doctorJSON& doc);
ledgerRowJSON syncLedgerRow(const doctorJSON& doc);
ledgerRowJSON agentLedgerRow(const storage::AgentLedgerSummary& summary, const doctorJSON& doc,
                             int64_t nowMS);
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
