/*
 * Keeps what each context source reported about its own reading and turns it into text for the
 * report. Statuses enter through a mutex-guarded log that trims their source names, and leave as a
 * sorted copy; the warnings then group statuses by exact source name, which relies on that
 * trimming. Separately, coverage counts yield a verdict of complete or partial and a descriptive
 * sentence, and the message for a review without findings chooses its wording by the verdict and
 * appends the sentence.
 */
#include "codereview/report/evidence.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "base/strings.h"

namespace vorn::codereview {

using base::TrimSpace;

// A source that was read but held nothing ("empty") is not degraded and gives no warning.
bool EvidenceStatus::Degraded() const { return State == "missing" || State == "unavailable"; }

void EvidenceLog::Record(EvidenceStatus status) {
  status.Source = TrimSpace(status.Source);
  if (status.Source.empty()) return;
  if (base::IsBlank(status.State)) status.State = "ok";
  // Held for the append alone; the status is a private copy until then.
  std::lock_guard lock(mu_);
  statuses_.push_back(std::move(status));
}

std::vector<EvidenceStatus> EvidenceLog::Statuses() const {
  std::vector<EvidenceStatus> out;
  {
    // The lock covers just the copy, so sorting does not hold up threads that are recording.
    std::lock_guard lock(mu_);
    out = statuses_;
  }
  // Threads record in no fixed order, so sorting makes the output steady; entries equal in source
  // and namespace keep their recording order.
  std::stable_sort(out.begin(), out.end(), [](const EvidenceStatus& a, const EvidenceStatus& b) {
    if (a.Source != b.Source) return a.Source < b.Source;
    return a.Namespace < b.Namespace;
  });
  return out;
}

void Record(const std::shared_ptr<EvidenceLog>& log, EvidenceStatus status) {
  if (log) log->Record(std::move(status));
}

std::vector<EvidenceStatus> Statuses(const std::shared_ptr<EvidenceLog>& log) {
  return log ? log->Statuses() : std::vector<EvidenceStatus>{};
}

namespace {

// "vorn::codereview::LocalContextRetriever" -> "codereview.LocalContextRetriever".
std::string packageTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter. If it fails, the raw type name
  // is used instead.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string full = status == 0 && demangled ? demangled.get() : type.name();
  std::vector<std::string> parts;
  for (auto& p : base::Split(full, "::"))
    if (p != "(anonymous namespace)") parts.push_back(p);
  // A name without an enclosing namespace has nothing to qualify it and is returned whole.
  if (parts.size() < 2) return full;
  return parts[parts.size() - 2] + "." + parts.back();
}

std::string statusDetail(const EvidenceStatus& s) {
  std::string detail = TrimSpace(s.Detail);
  if (!detail.empty()) return detail;
  if (s.State == "missing") return "not indexed";
  if (s.State == "unavailable") return "query failed";
  return s.State;
}

// The source, then " (namespace)" when there is one.
std::string statusLabel(const EvidenceStatus& s) {
  std::string ns = TrimSpace(s.Namespace);
  return ns.empty() ? s.Source : s.Source + " (" + ns + ")";
}

}  // namespace

// Works in two passes, because whether a missing namespace matters depends on statuses that may
// come later in the list. A failed query ("unavailable") is kept even when another namespace of
// its source answered.
std::vector<std::string> EvidenceWarnings(const std::vector<EvidenceStatus>& statuses) {
  std::set<std::string, std::less<>> read_something, read_ok;
  for (const auto& s : statuses) {
    if (s.State == "ok" || s.State == "empty") read_something.insert(s.Source);
    if (s.State == "ok") read_ok.insert(s.Source);
  }
  // A missing namespace is no loss when another namespace of the same source answered.
  std::vector<std::pair<std::string, std::vector<EvidenceStatus>>> groups;
  for (const auto& s : statuses) {
    if (!s.Degraded()) continue;
    if (s.State == "missing" && read_something.contains(s.Source)) continue;
    // A linear search over a vector keeps the groups in the order their sources first appear.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.Source; });
    if (it == groups.end()) it = groups.insert(groups.end(), {s.Source, {}});
    it->second.push_back(s);
  }

  std::vector<std::string> out;
  for (auto& [source, group] : groups) {
    // Failed queries are listed ahead of missing namespaces; within each kind the incoming order
    // stays.
    std::stable_sort(group.begin(), group.end(), [](const EvidenceStatus& a, const EvidenceStatus& b) {
      return a.State == "unavailable" && b.State != "unavailable";
    });
    const bool has_ok = read_ok.contains(source);
    // A lone problem with no successful read beside it gets the short form, such as "docs (api):
    // not indexed".
    if (group.size() == 1 && !has_ok) {
      out.push_back(statusLabel(group[0]) + ": " + statusDetail(group[0]));
      continue;
    }
    std::vector<std::string> items;
    for (const auto& s : group) {
      std::string ns = TrimSpace(s.Namespace);
      items.push_back((ns.empty() ? s.State : ns) + ": " + statusDetail(s));
    }
    const std::string n = std::to_string(group.size());
    const std::string list = base::Join(items, "; ");
    // With "docs" ok in namespace a and unavailable in b without detail, this gives "docs: read in
    // part — 1 namespace(s) could not be read (b: query failed)".
    out.push_back(has_ok ? source + ": read in part — " + n + " namespace(s) could not be read (" + list + ")"
                         : source + ": none of " + n + " namespace(s) could be read (" + list + ")");
  }
  return out;
}

std::string EvidenceSummaryLine(const EvidenceStatus& status) {
  std::string line = statusLabel(status) + ": " + status.State;
  if (status.Snippets > 0) line += ", " + std::to_string(status.Snippets) + " snippet(s)";
  std::string detail = TrimSpace(status.Detail);
  if (!detail.empty()) line += " — " + detail;
  return line;
}

std::string evidenceSourceName(const ContextRetriever& retriever) {
  // Naming is an optional interface, found by a cast at run time; a retriever without it, or with
  // a blank name, falls through to its dynamic type.
  if (const auto* namer = dynamic_cast<const evidenceNamer*>(&retriever)) {
    std::string name = TrimSpace(namer->EvidenceSource());
    if (!name.empty()) return name;
  }
  return packageTypeName(typeid(retriever));
}

std::vector<std::string> ReviewBrief::DegradedEvidence() const { return EvidenceWarnings(Evidence); }

// Dropped context and out-of-scope files do not count against completeness; unread, truncated or
// failed parts do.
bool Coverage::Complete() const { return Planned && Read >= Total && Truncated == 0 && ShardsFailed == 0; }

// Not the plain opposite of complete: coverage that was never planned is neither, so it does not
// trigger the partial wording.
bool Coverage::Partial() const { return Planned && !Complete(); }

namespace {

// The statement with a sentence for each analyser that did not run.
std::string withSkippedTools(std::string s, const std::vector<SkippedTool>& skipped) {
  for (const auto& t : skipped) {
    // The space is added only after existing text, so a statement made of skipped tools alone has
    // no leading blank.
    if (!s.empty()) s += " ";
    s += "`" + TrimSpace(t.Name) + "` did not run: " + TrimSpace(t.Reason) + ".";
  }
  return s;
}

}  // namespace

std::string Coverage::Statement() const {
  // With nothing planned or nothing to read there are no counts to report, but analysers that did
  // not run are still named.
  if (!Planned || Total == 0) return withSkippedTools("", SkippedTools);
  std::string units = TrimSpace(Units);
  if (units.empty()) units = "files";
  // One file is "the 1 changed file", never "all 1 changed files".
  if (Total == 1 && units.ends_with('s')) units.pop_back();
  // Read 3 of 10 gives "Read 3 of 10 files"; 4 of 4 gives "Read all 4 files".
  std::string s = Read < Total ? "Read " + std::to_string(Read) + " of " + std::to_string(Total) + " " + units
                  : Total == 1 ? "Read the 1 " + units
                               : "Read all " + std::to_string(Total) + " " + units;
  if (std::string subject = TrimSpace(Subject); !subject.empty()) s += " in " + subject;
  if (Shards > 1) s += " across " + std::to_string(Shards) + " parallel reviews";
  s += ".";
  if (OutOfScope > 0)
    s += " " + std::to_string(OutOfScope) +
         " further tracked file(s) are outside the review's source scope (docs, testdata, vendored, "
         "generated).";
  if (Truncated > 0)
    s += " " + std::to_string(Truncated) + " were too large to send whole and were read in part.";
  if (ShardsFailed > 0)
    s += " " + std::to_string(ShardsFailed) + " of " + std::to_string(Shards) +
         " parallel reviews failed, so that share of the subject was not reviewed at all.";
  if (ContextDropped > 0)
    s += " " + std::to_string(ContextDropped) + " lower-ranked context snippet(s) did not fit the budget.";
  return withSkippedTools(std::move(s), SkippedTools);
}

std::string noFindingsMessage(std::string_view review_mode, const Coverage& coverage) {
  const bool repo = review_mode == "repo";
  const std::string subject = repo ? "the repository" : "this change";
  // A partial review must not read as approval of the whole subject, so the claim is limited to
  // the reviewed part and the coverage statement says what was left out.
  if (coverage.Partial()) {
    const std::string part =
        repo ? "the part of the repository that was reviewed" : "the part of this change that was reviewed";
    return "No material issues found in " + part + ". This is not a clean bill of health for " + subject +
           ": " + coverage.Statement();
  }
  std::string out = "No material issues found in " + subject + ".";
  // The statement is empty when nothing was planned and no analyser was skipped; the message then
  // ends after its first sentence.
  if (std::string statement = coverage.Statement(); !statement.empty()) out += " " + statement;
  return out;
}

}  // namespace vorn::codereview
