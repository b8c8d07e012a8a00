#include "cloud/wire.h"

#include "cloud/json_write.h"

namespace vorn::cloud {

using base::json::Json;
using base::json::OJson;
using jsonread::MapToJSON;
using jsonread::Reader;
using jsonread::RequireObject;
using jsonwrite::PutInt;
using jsonwrite::PutMap;
using jsonwrite::PutText;
using jsonwrite::PutTexts;

std::string BedrockFightResponse::Text() const {
  std::string out;
  for (const auto& b : Content) {
    if (b.Type.empty() || b.Type == "text") out += b.Text;
  }
  return out;
}

OJson ToJSON(const BedrockFightRequest& r) {
  OJson o = OJson::object();
  o["model"] = r.Model;
  PutText(o, "anthropic_version", r.AnthropicVersion);
  PutText(o, "system", r.System);
  // A list without entries is written as null, as for a caller that gave none.
  if (r.Messages.empty()) {
    o["messages"] = nullptr;
  } else {
    OJson msgs = OJson::array();
    for (const auto& m : r.Messages) msgs.push_back(OJson{{"role", m.Role}, {"content", m.Content}});
    o["messages"] = std::move(msgs);
  }
  PutInt(o, "max_tokens", r.MaxTokens);
  return o;
}

OJson ToJSON(const CodeReviewFindingRecord& r) {
  OJson o = OJson::object();
  PutText(o, "fingerprint", r.Fingerprint);
  PutText(o, "outcome", r.Outcome);
  PutText(o, "category", r.Category);
  PutText(o, "language", r.Language);
  PutText(o, "filePath", r.FilePath);
  PutInt(o, "lineStart", r.LineStart);
  PutInt(o, "lineEnd", r.LineEnd);
  o["title"] = r.Title;
  o["summary"] = r.Summary;
  PutText(o, "recommendation", r.Recommendation);
  PutInt(o, "confidence", r.Confidence);
  PutText(o, "severity", r.Severity);
  PutMap(o, "payload", r.Payload);
  return o;
}

OJson ToJSON(const CodeReviewHistoryRecordRequest& r) {
  OJson o = OJson::object();
  PutText(o, "repoRootPath", r.RepoRootPath);
  o["repoFullName"] = r.RepoFullName;
  PutText(o, "branchName", r.BranchName);
  PutText(o, "headCommitId", r.HeadCommitID);
  PutText(o, "sourceKind", r.SourceKind);
  PutText(o, "sourceRef", r.SourceRef);
  PutText(o, "prompt", r.Prompt);
  PutText(o, "scope", r.Scope);
  PutText(o, "mode", r.Mode);
  PutText(o, "reviewer", r.Reviewer);
  PutText(o, "summaryText", r.SummaryText);
  PutText(o, "summaryKind", r.SummaryKind);
  if (!r.Findings.empty()) {
    OJson list = OJson::array();
    for (const auto& f : r.Findings) list.push_back(ToJSON(f));
    o["findings"] = std::move(list);
  }
  PutMap(o, "payload", r.Payload);
  return o;
}

OJson ToJSON(const CodeReviewHistorySearchRequest& r) {
  OJson o = OJson::object();
  o["repoFullName"] = r.RepoFullName;
  PutText(o, "query", r.Query);
  PutTexts(o, "fingerprints", r.Fingerprints);
  PutTexts(o, "filePaths", r.FilePaths);
  PutTexts(o, "categories", r.Categories);
  PutText(o, "language", r.Language);
  PutInt(o, "limit", r.Limit);
  return o;
}

OJson ToJSON(const ReportLogRequest& r) {
  OJson o = OJson::object();
  o["vorn_version"] = r.VORNVersion;
  o["os"] = r.OS;
  o["arch"] = r.Arch;
  PutText(o, "user_id", r.UserID);
  PutText(o, "login", r.Login);
  PutText(o, "machine_id", r.MachineID);
  PutText(o, "repo_root", r.RepoRoot);
  PutText(o, "repo_full_name", r.RepoFullName);
  PutText(o, "cloud_url", r.CloudURL);
  PutText(o, "error", r.Error);
  PutText(o, "status_error", r.StatusError);
  if (!r.Logs.empty()) {
    OJson list = OJson::array();
    for (const auto& l : r.Logs) list.push_back(OJson{{"path", l.Path}, {"content", l.Content}});
    o["logs"] = std::move(list);
  }
  return o;
}

Result<BedrockFightResponse> BedrockFightResponseFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.BedrockFightResponse"); !st) return Fail(st.error());
  BedrockFightResponse out;
  Reader r(v);
  r.Text("model", out.Model);
  r.List("content", out.Content, [](const Json& e) -> Result<BedrockContentBlock> {
    if (auto st = RequireObject(e, "cloud.BedrockContentBlock"); !st) return Fail(st.error());
    BedrockContentBlock b;
    Reader br(e);
    br.Text("type", b.Type);
    br.Text("text", b.Text);
    if (auto st = br.Done(); !st) return Fail(st.error());
    return b;
  });
  r.Text("stop_reason", out.StopReason);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return out;
}

Result<CodeReviewHistoryRecordResult> CodeReviewHistoryRecordResultFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.CodeReviewHistoryRecordResult"); !st) return Fail(st.error());
  CodeReviewHistoryRecordResult out;
  Reader r(v);
  r.Text("runId", out.RunID);
  r.Text("summaryId", out.SummaryID);
  r.Int("findingCount", out.FindingCount);
  r.Text("indexStatus", out.IndexStatus);
  r.Text("indexError", out.IndexError);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return out;
}

namespace {

Result<CodeReviewHistoryFindingMatch> FindingMatchFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.CodeReviewHistoryFindingMatch"); !st) return Fail(st.error());
  CodeReviewHistoryFindingMatch m;
  Reader r(v);
  r.Text("id", m.ID);
  r.Text("run_id", m.RunID);
  r.Text("fingerprint", m.Fingerprint);
  r.Text("outcome", m.Outcome);
  r.Text("category", m.Category);
  r.Text("language", m.Language);
  r.Text("file_path", m.FilePath);
  r.Int("line_start", m.LineStart);
  r.Int("line_end", m.LineEnd);
  r.Text("title", m.Title);
  r.Text("summary", m.Summary);
  r.Text("recommendation", m.Recommendation);
  r.Int("confidence", m.Confidence);
  r.Text("severity", m.Severity);
  r.Int("created_at_ms", m.CreatedAtMS);
  r.Map("payload", m.Payload);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return m;
}

Result<CodeReviewHistorySimilarMatch> SimilarMatchFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.CodeReviewHistorySimilarMatch"); !st) return Fail(st.error());
  CodeReviewHistorySimilarMatch m;
  Reader r(v);
  r.Text("id", m.ID);
  r.Float("score", m.Score);
  r.Text("text", m.Text);
  r.Map("attributes", m.Attributes);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return m;
}

Result<CodeReviewHistorySummaryMatch> SummaryMatchFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.CodeReviewHistorySummaryMatch"); !st) return Fail(st.error());
  CodeReviewHistorySummaryMatch m;
  Reader r(v);
  r.Text("id", m.ID);
  r.Text("run_id", m.RunID);
  r.Text("summary_kind", m.SummaryKind);
  r.Text("summary_text", m.SummaryText);
  r.Map("summary_json", m.SummaryJSON);
  r.Int("created_at_ms", m.CreatedAtMS);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return m;
}

}  // namespace

Result<CodeReviewHistorySearchResult> CodeReviewHistorySearchResultFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.CodeReviewHistorySearchResult"); !st) return Fail(st.error());
  CodeReviewHistorySearchResult out;
  Reader r(v);
  r.List("exactMatches", out.ExactMatches, FindingMatchFromJSON);
  r.List("similarMatches", out.SimilarMatches, SimilarMatchFromJSON);
  r.List("summaries", out.Summaries, SummaryMatchFromJSON);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return out;
}

Result<ReportLogResult> ReportLogResultFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.ReportLogResult"); !st) return Fail(st.error());
  ReportLogResult out;
  Reader r(v);
  r.Text("id", out.ID);
  r.Text("url", out.URL);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return out;
}

Result<syncUploadResponse> syncUploadResponseFromJSON(const Json& v) {
  if (auto st = RequireObject(v, "cloud.syncUploadResponse"); !st) return Fail(st.error());
  syncUploadResponse out;
  Reader r(v);
  r.Text("id", out.ID);
  r.Text("url", out.URL);
  r.Text("review_id", out.ReviewID);
  r.Text("review_url", out.ReviewURL);
  r.Text("index_status", out.IndexStatus);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return out;
}

}  // namespace vorn::cloud
