#include "cli/doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <streambuf>
#include <thread>

#include "auth/upload.h"
#include "base/deadline.h"
#include "base/files.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "cli/review_publish.h"
#include "cli/upload_outbox.h"
#include "cloud/client/client.h"
#include "ingest/cursor/cursor.h"
#include "platform/filelock.h"
#include "publication/publication.h"
#include "semantic/repo_identity.h"
#include "semantic/repo_index_state.h"
#include "storage/db.h"
#include "termstyle/show_controls.h"
#include "termstyle/termstyle.h"
#include "vcs/git_config.h"
#include "vcs/lock.h"
#include "vcs/record_heal.h"
#include "vcs/repo_init.h"
#include "vcs/repo_lookup.h"
#include "vcs/stack_naming.h"
#include "vcs/stack_repair.h"

namespace vorn::cli {

namespace ts = termstyle;
using base::IsBlank;
using base::TrimSpace;
using base::json::OJson;

namespace {

constexpr const char* kLedgerAgents[] = {"codex", "cursor", "claude"};

std::string countText(int64_t n) { return n > 0 ? std::to_string(n) : "0"; }

// The store over a fresh handle, closed when it goes.
struct openedStore {
  std::optional<storage::Store> store;
  std::string error;
  openedStore() {
    auto db = storage::Open();
    if (!db) {
      error = db.error().text();
      return;
    }
    auto s = storage::NewStore(std::move(*db));
    if (!s) {
      error = s.error().text();
      return;
    }
    store.emplace(std::move(*s));
  }
  ~openedStore() {
    if (store) (void)store->Close();  // every write committed: a failed close loses nothing
  }
  explicit operator bool() const { return store.has_value(); }
  storage::Store* operator->() { return &*store; }
};

OJson ToJSON(const cursorStatusJSON& c) {
  OJson o = OJson::object();
  o["vscdbPath"] = c.vscdbPath;
  o["found"] = c.found;
  o["sessions"] = c.sessions;
  o["messages"] = c.messages;
  base::json::PutText(o, "error", c.error);
  return o;
}

OJson mcpStatusJSON() {
  OJson o = OJson::object();
  o["ok"] = true;
  o["running"] = false;
  o["transport"] = "stdio";
  o["message"] = "MCP is stdio-only; MCP clients launch the bundled server directly.";
  return o;
}

OJson ToJSON(const ledgerRowJSON& r) {
  OJson o = OJson::object();
  o["agent"] = r.agent;
  o["filepath"] = r.filepath;
  o["status"] = r.status;
  o["calls"] = r.calls;
  o["tokens"] = r.tokens;
  o["files"] = r.files;
  o["last"] = r.last;
  return o;
}

OJson ToJSON(const statsJSON& s) {
  OJson o = OJson::object();
  o["approvedStacksWaitingForPublish"] = s.approvedStacksWaitingForPublish;
  OJson agents = OJson::array();
  for (const auto& a : s.agents) {
    OJson e = OJson::object();
    e["agent"] = a.agent;
    e["label"] = a.label;
    e["health"] = a.health;
    e["sessions"] = a.sessions;
    agents.push_back(std::move(e));
  }
  o["agents"] = s.agents.empty() ? OJson(nullptr) : std::move(agents);
  o["diskUsedBytes"] = s.diskUsedBytes;
  return o;
}

// The repositories whose stacks count: the one at root when it is stored, else every one.
Result<std::vector<storage::Repo>> doctorStatsRepos(const Context& ctx, storage::Store& store,
                                                    const std::string& root) {
  if (!IsBlank(root)) {
    Result<std::optional<storage::Repo>> found = std::nullopt;
    auto info = vcs::resolveVORNRepoWithStore(vcs::NewService(), ctx.stop, root, &store);
    if (info)
      found = store.FindRepoByIdentity(info->GitCommonDir, info->RootPath);
    else
      found = store.FindRepoByRoot(root);
    if (!found) return Fail(found.error());
    if (found->has_value()) return std::vector<storage::Repo>{**found};
  }
  return store.ListRepos();
}

Result<int64_t> doctorRepoStackStats(storage::Store& store, int64_t repoID) {
  auto stacks = store.ListStacksByRepoID(repoID);
  if (!stacks) return Fail(stacks.error());
  int64_t n = 0;
  for (const auto& s : *stacks) {
    if (vcs::IsTerminalStackStatus(s.Status)) continue;
    if (!base::EqualFold(TrimSpace(s.Status), "draft") || !isVORNOwnedStack(s)) continue;
    auto changes = store.ListChangesByStackID(s.ID);
    if (changes && !changes->empty()) n++;
  }
  return n;
}

}  // namespace

// ---- status document ----

OJson ToJSON(const doctorJSON& d) {
  OJson o = OJson::object();
  o["cursor"] = ToJSON(d.cursor);
  o["capture"] = ToJSON(d.capture);
  o["mcp"] = mcpStatusJSON();
  o["ledger"] = d.ledger.empty()
                    ? OJson(nullptr)
                    : base::json::RecordList(d.ledger, [](const ledgerRowJSON& r) { return ToJSON(r); });
  o["stats"] = ToJSON(d.stats);
  OJson diag = OJson::object();
  diag["summary"] = d.diagnose.summary;
  diag["lastCheck"] = d.diagnose.lastCheck;
  o["diagnose"] = std::move(diag);
  o["ok"] = d.ok;
  return o;
}

cursorStatusJSON cursorStatus() {
  cursorStatusJSON s;
  if (auto path = ingest::cursor::DefaultVSCDBPath()) {
    s.vscdbPath = *path;
    s.found = base::files::Exists(*path);
  }
  openedStore store;
  if (!store) {
    s.error = store.error;
    return s;
  }
  if (auto n = store->CountCursorSessions())
    s.sessions = *n;
  else
    s.error = n.error().text();
  if (auto n = store->CountCursorMessages())
    s.messages = *n;
  else if (s.error.empty())
    s.error = n.error().text();
  return s;
}

std::string truncateLedgerPath(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() > 34) return t.substr(0, 15) + "…" + t.substr(t.size() - 16);
  return t;
}

std::string formatLedgerTokens(int64_t count) {
  if (count <= 0) return std::string(kLedgerNone);
  if (count < 1000) return std::to_string(count);
  return std::to_string(count / 1000) + "k";
}

std::string formatLedgerLast(std::optional<int64_t> lastMS, int64_t nowMS) {
  if (!lastMS || *lastMS <= 0) return std::string(kLedgerNone);
  const int64_t elapsed = nowMS - *lastMS;
  constexpr int64_t minute = 60 * 1000, hour = 60 * minute, day = 24 * hour;
  if (elapsed < minute) return "now";
  if (elapsed < hour) return fmt::format("{}m", elapsed / minute);
  if (elapsed < day) return fmt::format("{}h", elapsed / hour);
  return fmt::format("{}d", elapsed / day);
}

std::string defaultLedgerPath(std::string_view agent, const doctorJSON& doc) {
  if (agent == "cursor" && !doc.cursor.vscdbPath.empty())
    return truncateLedgerPath(base::path::Dir(base::path::Dir(doc.cursor.vscdbPath)));
  return std::string(kLedgerNone);
}

std::string agentLedgerStatus(std::string_view agent, int64_t sessions, const doctorJSON& doc) {
  if (sessions > 0) return "indexed";
  if (agent == "cursor" && doc.cursor.found) return doc.cursor.sessions == 0 ? "attached" : "indexed";
  return "waiting";
}

ledgerRowJSON agentLedgerRow(const storage::AgentLedgerSummary& s, const doctorJSON& doc, int64_t nowMS) {
  ledgerRowJSON r;
  r.agent = s.Agent;
  r.filepath = truncateLedgerPath(s.Filepath);
  if (r.filepath.empty()) r.filepath = defaultLedgerPath(s.Agent, doc);
  r.status = agentLedgerStatus(s.Agent, s.Calls, doc);
  r.calls = countText(s.Calls);
  r.tokens = formatLedgerTokens(s.Tokens);
  r.files = countText(s.Files);
  r.last = formatLedgerLast(s.LastSeenAt, nowMS);
  return r;
}

ledgerRowJSON syncLedgerRow(const doctorJSON& doc) {
  const int64_t pending = doc.capture.pendingExtracts + doc.capture.pendingSessions;
  ledgerRowJSON r{"sync",
                  "review upload queue",
                  "waiting",
                  countText(pending),
                  std::string(kLedgerNone),
                  std::string(kLedgerNone),
                  "push"};
  if (doc.capture.failedUploads > 0) {
    r.status = "failing";
    r.files = std::to_string(doc.capture.failedUploads);
  } else if (pending > 0) {
    r.status = "queued";
  }
  return r;
}

std::vector<ledgerRowJSON> fallbackLedgerRows(const doctorJSON& doc) {
  const std::string none(kLedgerNone);
  return {
      {"codex", none, "waiting", "0", none, none, none},
      {"cursor", defaultLedgerPath("cursor", doc), agentLedgerStatus("cursor", doc.cursor.sessions, doc),
       countText(doc.cursor.sessions), formatLedgerTokens(doc.cursor.messages), none, none},
      {"claude", none, "waiting", "0", none, none, none},
      syncLedgerRow(doc),
  };
}

std::vector<ledgerRowJSON> captureLedgerRows(const doctorJSON& doc, bool databaseUnusable) {
  if (databaseUnusable) return fallbackLedgerRows(doc);
  openedStore store;
  if (!store) return fallbackLedgerRows(doc);
  const int64_t now = base::timeutil::NowMillis();
  std::vector<ledgerRowJSON> rows;
  for (const char* agent : kLedgerAgents) {
    storage::AgentLedgerSummary s;
    if (!store->AgentLedgerSummary(agent, s)) continue;
    s.Agent = agent;
    rows.push_back(agentLedgerRow(s, doc, now));
  }
  rows.push_back(syncLedgerRow(doc));
  return rows;
}

bool isVORNOwnedStack(const storage::Stack& stack) {
  return TrimSpace(stack.BookmarkName).starts_with("vorn/");
}

int64_t approvedStacksWaitingForPublish(const Context& ctx, const std::string& root) {
  openedStore store;
  if (!store) return 0;
  auto repos = doctorStatsRepos(ctx, *store.store, root);
  if (!repos) return 0;
  int64_t total = 0;
  for (const auto& repo : *repos)
    if (auto n = doctorRepoStackStats(*store.store, repo.ID)) total += *n;
  return total;
}

int64_t parseLedgerSessions(std::string_view text) {
  std::string t = TrimSpace(text);
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    if (n > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string agentStatsHealth(std::string_view agent, const ledgerRowJSON& row, const doctorJSON& doc) {
  if (agent == "cursor" && !doc.cursor.found) return "red";
  std::string status = base::ToLower(TrimSpace(row.status));
  return status == "indexed" || status == "attached" ? "green" : "yellow";
}

std::vector<agentStatsJSON> agentStatsRows(const doctorJSON& doc) {
  std::map<std::string, ledgerRowJSON> byAgent;
  for (const auto& r : doc.ledger) byAgent[r.agent] = r;
  std::vector<agentStatsJSON> out;
  for (auto [agent, label] : {std::pair{"cursor", "Cursor"}, {"codex", "Codex"}, {"claude", "Claude"}}) {
    ledgerRowJSON row;
    if (auto it = byAgent.find(agent); it != byAgent.end()) row = it->second;
    agentStatsJSON a{agent, label, agentStatsHealth(agent, row, doc), parseLedgerSessions(row.calls)};
    if (a.agent == "cursor" && a.sessions == 0) a.sessions = doc.cursor.sessions;
    out.push_back(std::move(a));
  }
  return out;
}

statsJSON doctorStats(const Context& ctx, const doctorJSON& doc) {
  statsJSON s;
  s.agents = agentStatsRows(doc);
  s.diskUsedBytes = doc.capture.diskUsedBytes;
  s.approvedStacksWaitingForPublish = approvedStacksWaitingForPublish(ctx, doc.capture.repoRoot);
  return s;
}

std::string captureDiagnoseSummary(const captureDoctorJSON& capture) {
  if (capture.ok) return "capture ok";
  if (capture.issues.empty()) return "capture warn";
  bool fail = std::any_of(capture.issues.begin(), capture.issues.end(),
                          [](const captureIssueJSON& i) { return i.severity == "fail"; });
  std::string prefix = fail ? "capture fail" : "capture warn";
  std::vector<std::string> messages;
  for (const auto& i : capture.issues) {
    std::string m = TrimSpace(i.message);
    if (!m.empty() && messages.size() < 2) messages.push_back(m);
  }
  return messages.empty() ? prefix : prefix + ": " + base::Join(messages, ", ");
}

std::string formatLastCheck(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{}:{:02d} {}", hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

diagnoseJSON diagnoseSummary(const doctorJSON& doc) {
  diagnoseJSON d;
  d.summary = captureDiagnoseSummary(doc.capture) + " · " + (doc.cursor.found ? "cursor ok" : "cursor warn");
  d.lastCheck = formatLastCheck(base::timeutil::NowMillis() / 1000);
  return d;
}

doctorJSON doctorStatusJSON(const Context& ctx, const std::optional<Error>& databaseErr) {
  doctorJSON doc;
  doc.capture = captureDoctorStatus(ctx, "");
  doc.cursor = cursorStatus();
  if (databaseErr && doc.cursor.error.empty()) doc.cursor.error = databaseErr->text();
  // A damaged database answers some reads and not others: its rows are not to be trusted.
  doc.ledger = captureLedgerRows(doc, databaseErr.has_value());
  doc.stats = doctorStats(ctx, doc);
  doc.diagnose = diagnoseSummary(doc);
  doc.ok = doc.capture.ok && !databaseErr;
  return doc;
}

namespace {

std::string sizeText(int64_t bytes) {
  if (bytes >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / (1 << 30));
  return fmt::format("{} MB", bytes >> 20);
}

// What a check that could not read the store whole did read, and how to check the rest.
std::string coverageText(const std::string& path, const storage::IntegrityCoverage& covered,
                         std::chrono::milliseconds budget) {
  std::string text = fmt::format("checked in part: {} ({}) is too large to check whole in {}s; ", path,
                                 sizeText(covered.bytes), budget.count() / 1000);
  if (covered.unchecked.empty()) {
    text += "each of its tables was checked with its indexes, not the pages between them";
  } else {
    constexpr size_t kNamed = 5;
    const size_t shown = std::min(kNamed, covered.unchecked.size());
    std::string rest =
        base::Join(std::vector<std::string>(covered.unchecked.begin(),
                                            covered.unchecked.begin() + static_cast<std::ptrdiff_t>(shown)),
                   ", ");
    if (covered.unchecked.size() > shown)
      rest += fmt::format(" and {} more", covered.unchecked.size() - shown);
    text += "the rest of its tables were checked with their indexes, not " + rest;
  }
  return text + "; for the whole check run: sqlite3 '" + path + "' 'PRAGMA integrity_check'";
}

}  // namespace

bool databaseDamageNoted() {
  auto path = storage::DefaultDBPath();
  return path && storage::DamageNoted(*path);
}

std::optional<Error> databaseDamage(std::stop_token stop, std::chrono::milliseconds budget,
                                    std::string* covered) {
  auto path = storage::DefaultDBPath();
  if (!path) return std::nullopt;
  // A log with no file beside it is named too: the next open would refuse it.
  if (!base::files::Exists(*path) && !base::files::Exists(*path + "-wal")) return std::nullopt;
  // Another database's tables, or a log that does not continue the file, pass SQLite's check.
  if (auto st = storage::CheckIdentity(*path); !st) return st.error();
  if (!base::files::Exists(*path)) return std::nullopt;
  auto checked = storage::IntegrityCheck(*path, budget, std::move(stop));
  if (!checked) {
    if (!checked.error().Is(ErrorKind::kCorrupt)) return checked.error();
    // Damage found: from now on nothing writes into the file (a commit goes through unrecorded),
    // and the line says what to do.
    const std::string found = checked.error().text();
    (void)storage::NoteDamaged(*path, found.substr(std::min(found.size(), (*path + " is damaged: ").size())));
    return Err(found + "; " + storage::DamageAdvice(*path), ErrorKind::kCorrupt);
  }
  // Sound (a user's repair in place): writes go on.
  if (checked->whole) storage::ClearDamaged(*path);
  if (covered && !checked->whole) *covered = coverageText(*path, *checked, budget);
  return std::nullopt;
}

std::string codeIndexAge(int64_t updatedAtSeconds, int64_t nowSeconds) {
  if (updatedAtSeconds <= 0) return "";
  const int64_t days = (nowSeconds - updatedAtSeconds) / 3600 / 24;
  if (days == 1) return " (1 day old)";
  if (days > 1) return fmt::format(" ({} days old)", days);
  return "";
}

// ---- the command ----

namespace {

// Everything written through it also lands in copy (the text of a support attachment).
class teeBuf final : public std::streambuf {
 public:
  teeBuf(std::streambuf* out, std::string& copy) : out_(out), copy_(copy) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    copy_.push_back(static_cast<char>(c));
    return out_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    copy_.append(s, static_cast<size_t>(n));
    return out_->sputn(s, n);
  }
  int sync() override { return out_->pubsync(); }

 private:
  std::streambuf* out_;
  std::string& copy_;
};

std::string okValue(std::string_view rest) { return ts::Success("ok") + std::string(rest); }

void printBlock(std::ostream& out, std::string_view title, const std::vector<std::string>& entries) {
  out << ts::Section(title) << "\n";
  for (const auto& e : entries) out << "  " << e << "\n";
}

// The outbox line; the retry, where due, follows it.
void printPublishOutbox(std::ostream& out, const doctorRun& run) {
  const auto& status = run.publish;
  if (!status) {
    out << ts::LabelWarning("Publish outbox", "check skipped: " + status.error().text()) << "\n";
    return;
  }
  if (status->Pending == 0 && status->Failed == 0) {
    out << ts::LabelValue("Publish outbox", okValue(": empty")) << "\n";
    return;
  }
  std::string line = fmt::format("{} pending, {} failed", status->Pending, status->Failed);
  if (!status->SetAside.empty())
    line += fmt::format("; set aside, never uploaded: {} (kept in {})", base::Join(status->SetAside, ", "),
                        status->OutboxPath);
  if (!IsBlank(status->LastError)) line += "; last error: " + TrimSpace(status->LastError);
  if (!run.doc.capture.cloudConfigured) {
    // Nothing can upload them from here: a count, and no retry that could only fail. The upload
    // line has said why unless older upload credentials took its place.
    if (run.doc.capture.uploadAuthed)
      line += "; they stay on this machine: this build has no cloud endpoints";
    out << (status->SetAside.empty() ? ts::LabelValue("Publish outbox", line)
                                     : ts::LabelWarning("Publish outbox", line))
        << "\n";
    return;
  }
  out << ts::LabelWarning("Publish outbox", line) << "\n";
}

// The text output's one action: the queued items are uploaded again, the whole retry within its
// budget. Its lines go out as it runs.
void retryPublishOutbox(const Context& ctx, std::ostream& out) {
  std::chrono::milliseconds limit = kPublishRetryBudget;
  // Tests shorten the budget rather than wait it out; nothing makes it longer.
  if (const char* v = std::getenv("VORN_DOCTOR_PUBLISH_RETRY_BUDGET_MS"))
    if (auto ms = base::ParseInt(TrimSpace(v)); ms && *ms > 0 && *ms < limit.count())
      limit = std::chrono::milliseconds(*ms);
  base::Deadline budget(ctx.stop, limit);
  Context bounded = ctx;
  bounded.stop = budget.token();
  if (auto st = drainPublishUploadOutbox(bounded, out, false, kPublishRetryLimit); !st)
    out << ts::LabelWarning("Publish outbox", "retry failed: " + st.error().text()) << "\n";
  else if (budget.expired())
    out << ts::LabelWarning("Publish outbox",
                            fmt::format("retry stopped after {}; the rest stays queued",
                                        cloud::formatDuration(std::chrono::nanoseconds(limit).count())))
        << "\n";
}

codeIndexCheck gatherCodeIndex(const Context& ctx, const std::string& root) {
  codeIndexCheck c;
  if (IsBlank(root)) return c;
  c.inRepo = true;
  std::string orgID;
  if (auto upload = auth::LoadUpload()) orgID = TrimSpace(upload->OrgID);
  semantic::RepoIdentity identity = semantic::ResolveRepoIdentity(ctx.stop, root, orgID, "");
  c.nameSpace = identity.Namespace;
  auto path = semantic::RepoIndexStatePath(identity.Namespace);
  if (!path) {
    c.skipped = path.error().text();
    return c;
  }
  auto manifest = semantic::LoadRepoIndexState(*path);
  if (!manifest) return c;
  c.indexed = true;
  c.head = currentHeadCommit(ctx.stop, root);
  c.age = codeIndexAge(manifest->UpdatedAt, base::timeutil::NowMillis() / 1000);
  c.commit = TrimSpace(manifest->CommitID);
  return c;
}

// Indexing embeds the code and stores it in the vector store: both keys, or the advice fails.
constexpr std::string_view kIndexAdvice =
    "with an embeddings key (OPENAI_API_KEY) and a vector store key (TURBOPUFFER_API_KEY) set, run `vorn "
    "index`";

void printCodeIndex(std::ostream& out, const codeIndexCheck& c) {
  if (!c.inRepo) return;
  if (c.skipped) {
    out << ts::LabelWarning("Code index", "check skipped: " + *c.skipped) << "\n";
    return;
  }
  if (!c.indexed) {
    out << ts::LabelWarning("Code index", "not indexed (" + c.nameSpace + "); " + std::string(kIndexAdvice) +
                                              " so review can retrieve from this repository")
        << "\n";
    return;
  }
  if (!c.head.empty() && c.head == c.commit) {
    out << ts::LabelValue("Code index", okValue(": current at " + c.head.substr(0, 12) + c.age)) << "\n";
    return;
  }
  std::string detail = "stale";
  if (!c.commit.empty() && !c.head.empty())
    detail += ": indexed at " + c.commit.substr(0, 12) + ", HEAD is " + c.head.substr(0, 12);
  out << ts::LabelWarning("Code index", detail + c.age + "; " + std::string(kIndexAdvice) + " to refresh")
      << "\n";
}

std::string repoRootForDoctor(const Context& ctx) {
  auto wd = base::files::Getwd();
  if (!wd) return "";
  auto repo = vcs::NewService().ResolveVORNRepoAtPath(ctx.stop, *wd);
  return repo ? repo->RootPath : "";
}

void printDoctorStaleStacks(std::ostream& out, bool fix, const vcs::StaleStackCleanupResult& result,
                            const std::optional<Error>& err) {
  if (err) {
    out << ts::LabelWarning("Stale stacks", "check skipped: " + err->text()) << "\n";
    return;
  }
  if (fix && !result.Actions.empty()) {
    printBlock(out, "Stale stack repair", result.Actions);
    return;
  }
  if (!fix && !result.Stale.empty()) {
    std::vector<std::string> names;
    for (const auto& s : result.Stale) names.push_back(s.BookmarkName);
    out << ts::LabelWarning("Stale stacks",
                            fmt::format("{} stack(s) with missing branches: {} (run `vorn doctor --fix`)",
                                        result.Stale.size(), base::Join(names, ", ")))
        << "\n";
    return;
  }
  out << ts::LabelValue("Stale stacks", okValue(": none")) << "\n";
}

void printDoctorMissingStackBaseRefs(std::ostream& out, bool fix,
                                     const Result<vcs::MissingStackBaseRefStatus>& status,
                                     const std::optional<Error>& repairErr,
                                     const vcs::RebaseOntoDefaultResult& repair) {
  if (!status)
    out << ts::LabelWarning("Missing parent base", "check skipped: " + status.error().text()) << "\n";
  if (fix) {
    if (repair.Actions.empty() && repair.Failed.empty() && !repairErr) {
      if (status) out << ts::LabelValue("Missing parent base", okValue(": none")) << "\n";
      return;
    }
    printBlock(out, "Missing parent base repair", repair.Actions);
    for (const auto& f : repair.Failed)
      out << ts::LabelWarning("Missing parent base",
                              fmt::format("repair failed: rebase stack {} onto {}: {}",
                                          vcs::firstNonEmpty({f.Issue.BookmarkName, f.Issue.Name}),
                                          f.Issue.DefaultBaseRef, f.Error))
          << "\n";
    if (repairErr)
      out << ts::LabelWarning("Missing parent base", "repair failed: " + repairErr->text()) << "\n";
    return;
  }
  if (!status) return;
  if (status->Issues.empty()) {
    out << ts::LabelValue("Missing parent base", okValue(": none")) << "\n";
    return;
  }
  std::vector<std::string> names;
  for (const auto& i : status->Issues) names.push_back(vcs::firstNonEmpty({i.BookmarkName, i.Name}));
  out << ts::LabelWarning(
             "Missing parent base",
             fmt::format("{} stack(s) with missing parent base refs: {} (run `vorn doctor --fix`)",
                         status->Issues.size(), base::Join(names, ", ")))
      << "\n";
}

// repairedAbove: another repair of this run changed something, so "no changes needed" would
// contradict the lines before it.
void printWorkflowRepair(std::ostream& out, const vcs::RepairResult& result, const std::optional<Error>& err,
                         bool repairedAbove) {
  if (err) {
    out << ts::LabelWarning("Workflow repair", "repair failed: " + err->text()) << "\n";
  } else if (result.Actions && !result.Actions->empty()) {
    printBlock(out, "Workflow repair", *result.Actions);
  } else {
    out << ts::LabelValue("Workflow repair",
                          okValue(repairedAbove ? ": no further changes needed" : ": no changes needed"))
        << "\n";
  }
  for (const auto& w : result.Warnings)
    if (!IsBlank(w)) out << ts::LabelWarning("Warning", TrimSpace(w)) << "\n";
}

// `--fix`: the registrations of repositories whose folder no longer exists are forgotten (their
// records stay), so a deleted scratch repository is no line of any later doctor. The roots forgotten.
Result<std::vector<std::string>> forgetGoneRegistrations() {
  openedStore store;
  if (!store) return Fail("open vorn.db: " + store.error);
  auto repos = store->ListInitializedRepos();
  if (!repos) return Fail(repos.error());
  std::vector<std::string> forgotten;
  for (const auto& repo : *repos) {
    const std::string root = TrimSpace(repo.RootPath);
    if (root.empty() || base::files::Exists(root)) continue;
    if (auto st = store->ForgetInitializedRepo(repo.RootPath); !st) return Fail(st.error());
    forgotten.push_back(root);
  }
  return forgotten;
}

void printForgottenRegistrations(std::ostream& out, const Result<std::vector<std::string>>& forgotten) {
  if (!forgotten)
    out << ts::LabelWarning("Registered", "forgetting gone repos failed: " + forgotten.error().text())
        << "\n";
  else if (!forgotten->empty())
    printBlock(out, "Forgot registered repos whose folder is gone", *forgotten);
}

// A repository lock that is not a plain file (a folder, a pipe, a link someone planted): the
// post-commit cannot take it, so every commit goes unrecorded. Empty when it is a file or absent.
std::string plantedLockProblem(const std::string& lock) {
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a named pipe"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return fmt::format(
      "repository lock {} is {}, not a file: no commit is recorded until it is removed (rm -r '{}')", lock,
      kind, lock);
}

// The grace: how long after a commit its post-commit may take to start. Tests shorten it with
// VORN_DOCTOR_RECORDING_GRACE_MS; it is never lengthened.
std::chrono::milliseconds recordingGrace() {
  std::chrono::milliseconds grace = kRecordingGrace;
  if (const char* v = std::getenv("VORN_DOCTOR_RECORDING_GRACE_MS"))
    if (auto ms = base::ParseInt(TrimSpace(v)); ms && *ms >= 0 && *ms < grace.count())
      grace = std::chrono::milliseconds(*ms);
  return grace;
}

// Marks what of each branch's unrecorded commits a hook is still recording: the newest commit of
// a work tree, made within window (its post-commit has not begun, or waits for the lock).
void markRecording(const std::string& commonDir, std::vector<vcs::BranchRecordCheck>& checks,
                   std::chrono::milliseconds window) {
  if (std::ranges::none_of(checks, [](const auto& c) { return c.Unrecorded > 0; })) return;
  const auto recent = vcs::CommitsJustMade(commonDir, base::timeutil::NowMillis(), window);
  if (!recent || recent->empty()) return;
  for (auto& c : checks) {
    for (const auto& id : c.Commits)
      if (recent->contains(id)) ++c.Recording;
    if (c.Recording > 0) c.RecordingWhy = "made moments ago";
  }
}

// A lock still held once a hook would have given up on it: what holds it, for its line.
std::string stuckLockProblem(const std::string& lock) {
  std::string holder = "another process";
  if (auto h = platform::FlockHolder(lock)) {
    holder = "process " + std::to_string(h->pid);
    if (!h->command.empty()) {
      std::string command = h->command.size() > 120 ? h->command.substr(0, 120) + "…" : h->command;
      holder += " (" + ts::ShowControls(command) + ")";
    }
  }
  return fmt::format(
      "repository lock {} is held by {} longer than a hook waits for it ({}s): commits are not recorded "
      "while it is",
      lock, holder, vcs::kRepoIdentityLockWait.count() / 1000);
}

// A repository whose check found commits missing while its lock was held.
struct busyRepo {
  vcs::RepoInfo repo;
  std::string lock;
  size_t first = 0, count = 0;  // its checks among all
  platform::FileLock file;
};

// Every stored repository git can still reach and that takes part, each branch vorn keeps held
// against the trailers git carries; with fix, what is missing is recorded first. One store for
// all; a repository is found from its files, and its check starts git only for branches with
// commits no remote-tracking branch holds. A check that finds commits missing looks again
// holding the repository lock, so that no record is half made under it; a lock a hook holds is
// waited for, all of them at once, at most as long as a hook waits for it.
std::vector<vcs::BranchRecordCheck> checkRecordedCommits(const Context& ctx, const vcs::Service& svc,
                                                         bool fix, std::vector<std::string>& lockProblems) {
  openedStore store;
  if (!store) return {};
  auto repos = store->ListRepos();
  if (!repos) return {vcs::BranchRecordCheck{"", "", 0, 0, repos.error().message}};
  std::vector<vcs::BranchRecordCheck> checks;
  std::vector<std::string> seen;
  std::vector<busyRepo> busy;
  const std::chrono::milliseconds grace = recordingGrace();
  auto recheck = [&](const vcs::RepoInfo& repo, size_t first, size_t count,
                     std::chrono::milliseconds window) {
    auto found = vcs::CheckRecordedBranches(svc, ctx.stop, repo, *store.store, false);
    markRecording(repo.GitCommonDir, found, window);
    // The branches are the same ones, in the same order: the store's stacks did not change.
    if (found.size() == count)
      std::move(found.begin(), found.end(), checks.begin() + static_cast<ptrdiff_t>(first));
  };
  for (const auto& r : *repos) {
    if (ctx.stop.stop_requested()) break;
    auto paths = vcs::locateRepo(svc, ctx.stop, r.RootPath);
    // An unreachable repository is the hook check's line.
    if (!paths || std::find(seen.begin(), seen.end(), paths->WorktreeRoot) != seen.end()) continue;
    seen.push_back(paths->WorktreeRoot);
    const vcs::RepoSettings settings = vcs::ReadRepoSettings(svc, ctx.stop, paths->WorktreeRoot);
    // Opted out: nothing of it fails the doctor.
    if (!settings.enabled) continue;
    const std::string lock = base::path::Join({paths->CommonDir, "vorn", "repo.lock"});
    const std::string planted = plantedLockProblem(lock);
    if (!planted.empty()) lockProblems.push_back(planted);
    const vcs::RepoInfo repo = vcs::repoInfoAt(svc, ctx.stop, *paths, &*store.store, &settings);
    auto found = vcs::CheckRecordedBranches(svc, ctx.stop, repo, *store.store, fix);
    const bool missing = std::ranges::any_of(found, [](const auto& c) { return c.Unrecorded > 0; });
    const size_t first = checks.size(), count = found.size();
    for (auto& c : found) checks.push_back(std::move(c));
    if (fix || !missing || !planted.empty()) continue;
    busyRepo b{repo, lock, first, count, {}};
    auto file = base::files::MkdirAll(base::path::Dir(lock), 0755)
                    ? platform::OpenLockFile(lock, 0644)
                    : Result<platform::FileLock>(Fail("no lock folder"));
    Result<bool> got = file ? file->TryLock() : Result<bool>(Fail(file.error()));
    if (got && !*got) {
      b.file = std::move(*file);
      busy.push_back(std::move(b));
    } else if (got) {
      recheck(repo, first, count, grace);
    } else {
      // No lock to hold for the look: what the first one found, with its grace.
      std::vector<vcs::BranchRecordCheck> mine(checks.begin() + static_cast<ptrdiff_t>(first), checks.end());
      markRecording(repo.GitCommonDir, mine, grace);
      std::move(mine.begin(), mine.end(), checks.begin() + static_cast<ptrdiff_t>(first));
    }
  }
  if (busy.empty()) return checks;

  // The holders let go in milliseconds, unless they are stuck. Each freed lock is taken for the
  // look again; a hook waiting behind the holder may then still record the newest commit.
  const auto deadline = std::chrono::steady_clock::now() + vcs::kRepoIdentityLockWait;
  auto pause = std::chrono::milliseconds(1);
  while (!busy.empty() && !ctx.stop.stop_requested()) {
    std::erase_if(busy, [&](busyRepo& b) {
      auto got = b.file.TryLock();
      if (!got) return true;
      if (!*got) return false;
      recheck(b.repo, b.first, b.count, vcs::kRepoIdentityLockWait + grace);
      b.file.Close();
      return true;
    });
    const auto now = std::chrono::steady_clock::now();
    if (busy.empty() || now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Held past a hook's whole wait: whatever holds it is not a hook recording, and every hook
  // meanwhile gives up.
  if (!ctx.stop.stop_requested())
    for (auto& b : busy) lockProblems.push_back(stuckLockProblem(b.lock));
  return checks;
}

// The failing lines of that check, also the verdict's problems.
std::vector<std::string> unrecordedCommitProblems(const std::vector<vcs::BranchRecordCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    const size_t missed = c.Unrecorded - std::min(c.Recording, c.Unrecorded);
    if (missed > 0)
      out.push_back(fmt::format("{}{} commit{} of `{}` in {} {} not recorded; run `vorn doctor --fix`",
                                c.AtLeast ? "at least " : "", missed, missed == 1 ? "" : "s", c.Branch,
                                c.RepoRoot, missed == 1 && !c.AtLeast ? "is" : "are"));
    else if (c.Unrecorded == 0 && !c.Error.empty())
      out.push_back(fmt::format("recorded commits of `{}` in {} not checked: {}", c.Branch, c.RepoRoot,
                                base::Split(c.Error, "\n").front()));
  }
  return out;
}

void printRecordedCommits(std::ostream& out, bool fix, const std::vector<vcs::BranchRecordCheck>& checks,
                          const std::vector<std::string>& lockProblems) {
  if (fix) {
    std::vector<std::string> actions;
    for (const auto& c : checks)
      if (c.Restored > 0)
        actions.push_back(fmt::format("recorded {} commit{} of `{}` in {} from their trailers", c.Restored,
                                      c.Restored == 1 ? "" : "s", c.Branch, c.RepoRoot));
    if (!actions.empty()) printBlock(out, "Recorded commits repair", actions);
  }
  std::vector<std::string> problems = unrecordedCommitProblems(checks);
  for (const auto& p : problems) out << ts::LabelWarning("Recorded commits", p) << "\n";
  for (const auto& c : checks)
    if (c.Recording > 0)
      out << ts::LabelValue("Recorded commits",
                            fmt::format("{} commit{} of `{}` in {} being recorded ({})", c.Recording,
                                        c.Recording == 1 ? "" : "s", c.Branch, c.RepoRoot, c.RecordingWhy))
          << "\n";
  for (const auto& p : lockProblems) out << ts::LabelWarning("Recorded commits", p) << "\n";
  const bool recording = std::ranges::any_of(checks, [](const auto& c) { return c.Recording > 0; });
  if (problems.empty() && lockProblems.empty() && !recording)
    out << ts::LabelValue("Recorded commits", okValue(": every branch matches git")) << "\n";
}

OJson recordedCommitsJSON(const std::vector<vcs::BranchRecordCheck>& checks) {
  OJson list = OJson::array();
  for (const auto& c : checks) {
    OJson o = OJson::object();
    o["repo_root"] = c.RepoRoot;
    o["branch"] = c.Branch;
    o["unrecorded"] = c.Unrecorded;
    if (c.AtLeast) o["at_least"] = true;
    if (c.Restored > 0) o["restored"] = c.Restored;
    if (c.Recording > 0) o["recording"] = c.Recording;
    base::json::PutText(o, "error", c.Error);
    list.push_back(std::move(o));
  }
  return list;
}

// Something --fix changed besides the workflow repair: stacks closed or rebased, registrations
// forgotten, commits recorded.
bool repairedBesideWorkflow(const doctorRun& run) {
  if (!run.stale.Actions.empty() || !run.repair.Actions.empty()) return true;
  if (run.forgotten && !run.forgotten->empty()) return true;
  return std::ranges::any_of(run.recorded, [](const vcs::BranchRecordCheck& c) { return c.Restored > 0; });
}

// A check of the working directory's repository that could not run, as a problem of the verdict.
std::string checkNotRun(std::string_view what, const Error& err) {
  return std::string(what) + ": " + base::Split(err.text(), "\n").front();
}

// The working directory's repository as the pre-run hook located it, else as git finds it.
bool workingDirectoryInRepo(const Context& ctx, const vcs::Service& svc) {
  if (ctx.workingRepo && ctx.workingRepo->has_value()) return true;
  auto wd = base::files::Getwd();
  return wd && svc.ResolveGitPaths(ctx.stop, *wd).has_value();
}

// The verdict as an error, the exit status of both outputs; none when everything passed.
std::optional<Error> doctorVerdict(const doctorRun& run) {
  if (run.databaseErr) return run.databaseErr;
  if (run.passed) return std::nullopt;
  return Err("vorn doctor found problems: " + base::Join(run.problems, ", "));
}

// The database's problem in the verdict: a refused log is the log's, not the file's (a user who
// deleted vorn.db on its word would lose what no trailer restores).
std::string databaseProblem(const Error& err) {
  if (err.Is(ErrorKind::kForeignLog))
    return "vorn.db's log does not continue it (move vorn.db-wal and vorn.db-shm aside)";
  if (err.Is(ErrorKind::kForeign)) return "vorn.db holds another program's database";
  if (err.Is(ErrorKind::kCorrupt)) return "vorn.db damaged";
  return "vorn.db could not be opened";
}

void printDoctorVerdict(std::ostream& out, const doctorRun& run) {
  if (run.passed) {
    out << ts::LabelValue("Verdict", ts::Success("ok")) << "\n";
    return;
  }
  std::vector<std::string> problems = run.problems;
  if (run.databaseErr) problems.insert(problems.begin(), databaseProblem(*run.databaseErr));
  out << ts::LabelValue("Verdict", ts::Danger("fail") + ": " + base::Join(problems, ", ")) << "\n";
}

Status writeJSON(Command& cmd, const OJson& value) {
  auto text = base::json::Encode(value, {.html_safe = true, .indent = 2, .trailing_newline = true});
  if (!text) return Fail(text.error());
  cmd.OutOrStdout() << *text << std::flush;
  if (!cmd.OutOrStdout()) return Fail("write doctor output: stream error");
  return {};
}

struct doctorFlags {
  bool json = false, fix = false, report = false;
};

// The repairs (with fix), then every check, in the order the text output prints them.
Result<doctorRun> gatherDoctor(const Context& ctx, bool fix) {
  const vcs::Service svc = vcs::NewService();
  doctorRun run;
  // The repository could not be readied before the command (a damaged or newer database, an
  // unwritable home): the checks still run, and this is the database's problem among them. The
  // repairs would only stop at the same database, before a line is printed.
  run.databaseErr = ctx.autoInitError ? *ctx.autoInitError : std::nullopt;
  // A database that opens can still hold a damaged page: that is the same problem. One refused
  // for damage found before is checked again, so a repair in place lifts the refusal.
  if (!run.databaseErr || (run.databaseErr->Is(ErrorKind::kCorrupt) && databaseDamageNoted()))
    run.databaseErr = databaseDamage(ctx.stop, kDatabaseCheckBudget, &run.databaseCovered);
  run.fix = fix && !run.databaseErr;
  run.inRepo = workingDirectoryInRepo(ctx, svc);

  // With --fix the repairs come first, before anything is printed.
  if (run.fix) run.forgotten = forgetGoneRegistrations();
  // Outside any repository the stack checks and the workflow repair have nothing to look at.
  if (run.inRepo && run.fix) {
    if (auto st = svc.CleanupStaleStacks(ctx.stop, run.stale); !st) return Fail(st.error());
    if (auto st = svc.RepairMissingStackBaseRefs(ctx.stop, run.repair); !st) run.repairErr = st.error();
    if (auto wf = vcs::RepairWorkflow(svc, ctx.stop))
      run.workflow = std::move(*wf);
    else
      run.workflowErr = wf.error();
  } else if (run.inRepo) {
    if (auto st = svc.ListStaleStacks(ctx.stop, run.stale); !st) run.staleErr = st.error();
  }
  if (run.inRepo) run.missing = svc.DetectMissingStackBaseRefs(ctx.stop);
  // A database that does not open has no record to hold against git: its own line says so.
  if (!run.databaseErr) run.recorded = checkRecordedCommits(ctx, svc, run.fix, run.lockProblems);

  run.doc = doctorStatusJSON(ctx, run.databaseErr);
  run.publish = publication::QueuedUploadStatus();
  run.publishRetryDue = run.publish && (run.publish->Pending != 0 || run.publish->Failed != 0) &&
                        run.doc.capture.cloudConfigured;
  run.codeIndex = gatherCodeIndex(ctx, repoRootForDoctor(ctx));

  const std::vector<std::string> unrecorded = unrecordedCommitProblems(run.recorded);
  for (const auto& i : run.doc.capture.issues)
    if (!IsBlank(i.message)) run.problems.push_back(TrimSpace(i.message));
  // A planted lock first: it is why the commits after it are not recorded.
  run.problems.insert(run.problems.end(), run.lockProblems.begin(), run.lockProblems.end());
  run.problems.insert(run.problems.end(), unrecorded.begin(), unrecorded.end());
  // Checks of the working directory's repository that could not run; beside a damaged database
  // those failures are its own.
  std::vector<std::string> notRun;
  if (run.inRepo && !run.databaseErr) {
    if (run.staleErr) notRun.push_back(checkNotRun("stale stacks not checked", *run.staleErr));
    if (!run.missing) notRun.push_back(checkNotRun("missing parent bases not checked", run.missing.error()));
    if (run.repairErr) notRun.push_back(checkNotRun("missing parent base repair failed", *run.repairErr));
  }
  run.problems.insert(run.problems.end(), notRun.begin(), notRun.end());
  run.passed = !run.databaseErr && run.doc.capture.ok && unrecorded.empty() && run.lockProblems.empty() &&
               notRun.empty();
  // One verdict: the document's "ok" is the exit status's, not the capture checks' alone.
  run.doc.ok = run.passed;
  return run;
}

// The members of `--json`, by key; "report" or "report_error" joins them after sending.
std::map<std::string, OJson> doctorJSONMembers(const doctorRun& run) {
  std::map<std::string, OJson> members;
  if (run.databaseErr) members["database_error"] = run.databaseErr->text();
  if (!run.databaseCovered.empty()) members["database_check"] = run.databaseCovered;
  members["doctor"] = ToJSON(run.doc);
  if (!run.databaseErr) members["recorded_commits"] = recordedCommitsJSON(run.recorded);
  if (!run.lockProblems.empty()) members["repository_locks"] = run.lockProblems;
  if (run.inRepo && run.missing) members["missing_base_refs"] = vcs::ToJSON(*run.missing);
  if (run.inRepo && run.fix && !run.repairErr) members["missing_base_repair"] = vcs::ToJSON(run.repair);
  if (run.publish) members["publish_uploads"] = publication::ToJSON(*run.publish);
  if (run.inRepo && run.fix) members["repair"] = vcs::ToJSON(run.workflow);
  if (run.fix && run.forgotten) members["forgotten_repos"] = *run.forgotten;
  if (run.inRepo && !run.staleErr) members["stale_stacks"] = vcs::ToJSON(run.stale);
  return members;
}

// The text output up to the outbox retry, and after it.
void printDoctorHead(std::ostream& out, const doctorRun& run) {
  printCaptureDoctor(out, run.doc.capture);
  if (run.databaseErr) out << ts::LabelWarning("Database", run.databaseErr->text()) << "\n";
  if (!run.databaseCovered.empty()) out << ts::LabelValue("Database", run.databaseCovered) << "\n";
  printPublishOutbox(out, run);
}

void printDoctorTail(std::ostream& out, const doctorRun& run) {
  printCodeIndex(out, run.codeIndex);
  if (run.inRepo) {
    printDoctorStaleStacks(out, run.fix, run.stale, run.staleErr);
    printDoctorMissingStackBaseRefs(out, run.fix, run.missing, run.repairErr, run.repair);
  }
  if (!run.databaseErr) printRecordedCommits(out, run.fix, run.recorded, run.lockProblems);
  if (run.fix) printForgottenRegistrations(out, run.forgotten);
  if (run.fix && run.inRepo)
    printWorkflowRepair(out, run.workflow, run.workflowErr, repairedBesideWorkflow(run));
  printDoctorVerdict(out, run);
}

Status runDoctor(const Context& ctx, Command& cmd, doctorFlags flags) {
  auto gathered = gatherDoctor(ctx, flags.fix);
  if (!gathered) return Fail(gathered.error());
  const doctorRun& run = *gathered;

  if (flags.json) {
    // Members in ascending key order.
    std::map<std::string, OJson> members = doctorJSONMembers(run);
    auto payload = [&] {
      OJson o = OJson::object();
      for (auto& [k, v] : members) o[k] = v;
      return o;
    };
    std::optional<Error> sendErr;
    if (flags.report) {
      std::vector<cloud::ReportLogFile> attachments;
      if (auto a = supportJSONAttachment("vorn-doctor.json", payload())) attachments.push_back(std::move(*a));
      auto sent = sendSupportReport(ctx, attachments);
      if (sent) {
        members["report"] = cli::ToJSON(*sent);
      } else {
        sendErr = sent.error();
        members["report_error"] = sent.error().text();
      }
    }
    if (auto st = writeJSON(cmd, payload()); !st) return st;
    if (sendErr) return Fail(*sendErr);
    if (auto verdict = doctorVerdict(run)) return Fail(*verdict);
    return {};
  }

  std::string copy;
  teeBuf tee(cmd.OutOrStdout().rdbuf(), copy);
  std::ostream teeStream(&tee);
  std::ostream& out = flags.report ? teeStream : cmd.OutOrStdout();

  printDoctorHead(out, run);
  if (run.publishRetryDue) retryPublishOutbox(ctx, out);
  printDoctorTail(out, run);
  out << std::flush;

  if (flags.report) {
    std::vector<cloud::ReportLogFile> attachments;
    if (auto a = supportAttachment("vorn-doctor.txt", copy)) attachments.push_back(std::move(*a));
    auto sent = sendSupportReport(ctx, attachments);
    if (!sent) return Fail(sent.error());
    printSupportReportResult(cmd.OutOrStdout(), sent->ID, sent->URL);
  }

  // The checks that could not run are among the verdict's problems: its line is the status.
  if (auto verdict = doctorVerdict(run)) return Fail(*verdict);
  return {};
}

}  // namespace

std::unique_ptr<Command> newDoctorCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "doctor";
  cmd->short_desc = "Fix current vorn state";
  cmd->args = ArgsRule::NoArgs();  // `vorn doctor fix` is not --fix: said, not ignored
  auto& f = cmd->Flags();
  f.Bool("json", false, "print machine-readable JSON");
  f.Bool("fix", false, "repair safe vorn workflow state issues");
  f.Bool("report", false, "send this diagnosis and recent vorn logs to support");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    doctorFlags flags;
    flags.json = c.Flags().GetBool("json").value_or(false);
    flags.fix = c.Flags().GetBool("fix").value_or(false);
    flags.report = c.Flags().GetBool("report").value_or(false);
    return runDoctor(ctx, c, flags);
  };
  return cmd;
}

}  // namespace vorn::cli
