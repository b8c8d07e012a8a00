#include "codereview/review.h"

#include "base/json_put.h"

namespace vorn::codereview {

using base::json::PutInt;
using base::json::PutRecords;
using base::json::PutText;
using base::json::PutTexts;
using base::json::RecordList;

namespace {
auto write = [](const auto& x) { return ToJSON(x); };
}  // namespace

OJson ToJSON(const FilePresence& p) {
  OJson o = OJson::object();
  o["path"] = p.Path;
  o["present"] = p.Present;
  return o;
}

OJson ToJSON(const codereview::Source& s) {
  OJson o = OJson::object();
  o["id"] = s.ID;
  PutText(o, "title", s.Title);
  PutText(o, "url", s.URL);
  PutText(o, "publisher", s.Publisher);
  PutTexts(o, "scopes", s.Scopes);
  return o;
}

OJson ToJSON(const SourceRef& r) {
  OJson o = OJson::object();
  o["id"] = r.ID;
  o["kind"] = r.Kind;
  PutText(o, "title", r.Title);
  PutText(o, "url", r.URL);
  PutText(o, "source", r.Source);
  PutText(o, "publisher", r.Publisher);
  PutText(o, "file", r.File);
  PutInt(o, "start_line", r.StartLine);
  PutInt(o, "end_line", r.EndLine);
  PutText(o, "commit", r.Commit);
  PutText(o, "session_id", r.SessionID);
  PutText(o, "request_id", r.RequestID);
  PutText(o, "response_id", r.ResponseID);
  PutText(o, "chunk_hash", r.ChunkHash);
  return o;
}

OJson ToJSON(const ChangeTriage& t) {
  OJson o = OJson::object();
  PutText(o, "class", t.Class);
  PutTexts(o, "risk_tags", t.RiskTags);
  PutTexts(o, "languages", t.Languages);
  PutTexts(o, "rationale", t.Rationale);
  return o;
}

OJson ToJSON(const EvidenceStatus& s) {
  OJson o = OJson::object();
  o["source"] = s.Source;
  PutText(o, "namespace", s.Namespace);
  o["state"] = s.State;
  PutText(o, "detail", s.Detail);
  PutInt(o, "snippets", s.Snippets);
  return o;
}

OJson ToJSON(const codereview::Coverage& c) {
  OJson o = OJson::object();
  PutText(o, "subject", c.Subject);
  PutText(o, "units", c.Units);
  o["total"] = c.Total;
  o["read"] = c.Read;
  PutInt(o, "truncated", c.Truncated);
  PutInt(o, "shards", c.Shards);
  PutInt(o, "shards_failed", c.ShardsFailed);
  PutInt(o, "context_dropped", c.ContextDropped);
  PutInt(o, "out_of_scope", c.OutOfScope);
  base::json::PutBool(o, "planned", c.Planned);
  return o;
}

OJson ToJSON(const Report& r) {
  OJson o = OJson::object();
  PutText(o, "repo_root", r.RepoRoot);
  PutText(o, "scope", r.Scope);
  o["deep"] = r.Deep;
  PutText(o, "focus", r.Focus);
  PutText(o, "prompt", r.Prompt);
  PutTexts(o, "baseline_scopes", r.BaselineScopes);
  PutRecords(o, "docs", r.Docs, write);
  PutTexts(o, "dependency_files", r.DependencyFiles);
  o["test_file_count"] = r.TestFileCount;
  o["tracked_file_count"] = r.TrackedFileCount;
  PutTexts(o, "changed_files", r.ChangedFiles);
  PutTexts(o, "observation_labels", r.ObservationLabels);
  o["findings"] = r.Findings ? RecordList(*r.Findings, write) : OJson(nullptr);
  PutRecords(o, "sources", r.Sources, write);
  PutRecords(o, "source_refs", r.SourceRefs, write);
  PutText(o, "reviewer", r.Reviewer);
  PutTexts(o, "review_models", r.ReviewModels);
  PutText(o, "review_transport", r.ReviewTransport);
  o["context_snippets"] = r.ContextSnippets;
  o["triage"] = ToJSON(r.Triage);
  PutText(o, "no_findings_message", r.NoFindingsMessage);
  PutTexts(o, "degraded_reasons", r.DegradedReasons);
  PutRecords(o, "evidence", r.Evidence, write);
  o["coverage"] = ToJSON(r.Coverage);
  o["reviewed"] = r.Reviewed;
  PutText(o, "review_mode", r.ReviewMode);
  PutText(o, "review_base", r.ReviewBase);
  PutText(o, "review_range", r.ReviewRange);
  PutText(o, "review_target", r.ReviewTarget);
  return o;
}

Result<std::string> ReportJSON(const Report& r) { return base::json::EncodeFile(ToJSON(r), true); }

}  // namespace vorn::codereview
