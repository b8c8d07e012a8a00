/*
 * Folds the demux evidence rows of one revision into a review context, scores its risk and
 * summarises both. buildReviewContext passes the provenance inputs through, decodes five lists out
 * of the JSON of each row and merges them without duplicates. The finished lists then feed
 * computeRisk, and evidenceForContext reads the lists together with the risk, so the steps must
 * run in that order. Evidence that is absent or does not parse adds no list items and raises no
 * error.
 */
#include "reviewbundle/review_context.h"

#include <initializer_list>
#include <set>
#include <string_view>

#include "base/json.h"

namespace vorn::reviewbundle {
namespace {

using base::json::Json;

// The NUL between fields keeps their borders in the key: {"ab", "c"} and {"a", "bc"} would
// otherwise both become "abc", and one item would be dropped as a duplicate.
std::string dedupeKey(std::initializer_list<std::string_view> fields) {
  std::string key;
  bool first = true;
  for (auto f : fields) {
    if (!first) key += '\0';
    key += f;
    first = false;
  }
  return key;
}

// Appends the items whose key has not been seen in this revision yet.
template <class T, class KeyOf>
void mergeUnique(std::vector<T>& into, std::set<std::string>& seen, std::vector<T>& from, KeyOf keyOf) {
  // The first item with a given key wins and input order is kept. The key is built before the
  // move, while the item still holds its strings.
  for (auto& item : from) {
    if (seen.insert(keyOf(item)).second) into.push_back(std::move(item));
  }
}

// One list of a demux evidence context; a list that does not decode is empty.
cloud::ReviewContextPayload decodePart(const Json& context, const char* key) {
  if (!context.is_object()) return {};
  auto it = context.find(key);
  if (it == context.end()) return {};
  // The list is decoded alone in a fresh one-key object, so a malformed list is lost by itself and
  // the other lists of the same record survive.
  auto part = cloud::ReviewContextFromJSON(Json{{key, *it}});
  return part ? std::move(*part) : cloud::ReviewContextPayload{};
}

struct StatusScore {
  std::string signal;
  int points = 0;
};

// An empty status yields an empty signal, which computeRisk takes as nothing to add. A status
// outside the four known ones costs as much as "repo_local".
StatusScore provenanceStatusScore(std::string_view status) {
  if (status.empty()) return {};
  if (status == "absent") return {"missing_provenance", 20};
  if (status == "linked") return {"linked_session_provenance", 0};
  if (status == "explicit") return {"explicit_session_provenance", 0};
  if (status == "repo_local") return {"repo_local_provenance", 10};
  return {"unknown_provenance", 10};
}

}  // namespace

cloud::ReviewContextPayload buildReviewContext(
    const std::vector<std::string>& files, const std::vector<DemuxEvidencePayload>& evidence,
    const std::string& provenanceStatus, int64_t linkedSessionCount,
    const std::vector<reviewsource::ProvenanceSource>& provenanceSources,
    const std::vector<reviewsource::TranscriptSource>& transcriptSources,
    const std::vector<cloud::ReviewAgentProvenance>& agentProvenance) {
  cloud::ReviewContextPayload c;
  c.StructuralStatus = "unavailable";
  c.ProvenanceStatus = provenanceStatus;
  c.LinkedSessionCount = linkedSessionCount;
  c.ProvenanceSources = provenanceSources;
  c.AgentProvenance = agentProvenance;
  c.TranscriptSources = transcriptSources;

  std::set<std::string> warnings, facts, deps, symbols, labels;
  for (const auto& record : evidence) {
    // A record skipped here adds no list items but still counts in computeRisk, which gets the
    // whole evidence vector.
    if (!record.Evidence || record.Evidence->empty()) continue;
    auto parsed = base::json::Parse(*record.Evidence);
    if (!parsed) continue;
    auto w = decodePart(*parsed, "feasibility_warnings").FeasibilityWarnings;
    mergeUnique(c.FeasibilityWarnings, warnings, w, [](const cloud::ReviewFeasibilityWarning& x) {
      return dedupeKey({x.RevisionID, x.Severity, x.Source, x.Message});
    });
    auto f = decodePart(*parsed, "structural_facts").StructuralFacts;
    // Keyed by file alone: the first fact for a file stands, and later ones are dropped even if
    // their content differs.
    mergeUnique(c.StructuralFacts, facts, f, [](const cloud::ReviewStructuralFact& x) { return x.File; });
    auto d = decodePart(*parsed, "structural_dependencies").StructuralDependencies;
    mergeUnique(c.StructuralDependencies, deps, d, [](const cloud::ReviewStructuralDep& x) {
      return dedupeKey({x.FromFile, x.ToFile, x.Symbol});
    });
    auto s = decodePart(*parsed, "changed_symbols").ChangedSymbols;
    mergeUnique(c.ChangedSymbols, symbols, s, [](const cloud::ReviewChangedSymbol& x) {
      return dedupeKey({x.HunkID, x.File, x.Symbol});
    });
    auto l = decodePart(*parsed, "semantic_labels").SemanticLabels;
    mergeUnique(c.SemanticLabels, labels, l, [](const cloud::ReviewSemanticLabel& x) {
      return dedupeKey({x.Label, x.Source, x.Status});
    });
  }
  // Warnings and labels alone leave the status "unavailable".
  if (!c.StructuralFacts.empty() || !c.StructuralDependencies.empty() || !c.ChangedSymbols.empty())
    c.StructuralStatus = "available";

  c.Risk = computeRisk(files, evidence, c);
  c.Evidence = evidenceForContext(c);
  return c;
}

// Points add up per record, while a signal name is listed once. Two "absent" records at confidence
// 0.5 with three hunks each score 2*20 + 2*15 + 15 = 85, which is "high", yet show just three
// signals.
cloud::RiskPayload computeRisk(const std::vector<std::string>& files,
                               const std::vector<DemuxEvidencePayload>& evidence,
                               const cloud::ReviewContextPayload& context) {
  int64_t score = 0;
  std::vector<std::string> signals;
  auto add = [&](std::string signal, int points) {
    signals.push_back(std::move(signal));
    score += points;
  };
  if (files.size() >= 5) add("many_files", 20);

  size_t hunks = 0;
  // The statuses of the rows replace the context's status instead of adding to it. Without rows
  // the hunk count stays 0, so "many_hunks" cannot appear.
  if (!evidence.empty()) {
    for (const auto& record : evidence) {
      auto status = provenanceStatusScore(record.ProvenanceStatus);
      if (!status.signal.empty()) add(status.signal, status.points);
      // A confidence of 0, the field's default, is not scored as low, and neither is exactly 0.85.
      if (record.Confidence > 0 && record.Confidence < 0.85) add("low_demux_confidence", 15);
      hunks += record.HunkIDs.size();
    }
  } else {
    auto status = provenanceStatusScore(context.ProvenanceStatus);
    if (!status.signal.empty()) add(status.signal, status.points);
  }
  if (hunks >= 5) add("many_hunks", 15);
  if (!context.StructuralDependencies.empty()) add("structural_dependencies", 10);
  for (const auto& w : context.FeasibilityWarnings) {
    // One warning is enough for "medium" (50), and two reach 100 by themselves.
    if (w.Severity == "warning")
      add("warning:" + w.Source, 50);
    else
      add("info:" + w.Source, 5);
  }

  cloud::RiskPayload risk;
  risk.Score = score > 100 ? 100 : score;
  // Both limits are inclusive: 60 is "high", 59 and 25 are "medium", 24 is "low".
  risk.Level = risk.Score >= 60 ? "high" : risk.Score >= 25 ? "medium" : "low";
  std::set<std::string> seen;
  for (auto& s : signals) {
    if (!s.empty() && seen.insert(s).second) risk.Signals.push_back(std::move(s));
  }
  return risk;
}

std::vector<cloud::ReviewEvidencePayload> evidenceForContext(const cloud::ReviewContextPayload& c) {
  auto size = [](const auto& list) { return static_cast<int64_t>(list.size()); };
  // Without signals the risk entry carries JSON null, not an empty array.
  Json signals = c.Risk.Signals.empty() ? Json(nullptr) : Json(c.Risk.Signals);
  return {
      {"provenance",
       "change_sessions",
       c.ProvenanceStatus,
       {{"linked_session_count", c.LinkedSessionCount},
        {"transcript_source_count", size(c.TranscriptSources)}}},
      {"structural",
       "local_static_analysis",
       c.StructuralStatus,
       {{"changed_symbol_count", size(c.ChangedSymbols)},
        {"feasibility_warning_count", size(c.FeasibilityWarnings)},
        {"structural_dependency_count", size(c.StructuralDependencies)},
        {"structural_fact_count", size(c.StructuralFacts)}}},
      {"risk", "reviewbundle.computeRisk", c.Risk.Level, {{"score", c.Risk.Score}, {"signals", signals}}},
      {"semantic_labels", "local_bm25", "available", {{"label_count", size(c.SemanticLabels)}}},
  };
}

}  // namespace vorn::reviewbundle
