/*
 * Converts the cloud API's records to and from JSON. A constant table for each record pairs every
 * key with a member and with a rule for empty values. The ToJSON overloads write requests through
 * their tables, and the FromJSON functions read replies through theirs. The table of a nested
 * record is passed to the table of the record that holds it, so it has to be declared first. The
 * key spellings are the contract with the server and are not uniform: some records use camelCase,
 * others snake_case.
 */
#include "cloud/wire.h"

#include "base/json_fields.h"

namespace vorn::cloud {

using base::json::Json;
using base::json::OJson;

// Joins the text blocks in order with nothing between them; a block without a type counts as text.
// Blocks ("text", "a"), ("other", "x") and ("", "b") give "ab". The result is empty when no block
// qualifies.
std::string BedrockFightResponse::Text() const {
  std::string out;
  for (const auto& b : Content) {
    if (b.Type.empty() || b.Type == "text") out += b.Text;
  }
  return out;
}

namespace {

using base::json::Always;
using base::json::Declare;
using base::json::NullEmpty;
using base::json::OmitEmpty;

// Describes one entry of "messages" in the request table below.
constexpr auto kBedrockMessage =
    Declare<BedrockMessage>("cloud.BedrockMessage", Always("role", &BedrockMessage::Role),
                            Always("content", &BedrockMessage::Content));

// A list without entries is written as null, as for a caller that gave none.
constexpr auto kBedrockFightRequest =
    Declare<BedrockFightRequest>("cloud.BedrockFightRequest", Always("model", &BedrockFightRequest::Model),
                                 OmitEmpty("anthropic_version", &BedrockFightRequest::AnthropicVersion),
                                 OmitEmpty("system", &BedrockFightRequest::System),
                                 NullEmpty("messages", &BedrockFightRequest::Messages, kBedrockMessage),
                                 OmitEmpty("max_tokens", &BedrockFightRequest::MaxTokens));

using Finding = CodeReviewFindingRecord;
// Title and summary are the two keys written even when empty. The location keys are filePath,
// lineStart and lineEnd here, while kFindingMatch reads file_path, line_start and line_end, so the
// two tables cannot stand in for each other.
constexpr auto kFindingRecord = Declare<Finding>(
    "cloud.CodeReviewFindingRecord", OmitEmpty("fingerprint", &Finding::Fingerprint),
    OmitEmpty("outcome", &Finding::Outcome), OmitEmpty("category", &Finding::Category),
    OmitEmpty("language", &Finding::Language), OmitEmpty("filePath", &Finding::FilePath),
    OmitEmpty("lineStart", &Finding::LineStart), OmitEmpty("lineEnd", &Finding::LineEnd),
    Always("title", &Finding::Title), Always("summary", &Finding::Summary),
    OmitEmpty("recommendation", &Finding::Recommendation), OmitEmpty("confidence", &Finding::Confidence),
    OmitEmpty("severity", &Finding::Severity), OmitEmpty("payload", &Finding::Payload));

using RecordRequest = CodeReviewHistoryRecordRequest;
// Each entry of "findings" follows the rules of kFindingRecord: one with nothing but the title "t"
// is written as {"title": "t", "summary": ""}. With no findings the key itself is left out.
constexpr auto kRecordRequest = Declare<RecordRequest>(
    "cloud.CodeReviewHistoryRecordRequest", OmitEmpty("repoRootPath", &RecordRequest::RepoRootPath),
    Always("repoFullName", &RecordRequest::RepoFullName), OmitEmpty("branchName", &RecordRequest::BranchName),
    OmitEmpty("headCommitId", &RecordRequest::HeadCommitID),
    OmitEmpty("sourceKind", &RecordRequest::SourceKind), OmitEmpty("sourceRef", &RecordRequest::SourceRef),
    OmitEmpty("prompt", &RecordRequest::Prompt), OmitEmpty("scope", &RecordRequest::Scope),
    OmitEmpty("mode", &RecordRequest::Mode), OmitEmpty("reviewer", &RecordRequest::Reviewer),
    OmitEmpty("summaryText", &RecordRequest::SummaryText),
    OmitEmpty("summaryKind", &RecordRequest::SummaryKind),
    OmitEmpty("findings", &RecordRequest::Findings, kFindingRecord),
    OmitEmpty("payload", &RecordRequest::Payload));

using SearchRequest = CodeReviewHistorySearchRequest;
// A request with only the repository name set has the single key "repoFullName". Unused filters
// are left out, not sent as empty values.
constexpr auto kSearchRequest = Declare<SearchRequest>(
    "cloud.CodeReviewHistorySearchRequest", Always("repoFullName", &SearchRequest::RepoFullName),
    OmitEmpty("query", &SearchRequest::Query), OmitEmpty("fingerprints", &SearchRequest::Fingerprints),
    OmitEmpty("filePaths", &SearchRequest::FilePaths), OmitEmpty("categories", &SearchRequest::Categories),
    OmitEmpty("language", &SearchRequest::Language), OmitEmpty("limit", &SearchRequest::Limit));

// Both keys are always written, so an empty log still appears in the report under its path, with
// "content" as "".
constexpr auto kReportLogFile = Declare<ReportLogFile>(
    "cloud.ReportLogFile", Always("path", &ReportLogFile::Path), Always("content", &ReportLogFile::Content));

// Version, system and architecture are present in every report; the other keys appear only when
// they have a value. An empty "logs" list is left out, unlike the empty "messages" of
// kBedrockFightRequest, which becomes null.
constexpr auto kReportLogRequest = Declare<ReportLogRequest>(
    "cloud.ReportLogRequest", Always("vorn_version", &ReportLogRequest::VORNVersion),
    Always("os", &ReportLogRequest::OS), Always("arch", &ReportLogRequest::Arch),
    OmitEmpty("user_id", &ReportLogRequest::UserID), OmitEmpty("login", &ReportLogRequest::Login),
    OmitEmpty("machine_id", &ReportLogRequest::MachineID),
    OmitEmpty("repo_root", &ReportLogRequest::RepoRoot),
    OmitEmpty("repo_full_name", &ReportLogRequest::RepoFullName),
    OmitEmpty("cloud_url", &ReportLogRequest::CloudURL), OmitEmpty("error", &ReportLogRequest::Error),
    OmitEmpty("status_error", &ReportLogRequest::StatusError),
    OmitEmpty("logs", &ReportLogRequest::Logs, kReportLogFile));

// From here on the tables describe replies, and the functions at the end of the file only call
// Read on them. The "type" read here decides whether BedrockFightResponse::Text() includes the
// block.
constexpr auto kContentBlock =
    Declare<BedrockContentBlock>("cloud.BedrockContentBlock", Always("type", &BedrockContentBlock::Type),
                                 Always("text", &BedrockContentBlock::Text));

constexpr auto kBedrockFightResponse =
    Declare<BedrockFightResponse>("cloud.BedrockFightResponse", Always("model", &BedrockFightResponse::Model),
                                  Always("content", &BedrockFightResponse::Content, kContentBlock),
                                  Always("stop_reason", &BedrockFightResponse::StopReason));

using RecordResult = CodeReviewHistoryRecordResult;
// The index outcome is part of the decoded result: "indexStatus" and "indexError" are passed on as
// data, and nothing here turns an index error into a failed Result.
constexpr auto kRecordResult = Declare<RecordResult>(
    "cloud.CodeReviewHistoryRecordResult", Always("runId", &RecordResult::RunID),
    Always("summaryId", &RecordResult::SummaryID), Always("findingCount", &RecordResult::FindingCount),
    Always("indexStatus", &RecordResult::IndexStatus), Always("indexError", &RecordResult::IndexError));

using FindingMatch = CodeReviewHistoryFindingMatch;
// One entry of "exactMatches". Its keys are snake_case although the search result around it uses
// camelCase, so a key added here must follow the entry's own style.
constexpr auto kFindingMatch = Declare<FindingMatch>(
    "cloud.CodeReviewHistoryFindingMatch", Always("id", &FindingMatch::ID),
    Always("run_id", &FindingMatch::RunID), Always("fingerprint", &FindingMatch::Fingerprint),
    Always("outcome", &FindingMatch::Outcome), Always("category", &FindingMatch::Category),
    Always("language", &FindingMatch::Language), Always("file_path", &FindingMatch::FilePath),
    Always("line_start", &FindingMatch::LineStart), Always("line_end", &FindingMatch::LineEnd),
    Always("title", &FindingMatch::Title), Always("summary", &FindingMatch::Summary),
    Always("recommendation", &FindingMatch::Recommendation), Always("confidence", &FindingMatch::Confidence),
    Always("severity", &FindingMatch::Severity), Always("created_at_ms", &FindingMatch::CreatedAtMS),
    Always("payload", &FindingMatch::Payload));

using SimilarMatch = CodeReviewHistorySimilarMatch;
// One entry of "similarMatches". It has no "run_id" key, unlike the entries of the other two
// lists, so code that links matches to a run cannot rely on a member for it here.
constexpr auto kSimilarMatch =
    Declare<SimilarMatch>("cloud.CodeReviewHistorySimilarMatch", Always("id", &SimilarMatch::ID),
                          Always("score", &SimilarMatch::Score), Always("text", &SimilarMatch::Text),
                          Always("attributes", &SimilarMatch::Attributes));

using SummaryMatch = CodeReviewHistorySummaryMatch;
constexpr auto kSummaryMatch = Declare<SummaryMatch>(
    "cloud.CodeReviewHistorySummaryMatch", Always("id", &SummaryMatch::ID),
    Always("run_id", &SummaryMatch::RunID), Always("summary_kind", &SummaryMatch::SummaryKind),
    Always("summary_text", &SummaryMatch::SummaryText), Always("summary_json", &SummaryMatch::SummaryJSON),
    Always("created_at_ms", &SummaryMatch::CreatedAtMS));

using SearchResult = CodeReviewHistorySearchResult;
// Each list is paired with its own entry table, and the three entry shapes differ. A new key of an
// entry belongs in that entry's table, not here.
constexpr auto kSearchResult = Declare<SearchResult>(
    "cloud.CodeReviewHistorySearchResult", Always("exactMatches", &SearchResult::ExactMatches, kFindingMatch),
    Always("similarMatches", &SearchResult::SimilarMatches, kSimilarMatch),
    Always("summaries", &SearchResult::Summaries, kSummaryMatch));

constexpr auto kReportLogResult = Declare<ReportLogResult>(
    "cloud.ReportLogResult", Always("id", &ReportLogResult::ID), Always("url", &ReportLogResult::URL));

// "id" and "url" are kept apart from "review_id" and "review_url". Nothing here chooses between
// the pairs or fills in an empty "index_status"; that is left to the code that uses the reply.
constexpr auto kSyncUploadResponse = Declare<syncUploadResponse>(
    "cloud.syncUploadResponse", Always("id", &syncUploadResponse::ID),
    Always("url", &syncUploadResponse::URL), Always("review_id", &syncUploadResponse::ReviewID),
    Always("review_url", &syncUploadResponse::ReviewURL),
    Always("index_status", &syncUploadResponse::IndexStatus));

}  // namespace

// The overload is picked by the argument's type, so a new request type needs both a table above
// and an overload here. Replies have no ToJSON in this group.
OJson ToJSON(const BedrockFightRequest& r) { return kBedrockFightRequest.Write(r); }
OJson ToJSON(const CodeReviewFindingRecord& r) { return kFindingRecord.Write(r); }
OJson ToJSON(const CodeReviewHistoryRecordRequest& r) { return kRecordRequest.Write(r); }
OJson ToJSON(const CodeReviewHistorySearchRequest& r) { return kSearchRequest.Write(r); }
OJson ToJSON(const ReportLogRequest& r) { return kReportLogRequest.Write(r); }

// Takes an already parsed value, not text. An error from the table is returned as it is, so the
// caller has to add which request it belongs to. The other FromJSON functions work the same way.
Result<BedrockFightResponse> BedrockFightResponseFromJSON(const Json& v) {
  return kBedrockFightResponse.Read(v);
}
Result<CodeReviewHistoryRecordResult> CodeReviewHistoryRecordResultFromJSON(const Json& v) {
  return kRecordResult.Read(v);
}
Result<CodeReviewHistorySearchResult> CodeReviewHistorySearchResultFromJSON(const Json& v) {
  return kSearchResult.Read(v);
}
Result<ReportLogResult> ReportLogResultFromJSON(const Json& v) { return kReportLogResult.Read(v); }
Result<syncUploadResponse> syncUploadResponseFromJSON(const Json& v) { return kSyncUploadResponse.Read(v); }

}  // namespace vorn::cloud
