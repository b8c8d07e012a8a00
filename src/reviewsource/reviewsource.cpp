/*
 * Derives one provenance status for a revision from its evidence rows and session links, then
 * stamps it on every session and transcript source it puts in the graph.
 */
#include "reviewsource/reviewsource.h"

namespace vorn::reviewsource {
namespace {

constexpr const char* kChangeSessions = "change_sessions";

std::string ProvenanceStatus(const std::vector<std::string>& evidenceStatuses,
                             const std::vector<std::string>& sessionIDs) {
  if (evidenceStatuses.empty()) return sessionIDs.empty() ? "absent" : "linked";
  // "absent" ends the scan at once. "repo_local" beats an empty status in either order: {"",
  // "repo_local"} goes from "unknown" to "repo_local", and {"repo_local", ""} stays at
  // "repo_local".
  std::string status = "explicit";
  for (const auto& s : evidenceStatuses) {
    if (s == "absent") return "absent";
    if (s == "repo_local") {
      status = "repo_local";
    } else if (s.empty() && status == "explicit") {
      status = "unknown";
    }
  }
  return status;
}

}  // namespace

base::json::OJson ToJSON(const ProvenanceSource& s) { return fields::kProvenanceSource.Write(s); }
base::json::OJson ToJSON(const TranscriptSource& s) { return fields::kTranscriptSource.Write(s); }

Graph BuildGraph(const std::vector<std::string>& evidenceStatuses, const std::vector<std::string>& sessionIDs,
                 const std::vector<TranscriptSource>& transcriptSources) {
  Graph g;
  g.ProvenanceStatus = ProvenanceStatus(evidenceStatuses, sessionIDs);
  // Empty ids are counted here but get no source below, so {"a", ""} gives a count of 2 and one
  // source.
  g.LinkedSessionCount = static_cast<int64_t>(sessionIDs.size());
  for (const auto& id : sessionIDs) {
    if (id.empty()) continue;
    g.ProvenanceSources.push_back({id, g.ProvenanceStatus, kChangeSessions});
  }
  for (const auto& t : transcriptSources) {
    if (t.SessionID.empty() || t.RequestID.empty()) continue;
    TranscriptSource out = t;
    // The caller's Status is overwritten, while its Source is kept unless empty.
    out.Status = g.ProvenanceStatus;
    if (out.Source.empty()) out.Source = kChangeSessions;
    g.TranscriptSources.push_back(std::move(out));
  }
  return g;
}

}  // namespace vorn::reviewsource
