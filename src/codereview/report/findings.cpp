/*
 * Combines finding lists, labels cited sources and turns findings with their nested records into
 * JSON. mergeFindings orders its result by strengthRank, the same scale the fail-on gate compares
 * against, so a change in the ranks moves both. The JSON side is a set of constant field tables
 * that the ToJSON overloads write through, the one for a finding being built on those of its
 * nested records.
 */
#include "codereview/report/findings.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_fields.h"
#include "base/strings.h"

namespace vorn::codereview {

using base::TrimSpace;

// An unknown strength sorts last and can fail the gate only at a level whose rank is 3.
int strengthRank(std::string_view strength) {
  if (strength == kStrengthBlocking) return 0;
  if (strength == kStrengthStrong) return 1;
  if (strength == kStrengthWorthExploring) return 2;
  return 3;
}

std::vector<Finding> mergeFindings(const std::vector<Finding>& first, const std::vector<Finding>& second) {
  std::vector<Finding> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const Finding& f : *list) {
      // The trimmed id is only the key for spotting repeats; the finding is copied with its id as
      // it came. If first holds "a.1" and second holds " a.1 ", the one from first stays, because
      // that list is walked first.
      std::string id = TrimSpace(f.ID);
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    int ra = strengthRank(a.Strength), rb = strengthRank(b.Strength);
    if (ra != rb) return ra < rb;
    // Ids compare as plain text, so "ai.review.10" comes before "ai.review.2" at equal strength.
    return a.ID < b.ID;
  });
  return out;
}

std::string ResolvedSourceLabel(const ResolvedSource& source) {
  // An opaque source always returns inside this branch, so its file and ref never reach the label.
  if (source.Opaque) {
    if (std::string p = TrimSpace(source.Publisher); !p.empty()) return p;
    if (std::string k = TrimSpace(source.Kind); !k.empty()) return k;
    return "review resource";
  }
  if (std::string file = TrimSpace(source.File); !file.empty()) {
    // "a.cc" with StartLine 12 gives "a.cc:12"; with the default 0 it gives just "a.cc".
    if (source.StartLine > 0) return file + ":" + std::to_string(source.StartLine);
    return file;
  }
  for (const std::string* v : {&source.Ref, &source.Publisher, &source.Kind})
    if (std::string t = TrimSpace(*v); !t.empty()) return t;
  return "";
}

namespace {

using base::json::Always;
using base::json::DeclareWritten;
using base::json::OmitEmpty;

constexpr auto kEvidence =
    DeclareWritten<Evidence>(Always("label", &Evidence::Label), Always("value", &Evidence::Value));

constexpr auto kAnchor =
    DeclareWritten<FindingAnchor>(Always("file", &FindingAnchor::File), Always("line", &FindingAnchor::Line));

constexpr auto kMergedFinding = DeclareWritten<MergedFinding>(
    OmitEmpty("id", &MergedFinding::ID), OmitEmpty("reviewer", &MergedFinding::Reviewer),
    OmitEmpty("title", &MergedFinding::Title), OmitEmpty("summary", &MergedFinding::Summary),
    OmitEmpty("recommendation", &MergedFinding::Recommendation));

constexpr auto kResolvedSource = DeclareWritten<ResolvedSource>(
    OmitEmpty("id", &ResolvedSource::ID), OmitEmpty("kind", &ResolvedSource::Kind),
    OmitEmpty("publisher", &ResolvedSource::Publisher), OmitEmpty("opaque", &ResolvedSource::Opaque),
    OmitEmpty("ref", &ResolvedSource::Ref), OmitEmpty("file", &ResolvedSource::File),
    OmitEmpty("start_line", &ResolvedSource::StartLine), OmitEmpty("end_line", &ResolvedSource::EndLine),
    OmitEmpty("url", &ResolvedSource::URL));

// The nested tables are passed in as values, so they have to be defined above this one. The quoted
// keys are the output format: renaming one changes what readers of the JSON find, while renaming a
// member does not.
constexpr auto kFinding = DeclareWritten<Finding>(
    Always("id", &Finding::ID), OmitEmpty("scopes", &Finding::Scopes), Always("title", &Finding::Title),
    OmitEmpty("summary", &Finding::Summary), OmitEmpty("benefit", &Finding::Benefit),
    OmitEmpty("evidence", &Finding::Evidence, kEvidence), OmitEmpty("anchors", &Finding::Anchors, kAnchor),
    OmitEmpty("file", &Finding::File), OmitEmpty("line", &Finding::Line),
    OmitEmpty("corroboration", &Finding::Corroboration),
    OmitEmpty("merged_findings", &Finding::MergedFindings, kMergedFinding),
    OmitEmpty("resolved_sources", &Finding::ResolvedSources, kResolvedSource),
    OmitEmpty("recommendation", &Finding::Recommendation), OmitEmpty("strength", &Finding::Strength),
    OmitEmpty("source_ids", &Finding::SourceIDs), OmitEmpty("source_publishers", &Finding::SourcePublishers));

}  // namespace

OJson ToJSON(const codereview::Evidence& e) { return kEvidence.Write(e); }
OJson ToJSON(const FindingAnchor& a) { return kAnchor.Write(a); }
OJson ToJSON(const MergedFinding& m) { return kMergedFinding.Write(m); }
OJson ToJSON(const ResolvedSource& s) { return kResolvedSource.Write(s); }
OJson ToJSON(const Finding& f) { return kFinding.Write(f); }

}  // namespace vorn::codereview
