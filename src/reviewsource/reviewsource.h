#pragma once
// The provenance status and source lists of one revision, as the review bundle records them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"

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

namespace fields {
using base::json::Always;
using base::json::Declare;
using base::json::OmitEmpty;

inline constexpr auto kProvenanceSource = Declare<ProvenanceSource>(
    "reviewsource.ProvenanceSource", Always("session_id", &ProvenanceSource::SessionID),
    Always("status", &ProvenanceSource::Status), Always("source", &ProvenanceSource::Source));

// "response_id" and "model" left out when absent, "provider" when empty.
inline constexpr auto kTranscriptSource = Declare<TranscriptSource>(
    "reviewsource.TranscriptSource", Always("session_id", &TranscriptSource::SessionID),
    Always("request_id", &TranscriptSource::RequestID),
    OmitEmpty("response_id", &TranscriptSource::ResponseID),
    OmitEmpty("provider", &TranscriptSource::Provider), OmitEmpty("model", &TranscriptSource::Model),
    Always("created_at", &TranscriptSource::CreatedAt), Always("status", &TranscriptSource::Status),
    Always("source", &TranscriptSource::Source));
}  // namespace fields

base::json::OJson ToJSON(const ProvenanceSource& s);
base::json::OJson ToJSON(const TranscriptSource& s);

// evidenceStatuses: the provenance_status values of the change's demux evidence rows;
// sessionIDs: its linked session ids (empty entries count as links).
Graph BuildGraph(const std::vector<std::string>& evidenceStatuses, const std::vector<std::string>& sessionIDs,
                 const std::vector<TranscriptSource>& transcriptSources);

}  // namespace vorn::reviewsource
