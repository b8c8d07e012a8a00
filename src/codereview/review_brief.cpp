/*
 * Builds the JSON tree of the review brief, from the top-level record down to single snippets,
 * hints and tool results. Each overload fills a fresh object: a direct assignment writes its key
 * whatever the value, while optional members go through the Put helpers. The overload for the
 * brief calls the one for the static snapshot and reaches list elements through the write lambda.
 * Triage, docs, source references and evidence use the overloads declared in review.h, so their
 * keys are set there.
 */
#include "codereview/review_brief.h"

#include "base/json_put.h"

namespace vorn::codereview {

using base::json::PutInt;
using base::json::PutBool;
using base::json::PutRecords;
using base::json::PutText;
using base::json::PutTexts;
using base::json::RecordList;

namespace {

// ToJSON is an overload set and cannot be passed as an argument by itself; this generic lambda
// picks the overload from the element type at each use.
auto write = [](const auto& x) { return ToJSON(x); };

// An empty list gives [] and not null, so questions, reject, scopes, dependency_files and
// changed_files are arrays in every case.
OJson texts(const std::vector<std::string>& v) { return v.empty() ? OJson::array() : OJson(v); }

// A list the model reads as null when it is empty.
template <class T>
OJson recordsOrNull(const std::vector<T>& v) {
  // Only modules and hints come through here; docs, context and source_catalog call RecordList
  // directly, without this null branch.
  return v.empty() ? OJson(nullptr) : RecordList(v, write);
}

}  // namespace

OJson ToJSON(const DiffSnippet& d) {
  OJson o = OJson::object();
  o["file"] = d.File;
  o["diff"] = d.Diff;
  return o;
}

OJson ToJSON(const ModuleSummary& m) {
  OJson o = OJson::object();
  o["path"] = m.Path;
  o["go_files"] = m.GoFiles;
  o["test_files"] = m.TestFiles;
  PutText(o, "reason", m.Reason);
  return o;
}

OJson ToJSON(const ReviewHint& h) {
  OJson o = OJson::object();
  o["kind"] = h.Kind;
  o["title"] = h.Title;
  PutTexts(o, "modules", h.Modules);
  o["why"] = h.Why;
  return o;
}

OJson ToJSON(const ArchitectureRubric& r) {
  OJson o = OJson::object();
  o["goal"] = r.Goal;
  o["questions"] = texts(r.Questions);
  o["reject"] = texts(r.Reject);
  o["output"] = r.Output;
  return o;
}

OJson ToJSON(const SourceBrief& s) {
  OJson o = OJson::object();
  o["id"] = s.ID;
  PutText(o, "publisher", s.Publisher);
  o["scopes"] = texts(s.Scopes);
  return o;
}

OJson ToJSON(const StaticToolResult& r) {
  OJson o = OJson::object();
  o["name"] = r.Name;
  o["command"] = r.Command;
  // Assigned directly, so an exit code of 0 is stated just as a failure is.
  o["exit_code"] = r.ExitCode;
  PutText(o, "output", r.Output);
  PutBool(o, "skipped", r.Skipped);
  PutText(o, "reason", r.Reason);
  return o;
}

// Changed is not among the keys; the rules read it from the record itself.
OJson ToJSON(const CodeQualityHint& h) {
  OJson o = OJson::object();
  o["kind"] = h.Kind;
  o["file"] = h.File;
  o["line"] = h.Line;
  o["text"] = h.Text;
  o["reason"] = h.Reason;
  return o;
}

OJson ToJSON(const ContextSnippet& s) {
  OJson o = OJson::object();
  o["kind"] = s.Kind;
  o["ref"] = s.Ref;
  o["text"] = s.Text;
  PutText(o, "source", s.Source);
  PutText(o, "source_label", s.SourceLabel);
  PutText(o, "publisher", s.Publisher);
  PutText(o, "title", s.Title);
  PutText(o, "url", s.URL);
  PutText(o, "file", s.File);
  PutInt(o, "start_line", s.StartLine);
  PutInt(o, "end_line", s.EndLine);
  PutText(o, "commit", s.Commit);
  PutText(o, "session_id", s.SessionID);
  PutText(o, "request_id", s.RequestID);
  PutText(o, "response_id", s.ResponseID);
  PutText(o, "chunk_hash", s.ChunkHash);
  return o;
}

OJson ToJSON(const StaticSnapshot& s) {
  OJson o = OJson::object();
  o["file_count"] = s.FileCount;
  o["test_file_count"] = s.TestFileCount;
  o["dependency_files"] = texts(s.DependencyFiles);
  o["docs"] = RecordList(s.Docs, write);
  PutTexts(o, "adr_files", s.ADRFiles);
  o["modules"] = recordsOrNull(s.Modules);
  o["changed_files"] = texts(s.ChangedFiles);
  PutText(o, "review_range", s.ReviewRange);
  PutRecords(o, "diff_snippets", s.DiffSnippets, write);
  PutRecords(o, "static_tool_results", s.ToolResults, write);
  PutRecords(o, "code_quality_hints", s.CodeQuality, write);
  return o;
}

OJson ToJSON(const ReviewBrief& b) {
  OJson o = OJson::object();
  o["repo_root"] = b.RepoRoot;
  o["scope"] = b.Scope;
  o["depth"] = b.Depth;
  o["review_profile"] = b.ReviewProfile;
  PutText(o, "focus", b.Focus);
  PutText(o, "review_prompt", b.ReviewPrompt);
  o["triage"] = ToJSON(b.Triage);
  o["static"] = ToJSON(b.Static);
  o["hints"] = recordsOrNull(b.Hints);
  o["context"] = RecordList(b.Context, write);
  PutRecords(o, "source_refs", b.SourceRefs, write);
  o["source_catalog"] = RecordList(b.SourceCatalog, write);
  o["rubric"] = ToJSON(b.Rubric);
  PutRecords(o, "evidence", b.Evidence, write);
  return o;
}

}  // namespace vorn::codereview
