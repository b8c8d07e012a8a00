#pragma once
// The evidence log, into which every context source of one review records its state, the
// warnings made from it, and the report's sentence for a review without findings.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"

namespace vorn::codereview {

// One review's log. Retrievers share it through their inputs and record from several threads
// at once, so every operation holds the log's mutex.
struct EvidenceLog {
  // Appends the status with its source trimmed (a blank source is dropped) and a blank state
  // read as "ok".
  void Record(EvidenceStatus status);
  // A copy of the recorded statuses, sorted stably by source, then namespace.
  std::vector<EvidenceStatus> Statuses() const;

 private:
  mutable std::mutex mu_;
  std::vector<EvidenceStatus> statuses_;
};

// The same through a shared reference, which may be null: then nothing is recorded and nothing
// is read.
void Record(const std::shared_ptr<EvidenceLog>& log, EvidenceStatus status);
std::vector<EvidenceStatus> Statuses(const std::shared_ptr<EvidenceLog>& log);

// The retriever's EvidenceSource when it offers a non-blank one, else its type name qualified by
// its namespace ("codereview.LocalContextRetriever").
std::string evidenceSourceName(const ContextRetriever& retriever);

// One warning per source that was not read fully.
std::vector<std::string> EvidenceWarnings(const std::vector<EvidenceStatus>& statuses);
// One line describing a status: "source (namespace): state, N snippet(s) — detail".
std::string EvidenceSummaryLine(const EvidenceStatus& status);
// The report's sentence for a review mode without findings, honest about partial coverage.
std::string noFindingsMessage(std::string_view review_mode, const Coverage& coverage);

}  // namespace vorn::codereview
