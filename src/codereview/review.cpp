/*
 * Turns the review's records into the JSON document that ReportJSON returns as text. One constant
 * table for each record pairs the JSON keys with the members they are read from, and the ToJSON
 * overloads hand a record to its table. The report's table takes the tables of the records nested
 * in it, so a table must be defined before the one that names it. The overloads for smaller
 * records also serve the review brief, which writes its docs, triage, source references and
 * evidence through them. Nothing here keeps state between calls.
 */
#include "codereview/review.h"

#include "base/json_fields.h"

namespace vorn::codereview {

namespace {

using base::json::Always;
using base::json::DeclareWritten;
using base::json::NullEmpty;
using base::json::OmitEmpty;

// Both keys are written with Always, so a document that does not exist still appears, with present
// set to false.
constexpr auto kFilePresence = DeclareWritten<FilePresence>(Always("path", &FilePresence::Path),
                                                            Always("present", &FilePresence::Present));

constexpr auto kSource = DeclareWritten<Source>(
    Always("id", &Source::ID), OmitEmpty("title", &Source::Title), OmitEmpty("url", &Source::URL),
    OmitEmpty("publisher", &Source::Publisher), OmitEmpty("scopes", &Source::Scopes));

// Shared by the report's source_refs and the brief's, so renaming a key here changes both
// documents.
constexpr auto kSourceRef = DeclareWritten<SourceRef>(
    Always("id", &SourceRef::ID), Always("kind", &SourceRef::Kind), OmitEmpty("title", &SourceRef::Title),
    OmitEmpty("url", &SourceRef::URL), OmitEmpty("source", &SourceRef::Source),
    OmitEmpty("publisher", &SourceRef::Publisher), OmitEmpty("file", &SourceRef::File),
    OmitEmpty("start_line", &SourceRef::StartLine), OmitEmpty("end_line", &SourceRef::EndLine),
    OmitEmpty("commit", &SourceRef::Commit), OmitEmpty("session_id", &SourceRef::SessionID),
    OmitEmpty("request_id", &SourceRef::RequestID), OmitEmpty("response_id", &SourceRef::ResponseID),
    OmitEmpty("chunk_hash", &SourceRef::ChunkHash));

// No key is Always here, because a triage that did not run leaves all four members empty. The
// triage key itself is Always in kReport.
constexpr auto kChangeTriage = DeclareWritten<ChangeTriage>(
    OmitEmpty("class", &ChangeTriage::Class), OmitEmpty("risk_tags", &ChangeTriage::RiskTags),
    OmitEmpty("languages", &ChangeTriage::Languages), OmitEmpty("rationale", &ChangeTriage::Rationale));

constexpr auto kEvidenceStatus = DeclareWritten<EvidenceStatus>(
    Always("source", &EvidenceStatus::Source), OmitEmpty("namespace", &EvidenceStatus::Namespace),
    Always("state", &EvidenceStatus::State), OmitEmpty("detail", &EvidenceStatus::Detail),
    OmitEmpty("snippets", &EvidenceStatus::Snippets));

constexpr auto kSkippedTool =
    DeclareWritten<SkippedTool>(Always("name", &SkippedTool::Name), Always("reason", &SkippedTool::Reason));

// Total and read are Always, so a count of zero is still stated. The entry for skipped_tools also
// needs kSkippedTool, because its elements are records and not plain strings.
constexpr auto kCoverage = DeclareWritten<Coverage>(
    OmitEmpty("subject", &Coverage::Subject), OmitEmpty("units", &Coverage::Units),
    Always("total", &Coverage::Total), Always("read", &Coverage::Read),
    OmitEmpty("truncated", &Coverage::Truncated), OmitEmpty("shards", &Coverage::Shards),
    OmitEmpty("shards_failed", &Coverage::ShardsFailed),
    OmitEmpty("context_dropped", &Coverage::ContextDropped), OmitEmpty("out_of_scope", &Coverage::OutOfScope),
    OmitEmpty("planned", &Coverage::Planned),
    OmitEmpty("skipped_tools", &Coverage::SkippedTools, kSkippedTool));

// A new member of Report stays out of the JSON until it gets an entry here; Verbose, Color and
// ReviewBaseUnknown have none. Findings is the one entry under NullEmpty, since its optional keeps
// "no list" apart from "a list with nothing in it". Both booleans, deep and reviewed, are Always,
// so false is stated too.
constexpr auto kReport = DeclareWritten<Report>(
    OmitEmpty("repo_root", &Report::RepoRoot), OmitEmpty("scope", &Report::Scope),
    Always("deep", &Report::Deep), OmitEmpty("focus", &Report::Focus), OmitEmpty("prompt", &Report::Prompt),
    OmitEmpty("baseline_scopes", &Report::BaselineScopes), OmitEmpty("docs", &Report::Docs, kFilePresence),
    OmitEmpty("dependency_files", &Report::DependencyFiles),
    Always("test_file_count", &Report::TestFileCount),
    Always("tracked_file_count", &Report::TrackedFileCount),
    OmitEmpty("changed_files", &Report::ChangedFiles),
    OmitEmpty("observation_labels", &Report::ObservationLabels), NullEmpty("findings", &Report::Findings),
    OmitEmpty("sources", &Report::Sources, kSource),
    OmitEmpty("source_refs", &Report::SourceRefs, kSourceRef), OmitEmpty("reviewer", &Report::Reviewer),
    OmitEmpty("review_models", &Report::ReviewModels),
    OmitEmpty("review_transport", &Report::ReviewTransport),
    Always("context_snippets", &Report::ContextSnippets), Always("triage", &Report::Triage, kChangeTriage),
    OmitEmpty("no_findings_message", &Report::NoFindingsMessage),
    OmitEmpty("degraded_reasons", &Report::DegradedReasons),
    OmitEmpty("evidence", &Report::Evidence, kEvidenceStatus),
    Always("coverage", &Report::Coverage, kCoverage), Always("reviewed", &Report::Reviewed),
    OmitEmpty("review_mode", &Report::ReviewMode), OmitEmpty("review_base", &Report::ReviewBase),
    OmitEmpty("review_range", &Report::ReviewRange), OmitEmpty("review_target", &Report::ReviewTarget));

}  // namespace

OJson ToJSON(const FilePresence& p) { return kFilePresence.Write(p); }
OJson ToJSON(const codereview::Source& s) { return kSource.Write(s); }
OJson ToJSON(const SourceRef& r) { return kSourceRef.Write(r); }
OJson ToJSON(const ChangeTriage& t) { return kChangeTriage.Write(t); }
OJson ToJSON(const EvidenceStatus& s) { return kEvidenceStatus.Write(s); }
OJson ToJSON(const codereview::Coverage& c) { return kCoverage.Write(c); }
OJson ToJSON(const Report& r) { return kReport.Write(r); }

// The Result of EncodeFile is passed on unchanged, so an encoding failure reaches the caller as an
// error.
Result<std::string> ReportJSON(const Report& r) { return base::json::EncodeFile(ToJSON(r), true); }

}  // namespace vorn::codereview
