/*
 * Plain value records carry data to and from the cloud service, one family for each kind of call.
 * The caller fills in a request record and passes it to its ToJSON overload; a parsed reply goes
 * through the matching FromJSON function, which gives back a Result, so the error case has to be
 * checked before the record is used. Numbers start at zero and strings and lists start empty, so
 * an untouched field has a defined value.
 */
#pragma once
// The request and reply records of the cloud API: model proxy, review history and support
// reports. Requests are encoded with their keys in field order; replies are decoded leniently.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cloud/json_read.h"

namespace vorn::cloud {

// ---- model proxy ----

struct BedrockMessage {
  std::string Role;
  std::string Content;
};

struct BedrockFightRequest {
  std::string Model;
  std::string AnthropicVersion;  // left out when empty
  std::string System;            // left out when empty
  std::vector<BedrockMessage> Messages;
  int64_t MaxTokens = 0;  // left out when 0
};

struct BedrockContentBlock {
  std::string Type;
  std::string Text;
};

struct BedrockFightResponse {
  std::string Model;
  // A reply comes in blocks, not as one string, and Text() does the filtering: with blocks typed
  // "text", "image" and "", the first and third contribute and the second is passed over.
  std::vector<BedrockContentBlock> Content;
  std::string StopReason;

  // The text of every block whose type is empty or "text", in order.
  std::string Text() const;
};

// ---- review history ----

struct CodeReviewFindingRecord {
  std::string Fingerprint;
  std::string Outcome;
  std::string Category;
  std::string Language;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Title;    // always written
  std::string Summary;  // always written
  std::string Recommendation;
  int64_t Confidence = 0;
  std::string Severity;
  JSONMap Payload;
};

struct CodeReviewHistoryRecordRequest {
  std::string RepoRootPath;
  std::string RepoFullName;  // always written
  std::string BranchName;
  std::string HeadCommitID;
  std::string SourceKind;
  std::string SourceRef;
  std::string Prompt;
  std::string Scope;
  std::string Mode;
  std::string Reviewer;
  std::string SummaryText;
  std::string SummaryKind;
  std::vector<CodeReviewFindingRecord> Findings;
  JSONMap Payload;
};

struct CodeReviewHistoryRecordResult {
  std::string RunID;
  std::string SummaryID;
  int64_t FindingCount = 0;
  std::string IndexStatus;
  std::string IndexError;
};

struct CodeReviewHistorySearchRequest {
  std::string RepoFullName;  // always written
  std::string Query;
  std::vector<std::string> Fingerprints;
  std::vector<std::string> FilePaths;
  std::vector<std::string> Categories;
  std::string Language;
  int64_t Limit = 0;
};

// A match repeats the fields of CodeReviewFindingRecord and adds ID, RunID and CreatedAtMS. The
// two structs share no base, so a field added to one reaches the other only if it is added there
// by hand.
struct CodeReviewHistoryFindingMatch {
  std::string ID;
  std::string RunID;
  std::string Fingerprint;
  std::string Outcome;
  std::string Category;
  std::string Language;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Title;
  std::string Summary;
  std::string Recommendation;
  int64_t Confidence = 0;
  std::string Severity;
  int64_t CreatedAtMS = 0;
  JSONMap Payload;
};

struct CodeReviewHistorySimilarMatch {
  std::string ID;
  double Score = 0;
  std::string Text;
  JSONMap Attributes;
};

struct CodeReviewHistorySummaryMatch {
  std::string ID;
  std::string RunID;
  std::string SummaryKind;
  std::string SummaryText;
  JSONMap SummaryJSON;
  int64_t CreatedAtMS = 0;
};

// The lists have different element types, and only the similar matches have a Score, so a caller
// that wants one combined ranking has to merge them by its own rule.
struct CodeReviewHistorySearchResult {
  std::vector<CodeReviewHistoryFindingMatch> ExactMatches;
  std::vector<CodeReviewHistorySimilarMatch> SimilarMatches;
  std::vector<CodeReviewHistorySummaryMatch> Summaries;
};

// ---- support reports ----

struct ReportLogFile {
  std::string Path;
  std::string Content;
};

struct ReportLogRequest {
  std::string VORNVersion;  // always written
  std::string OS;           // always written
  std::string Arch;         // always written
  std::string UserID;
  std::string Login;
  std::string MachineID;
  std::string RepoRoot;
  std::string RepoFullName;
  std::string CloudURL;
  std::string Error;
  std::string StatusError;
  std::vector<ReportLogFile> Logs;
};

struct ReportLogResult {
  std::string ID;
  std::string URL;
};

// The publish reply; every key may be absent.
struct syncUploadResponse {
  // A plain string has no separate state for an absent key, so test a field for emptiness before
  // using it.
  std::string ID;
  std::string URL;
  std::string ReviewID;
  std::string ReviewURL;
  std::string IndexStatus;
};

// The overload is chosen by the record's type, so a new request record needs an overload of its
// own.
base::json::OJson ToJSON(const BedrockFightRequest& r);
base::json::OJson ToJSON(const CodeReviewFindingRecord& r);
base::json::OJson ToJSON(const CodeReviewHistoryRecordRequest& r);
base::json::OJson ToJSON(const CodeReviewHistorySearchRequest& r);
base::json::OJson ToJSON(const ReportLogRequest& r);

// The decoders have the record in their names because C++ cannot overload on the return type
// alone, and all of them take the same argument.
Result<BedrockFightResponse> BedrockFightResponseFromJSON(const base::json::Json& v);
Result<CodeReviewHistoryRecordResult> CodeReviewHistoryRecordResultFromJSON(const base::json::Json& v);
Result<CodeReviewHistorySearchResult> CodeReviewHistorySearchResultFromJSON(const base::json::Json& v);
Result<ReportLogResult> ReportLogResultFromJSON(const base::json::Json& v);
Result<syncUploadResponse> syncUploadResponseFromJSON(const base::json::Json& v);

}  // namespace vorn::cloud
