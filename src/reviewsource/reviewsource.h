#pragma once
// The provenance status and source lists of one revision, as the review bundle records them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorn::reviewsource {

struct ProvenanceSource {
  std::string SessionID;
  std::string Status;
  std::string Source;
};

struct TranscriptSource {
  std::string SessionID;
  std::string RequestID;
  std::optional<std::string> ResponseID;
  std::string Provider;
  std::optional<std::string> Model;
  int64_t CreatedAt = 0;  // Unix ms
  std::string Status;
  std::string Source;
};

struct Graph {
  std::string ProvenanceStatus;
  int64_t LinkedSessionCount = 0;
  std::vector<ProvenanceSource> ProvenanceSources;
  std::vector<TranscriptSource> TranscriptSources;
};

// {"session_id", "status", "source"}.
base::json::OJson ToJSON(const ProvenanceSource& s);
// Keys in order; "response_id" and "model" left out when absent, "provider" when empty.
base::json::OJson ToJSON(const TranscriptSource& s);

// evidenceStatuses: the provenance_status values of the change's demux evidence rows;
// sessionIDs: its linked session ids (empty entries count as links).
Graph BuildGraph(const std::vector<std::string>& evidenceStatuses, const std::vector<std::string>& sessionIDs,
                 const std::vector<TranscriptSource>& transcriptSources);

}  // namespace vorn::reviewsource
