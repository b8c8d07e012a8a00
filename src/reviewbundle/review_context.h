#pragma once
// The review context of one pushed revision: where its code came from, what local analysis
// recorded about its structure, and a risk score with the signals behind it. Pure computation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/artifact.h"
#include "reviewsource/reviewsource.h"

namespace vorn::reviewbundle {

// One row of change_demux_evidence.
struct DemuxEvidencePayload {
  int64_t ID = 0;
  std::string DemuxProposalID;
  std::string RevisionProposalID;
  std::string Intent;
  std::vector<std::string> Files;
  std::vector<std::string> HunkIDs;
  bool UseHunks = false;
  double Confidence = 0;
  std::string ProvenanceStatus;
  std::optional<std::string> Evidence;  // raw JSON text, present only when it is valid JSON
  int64_t CreatedAt = 0;
};

// files: the revision's stored changed-file list; evidence in row order.
cloud::ReviewContextPayload buildReviewContext(
    const std::vector<std::string>& files, const std::vector<DemuxEvidencePayload>& evidence,
    const std::string& provenanceStatus, int64_t linkedSessionCount,
    const std::vector<reviewsource::ProvenanceSource>& provenanceSources,
    const std::vector<reviewsource::TranscriptSource>& transcriptSources,
    const std::vector<cloud::ReviewAgentProvenance>& agentProvenance);

cloud::RiskPayload computeRisk(const std::vector<std::string>& files,
                               const std::vector<DemuxEvidencePayload>& evidence,
                               const cloud::ReviewContextPayload& context);

// Always four entries: provenance, structural, risk, semantic labels.
std::vector<cloud::ReviewEvidencePayload> evidenceForContext(const cloud::ReviewContextPayload& context);

}  // namespace vorn::reviewbundle
