/*
 * Orders, merges and labels review findings and writes them as JSON. strengthRank gives the order
 * that mergeFindings sorts by, a lower number being a stronger finding, and ResolvedSourceLabel
 * picks one readable name for a source. The ToJSON overloads build on one another: the one for
 * Finding passes its nested evidence, anchors, merged findings and sources back through the
 * smaller ones.
 */
#include "codereview/findings.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_put.h"
#include "base/strings.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::PutBool;
using base::json::PutInt;
using base::json::PutRecords;
using base::json::PutText;
using base::json::PutTexts;

// The match is exact in case and spacing; other text, an empty strength included, ranks 3 with the
// weakest.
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
      std::string id = TrimSpace(f.ID);
      // The set spans both lists, so for a repeated id the copy from first wins; a finding whose
      // id is blank after trimming is dropped.
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    int ra = strengthRank(a.Strength), rb = strengthRank(b.Strength);
    if (ra != rb) return ra < rb;
    return a.ID < b.ID;
  });
  return out;
}

std::string ResolvedSourceLabel(const ResolvedSource& source) {
  // An opaque source does not show its file or ref in the label; it falls back from publisher to
  // kind to a fixed text.
  if (source.Opaque) {
    if (std::string p = TrimSpace(source.Publisher); !p.empty()) return p;
    if (std::string k = TrimSpace(source.Kind); !k.empty()) return k;
    return "review resource";
  }
  if (std::string file = TrimSpace(source.File); !file.empty()) {
    // File a.cc with StartLine 12 gives a.cc:12; a start of 0 or less leaves the bare name.
    if (source.StartLine > 0) return file + ":" + std::to_string(source.StartLine);
    return file;
  }
  for (const std::string* v : {&source.Ref, &source.Publisher, &source.Kind})
    if (std::string t = TrimSpace(*v); !t.empty()) return t;
  return "";
}

OJson ToJSON(const codereview::Evidence& e) {
  OJson o = OJson::object();
  o["label"] = e.Label;
  o["value"] = e.Value;
  return o;
}

OJson ToJSON(const FindingAnchor& a) {
  OJson o = OJson::object();
  o["file"] = a.File;
  o["line"] = a.Line;
  return o;
}

OJson ToJSON(const MergedFinding& m) {
  OJson o = OJson::object();
  PutText(o, "id", m.ID);
  PutText(o, "reviewer", m.Reviewer);
  PutText(o, "title", m.Title);
  PutText(o, "summary", m.Summary);
  PutText(o, "recommendation", m.Recommendation);
  return o;
}

OJson ToJSON(const ResolvedSource& s) {
  OJson o = OJson::object();
  PutText(o, "id", s.ID);
  PutText(o, "kind", s.Kind);
  PutText(o, "publisher", s.Publisher);
  PutBool(o, "opaque", s.Opaque);
  PutText(o, "ref", s.Ref);
  PutText(o, "file", s.File);
  PutInt(o, "start_line", s.StartLine);
  PutInt(o, "end_line", s.EndLine);
  PutText(o, "url", s.URL);
  return o;
}

OJson ToJSON(const Finding& f) {
  // A generic lambda lets one name reach the right ToJSON overload for four record types.
  auto write = [](const auto& x) { return ToJSON(x); };
  OJson o = OJson::object();
  o["id"] = f.ID;
  PutTexts(o, "scopes", f.Scopes);
  o["title"] = f.Title;
  PutText(o, "summary", f.Summary);
  PutText(o, "benefit", f.Benefit);
  PutRecords(o, "evidence", f.Evidence, write);
  PutRecords(o, "anchors", f.Anchors, write);
  PutText(o, "file", f.File);
  PutInt(o, "line", f.Line);
  PutTexts(o, "corroboration", f.Corroboration);
  PutRecords(o, "merged_findings", f.MergedFindings, write);
  PutRecords(o, "resolved_sources", f.ResolvedSources, write);
  PutText(o, "recommendation", f.Recommendation);
  PutText(o, "strength", f.Strength);
  PutTexts(o, "source_ids", f.SourceIDs);
  PutTexts(o, "source_publishers", f.SourcePublishers);
  return o;
}

}  // namespace vorn::codereview
