#include "cloud/artifact.h"

#include <array>

#include "cloud/json_write.h"

namespace vorn::cloud {

using base::json::Json;
using base::json::OJson;
using jsonread::MapToJSON;
using jsonread::Reader;
using jsonread::RequireObject;
using jsonwrite::PutInt;
using jsonwrite::PutOpt;
using jsonwrite::PutText;
using jsonwrite::PutTexts;

namespace {

// ---- writing ----

OJson Texts(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
template <class T>
OJson List(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(ToJSON(e));
  return a;
}
template <class T>
void PutList(OJson& o, const char* key, const std::vector<T>& v) {
  if (!v.empty()) o[key] = List(v);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kB64[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Standard alphabet with padding, strict as Go's decoder for []byte fields (line breaks skipped).
std::optional<std::string> DecodeBase64(std::string_view in) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
    return t;
  }();
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = table[static_cast<unsigned char>(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

OJson Bytes(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return EncodeBase64(*v);
}

}  // namespace

OJson ToJSON(const ReviewAgentProvenance& p) {
  OJson o = OJson::object();
  o["session_id"] = p.SessionID;
  o["agent_tool"] = p.AgentTool;
  PutText(o, "provider", p.Provider);
  PutText(o, "model_id", p.ModelID);
  PutOpt(o, "source", p.Source);
  PutOpt(o, "process_name", p.ProcessName);
  o["created_at"] = p.CreatedAt;
  return o;
}

OJson ToJSON(const ReviewStructuralSymbol& s) {
  return OJson{{"name", s.Name}, {"kind", s.Kind}, {"start_line", s.StartLine}, {"end_line", s.EndLine}};
}

OJson ToJSON(const ReviewStructuralFact& f) {
  OJson o = OJson::object();
  o["file"] = f.File;
  o["language"] = f.Language;
  PutTexts(o, "defined_symbols", f.DefinedSymbols);
  PutTexts(o, "referenced_symbols", f.ReferencedSymbols);
  PutList(o, "symbols", f.Symbols);
  return o;
}

OJson ToJSON(const ReviewStructuralDep& d) {
  return OJson{{"from_file", d.FromFile}, {"to_file", d.ToFile}, {"symbol", d.Symbol}};
}

OJson ToJSON(const ReviewChangedSymbol& s) {
  return OJson{{"hunk_id", s.HunkID},       {"file", s.File},          {"symbol", s.Symbol},
               {"kind", s.Kind},            {"start_line", s.StartLine}, {"end_line", s.EndLine}};
}

OJson ToJSON(const ReviewSemanticLabel& l) {
  OJson o = OJson::object();
  o["label"] = l.Label;
  PutText(o, "source", l.Source);
  PutText(o, "status", l.Status);
  if (l.Score != 0) o["score"] = l.Score;
  PutTexts(o, "evidence", l.Evidence);
  return o;
}

OJson ToJSON(const ReviewFeasibilityWarning& w) {
  OJson o = OJson::object();
  PutText(o, "revision_id", w.RevisionID);
  o["severity"] = w.Severity;
  o["source"] = w.Source;
  PutText(o, "depends_on", w.DependsOn);
  PutText(o, "symbol", w.Symbol);
  PutText(o, "from_file", w.FromFile);
  PutText(o, "to_file", w.ToFile);
  o["message"] = w.Message;
  return o;
}

OJson ToJSON(const RiskPayload& r) {
  OJson o = OJson::object();
  o["level"] = r.Level;
  o["score"] = r.Score;
  PutTexts(o, "signals", r.Signals);
  return o;
}

OJson ToJSON(const ReviewEvidencePayload& e) {
  OJson o = OJson::object();
  o["kind"] = e.Kind;
  o["source"] = e.Source;
  PutText(o, "status", e.Status);
  if (!e.Data.empty()) o["data"] = MapToJSON(e.Data);
  return o;
}

OJson ToJSON(const ReviewContextPayload& c) {
  OJson o = OJson::object();
  PutText(o, "provenance_status", c.ProvenanceStatus);
  PutInt(o, "linked_session_count", c.LinkedSessionCount);
  if (!c.ProvenanceSources.empty()) {
    OJson a = OJson::array();
    for (const auto& s : c.ProvenanceSources) a.push_back(reviewsource::ToJSON(s));
    o["provenance_sources"] = std::move(a);
  }
  PutList(o, "agent_provenance", c.AgentProvenance);
  if (!c.TranscriptSources.empty()) {
    OJson a = OJson::array();
    for (const auto& s : c.TranscriptSources) a.push_back(reviewsource::ToJSON(s));
    o["transcript_sources"] = std::move(a);
  }
  PutText(o, "structural_status", c.StructuralStatus);
  PutList(o, "structural_facts", c.StructuralFacts);
  PutList(o, "structural_dependencies", c.StructuralDependencies);
  PutList(o, "changed_symbols", c.ChangedSymbols);
  PutList(o, "semantic_labels", c.SemanticLabels);
  PutList(o, "feasibility_warnings", c.FeasibilityWarnings);
  o["risk"] = ToJSON(c.Risk);
  PutList(o, "evidence", c.Evidence);
  return o;
}

OJson ToJSON(const ResponsePayload& r) {
  OJson o = OJson::object();
  o["id"] = r.ID;
  o["request_id"] = r.RequestID;
  o["created_at"] = r.CreatedAt;
  o["completed_at"] = r.CompletedAt;
  o["status_code"] = r.StatusCode;
  o["response_body"] = Bytes(r.ResponseBody);
  o["response_headers"] = r.ResponseHeaders;
  o["is_streaming"] = r.IsStreaming;
  o["duration_ms"] = r.DurationMS;
  PutOpt(o, "provider_request_id", r.ProviderRequestID);
  PutOpt(o, "finish_reason", r.FinishReason);
  PutOpt(o, "input_tokens", r.InputTokens);
  PutOpt(o, "output_tokens", r.OutputTokens);
  PutOpt(o, "cache_read_tokens", r.CacheReadTokens);
  PutOpt(o, "cache_write_tokens", r.CacheWriteTokens);
  PutOpt(o, "error", r.Error);
  return o;
}

OJson ToJSON(const RequestPayload& r) {
  OJson o = OJson::object();
  o["id"] = r.ID;
  o["session_id"] = r.SessionID;
  o["created_at"] = r.CreatedAt;
  o["provider"] = r.Provider;
  o["endpoint"] = r.Endpoint;
  o["method"] = r.Method;
  PutOpt(o, "model", r.Model);
  o["request_body"] = Bytes(r.RequestBody);
  o["request_headers"] = r.RequestHeaders;
  o["responses"] = r.Responses.empty() ? OJson(nullptr) : List(r.Responses);
  return o;
}

OJson ToJSON(const SessionPayload& s) {
  OJson o = OJson::object();
  o["id"] = s.ID;
  o["created_at"] = s.CreatedAt;
  PutOpt(o, "ended_at", s.EndedAt);
  o["command"] = s.Command;
  o["cwd"] = s.Cwd;
  o["vorn_version"] = s.VornVersion;
  PutOpt(o, "source", s.Source);
  PutOpt(o, "last_seen_at", s.LastSeenAt);
  PutOpt(o, "end_reason", s.EndReason);
  PutOpt(o, "repo_root", s.RepoRoot);
  PutTexts(o, "models", s.Models);
  PutInt(o, "input_tokens", s.InputTokens);
  PutInt(o, "output_tokens", s.OutputTokens);
  PutInt(o, "cache_read_tokens", s.CacheReadTokens);
  PutInt(o, "cache_write_tokens", s.CacheWriteTokens);
  o["requests"] = s.Requests.empty() ? OJson(nullptr) : List(s.Requests);
  return o;
}

OJson ToJSON(const RepoPayload& r) {
  OJson o = OJson::object();
  o["root_path"] = r.RootPath;
  o["backend"] = r.Backend;
  PutOpt(o, "default_remote", r.DefaultRemote);
  PutOpt(o, "default_branch", r.DefaultBranch);
  PutOpt(o, "remote_url", r.RemoteURL);
  PutOpt(o, "branch_name", r.BranchName);
  return o;
}

OJson ToJSON(const PushPayload& p) {
  OJson o = OJson::object();
  PutOpt(o, "remote_name", p.RemoteName);
  PutOpt(o, "branch_name", p.BranchName);
  o["head_commit_id"] = p.HeadCommitID;
  PutOpt(o, "github_pull_request_url", p.GitHubPullRequestURL);
  return o;
}

OJson ToJSON(const RevisionPayload& r) {
  OJson o = OJson::object();
  o["revision_id"] = r.RevisionID;
  o["commit_id"] = r.CommitID;
  o["description"] = r.Description;
  o["files"] = Texts(r.Files);
  o["branch_name"] = r.BranchName;
  o["base_branch_name"] = r.BaseBranchName;
  o["patch"] = r.Patch;
  PutOpt(o, "github_pull_request_url", r.GitHubPullRequestURL);
  if (r.ReviewContext) o["review_context"] = ToJSON(*r.ReviewContext);
  return o;
}

namespace {
void PutBundle(OJson& o, const Bundle& b) {
  o["event"] = b.Event;
  o["schema_version"] = b.SchemaVersion;
  o["created_at"] = b.CreatedAt;
  o["vorn_version"] = b.VornVersion;
  o["repo"] = ToJSON(b.Repo);
  o["push"] = ToJSON(b.Push);
  o["revisions"] = List(b.Revisions);
  o["sessions"] = List(b.Sessions);
  if (!b.Metadata.empty()) {
    OJson m = OJson::object();
    for (const auto& [k, v] : b.Metadata) m[k] = v;
    o["metadata"] = std::move(m);
  }
}
}  // namespace

OJson ToJSON(const Bundle& b) {
  OJson o = OJson::object();
  PutBundle(o, b);
  return o;
}

OJson ToJSON(const Artifact& a) {
  OJson o = OJson::object();
  PutText(o, "review_id", a.ReviewID);
  PutText(o, "review_url", a.ReviewURL);
  PutText(o, "index_status", a.IndexStatus);
  PutBundle(o, a.Bundle);
  return o;
}

// ---- reading ----

namespace {

#define VORN_REQUIRE_OBJECT(v, type) \
  if (auto st = RequireObject(v, type); !st) return Fail(st.error())
#define VORN_DONE(r) \
  if (auto st = (r).Done(); !st) return Fail(st.error())

// A Base64 member: null or missing is absent.
void ReadBytes(Reader& r, const char* key, std::optional<std::string>& out) {
  std::optional<std::string> text;
  r.OptText(key, text);
  if (!text) return;
  auto raw = DecodeBase64(*text);
  if (!raw) {
    r.Invalid("illegal base64 data in field " + std::string(key));
    return;
  }
  out = std::move(*raw);
}

Result<reviewsource::ProvenanceSource> ProvenanceSourceFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "reviewsource.ProvenanceSource");
  reviewsource::ProvenanceSource s;
  Reader r(v);
  r.Text("session_id", s.SessionID);
  r.Text("status", s.Status);
  r.Text("source", s.Source);
  VORN_DONE(r);
  return s;
}

Result<reviewsource::TranscriptSource> TranscriptSourceFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "reviewsource.TranscriptSource");
  reviewsource::TranscriptSource s;
  Reader r(v);
  r.Text("session_id", s.SessionID);
  r.Text("request_id", s.RequestID);
  r.OptText("response_id", s.ResponseID);
  r.Text("provider", s.Provider);
  r.OptText("model", s.Model);
  r.Int("created_at", s.CreatedAt);
  r.Text("status", s.Status);
  r.Text("source", s.Source);
  VORN_DONE(r);
  return s;
}

Result<ReviewAgentProvenance> AgentProvenanceFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewAgentProvenance");
  ReviewAgentProvenance p;
  Reader r(v);
  r.Text("session_id", p.SessionID);
  r.Text("agent_tool", p.AgentTool);
  r.Text("provider", p.Provider);
  r.Text("model_id", p.ModelID);
  r.OptText("source", p.Source);
  r.OptText("process_name", p.ProcessName);
  r.Int("created_at", p.CreatedAt);
  VORN_DONE(r);
  return p;
}

Result<ReviewStructuralSymbol> StructuralSymbolFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewStructuralSymbol");
  ReviewStructuralSymbol s;
  Reader r(v);
  r.Text("name", s.Name);
  r.Text("kind", s.Kind);
  r.Int("start_line", s.StartLine);
  r.Int("end_line", s.EndLine);
  VORN_DONE(r);
  return s;
}

Result<ReviewStructuralFact> StructuralFactFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewStructuralFact");
  ReviewStructuralFact f;
  Reader r(v);
  r.Text("file", f.File);
  r.Text("language", f.Language);
  r.Texts("defined_symbols", f.DefinedSymbols);
  r.Texts("referenced_symbols", f.ReferencedSymbols);
  r.List("symbols", f.Symbols, StructuralSymbolFromJSON);
  VORN_DONE(r);
  return f;
}

Result<ReviewStructuralDep> StructuralDepFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewStructuralDep");
  ReviewStructuralDep d;
  Reader r(v);
  r.Text("from_file", d.FromFile);
  r.Text("to_file", d.ToFile);
  r.Text("symbol", d.Symbol);
  VORN_DONE(r);
  return d;
}

Result<ReviewChangedSymbol> ChangedSymbolFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewChangedSymbol");
  ReviewChangedSymbol s;
  Reader r(v);
  r.Text("hunk_id", s.HunkID);
  r.Text("file", s.File);
  r.Text("symbol", s.Symbol);
  r.Text("kind", s.Kind);
  r.Int("start_line", s.StartLine);
  r.Int("end_line", s.EndLine);
  VORN_DONE(r);
  return s;
}

Result<ReviewSemanticLabel> SemanticLabelFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewSemanticLabel");
  ReviewSemanticLabel l;
  Reader r(v);
  r.Text("label", l.Label);
  r.Text("source", l.Source);
  r.Text("status", l.Status);
  r.Float("score", l.Score);
  r.Texts("evidence", l.Evidence);
  VORN_DONE(r);
  return l;
}

Result<ReviewFeasibilityWarning> FeasibilityWarningFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewFeasibilityWarning");
  ReviewFeasibilityWarning w;
  Reader r(v);
  r.Text("revision_id", w.RevisionID);
  r.Text("severity", w.Severity);
  r.Text("source", w.Source);
  r.Text("depends_on", w.DependsOn);
  r.Text("symbol", w.Symbol);
  r.Text("from_file", w.FromFile);
  r.Text("to_file", w.ToFile);
  r.Text("message", w.Message);
  VORN_DONE(r);
  return w;
}

Result<RiskPayload> RiskFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.RiskPayload");
  RiskPayload p;
  Reader r(v);
  r.Text("level", p.Level);
  r.Int("score", p.Score);
  r.Texts("signals", p.Signals);
  VORN_DONE(r);
  return p;
}

Result<ReviewEvidencePayload> EvidenceFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewEvidencePayload");
  ReviewEvidencePayload e;
  Reader r(v);
  r.Text("kind", e.Kind);
  r.Text("source", e.Source);
  r.Text("status", e.Status);
  r.Map("data", e.Data);
  VORN_DONE(r);
  return e;
}

}  // namespace

Result<ReviewContextPayload> ReviewContextFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ReviewContextPayload");
  ReviewContextPayload c;
  Reader r(v);
  r.Text("provenance_status", c.ProvenanceStatus);
  r.Int("linked_session_count", c.LinkedSessionCount);
  r.List("provenance_sources", c.ProvenanceSources, ProvenanceSourceFromJSON);
  r.List("agent_provenance", c.AgentProvenance, AgentProvenanceFromJSON);
  r.List("transcript_sources", c.TranscriptSources, TranscriptSourceFromJSON);
  r.Text("structural_status", c.StructuralStatus);
  r.List("structural_facts", c.StructuralFacts, StructuralFactFromJSON);
  r.List("structural_dependencies", c.StructuralDependencies, StructuralDepFromJSON);
  r.List("changed_symbols", c.ChangedSymbols, ChangedSymbolFromJSON);
  r.List("semantic_labels", c.SemanticLabels, SemanticLabelFromJSON);
  r.List("feasibility_warnings", c.FeasibilityWarnings, FeasibilityWarningFromJSON);
  r.Record("risk", c.Risk, RiskFromJSON);
  r.List("evidence", c.Evidence, EvidenceFromJSON);
  VORN_DONE(r);
  return c;
}

namespace {

Result<ResponsePayload> ResponseFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.ResponsePayload");
  ResponsePayload p;
  Reader r(v);
  r.Text("id", p.ID);
  r.Text("request_id", p.RequestID);
  r.Int("created_at", p.CreatedAt);
  r.Int("completed_at", p.CompletedAt);
  r.Int("status_code", p.StatusCode);
  ReadBytes(r, "response_body", p.ResponseBody);
  r.Text("response_headers", p.ResponseHeaders);
  r.Bool("is_streaming", p.IsStreaming);
  r.Int("duration_ms", p.DurationMS);
  r.OptText("provider_request_id", p.ProviderRequestID);
  r.OptText("finish_reason", p.FinishReason);
  r.OptInt("input_tokens", p.InputTokens);
  r.OptInt("output_tokens", p.OutputTokens);
  r.OptInt("cache_read_tokens", p.CacheReadTokens);
  r.OptInt("cache_write_tokens", p.CacheWriteTokens);
  r.OptText("error", p.Error);
  VORN_DONE(r);
  return p;
}

Result<RequestPayload> RequestFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.RequestPayload");
  RequestPayload p;
  Reader r(v);
  r.Text("id", p.ID);
  r.Text("session_id", p.SessionID);
  r.Int("created_at", p.CreatedAt);
  r.Text("provider", p.Provider);
  r.Text("endpoint", p.Endpoint);
  r.Text("method", p.Method);
  r.OptText("model", p.Model);
  ReadBytes(r, "request_body", p.RequestBody);
  r.Text("request_headers", p.RequestHeaders);
  r.List("responses", p.Responses, ResponseFromJSON);
  VORN_DONE(r);
  return p;
}

Result<SessionPayload> SessionFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.SessionPayload");
  SessionPayload s;
  Reader r(v);
  r.Text("id", s.ID);
  r.Int("created_at", s.CreatedAt);
  r.OptInt("ended_at", s.EndedAt);
  r.Text("command", s.Command);
  r.Text("cwd", s.Cwd);
  r.Text("vorn_version", s.VornVersion);
  r.OptText("source", s.Source);
  r.OptInt("last_seen_at", s.LastSeenAt);
  r.OptText("end_reason", s.EndReason);
  r.OptText("repo_root", s.RepoRoot);
  r.Texts("models", s.Models);
  r.Int("input_tokens", s.InputTokens);
  r.Int("output_tokens", s.OutputTokens);
  r.Int("cache_read_tokens", s.CacheReadTokens);
  r.Int("cache_write_tokens", s.CacheWriteTokens);
  r.List("requests", s.Requests, RequestFromJSON);
  VORN_DONE(r);
  return s;
}

Result<RepoPayload> RepoFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.RepoPayload");
  RepoPayload p;
  Reader r(v);
  r.Text("root_path", p.RootPath);
  r.Text("backend", p.Backend);
  r.OptText("default_remote", p.DefaultRemote);
  r.OptText("default_branch", p.DefaultBranch);
  r.OptText("remote_url", p.RemoteURL);
  r.OptText("branch_name", p.BranchName);
  VORN_DONE(r);
  return p;
}

Result<PushPayload> PushFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.PushPayload");
  PushPayload p;
  Reader r(v);
  r.OptText("remote_name", p.RemoteName);
  r.OptText("branch_name", p.BranchName);
  r.Text("head_commit_id", p.HeadCommitID);
  r.OptText("github_pull_request_url", p.GitHubPullRequestURL);
  VORN_DONE(r);
  return p;
}

Result<RevisionPayload> RevisionFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.RevisionPayload");
  RevisionPayload p;
  Reader r(v);
  r.Text("revision_id", p.RevisionID);
  r.Text("commit_id", p.CommitID);
  r.Text("description", p.Description);
  r.Texts("files", p.Files);
  r.Text("branch_name", p.BranchName);
  r.Text("base_branch_name", p.BaseBranchName);
  r.Text("patch", p.Patch);
  r.OptText("github_pull_request_url", p.GitHubPullRequestURL);
  r.OptRecord("review_context", p.ReviewContext, ReviewContextFromJSON);
  VORN_DONE(r);
  return p;
}

Status ReadBundle(Reader& r, Bundle& b) {
  r.Text("event", b.Event);
  r.Int("schema_version", b.SchemaVersion);
  r.Int("created_at", b.CreatedAt);
  r.Text("vorn_version", b.VornVersion);
  r.Record("repo", b.Repo, RepoFromJSON);
  r.Record("push", b.Push, PushFromJSON);
  r.List("revisions", b.Revisions, RevisionFromJSON);
  r.List("sessions", b.Sessions, SessionFromJSON);
  r.StringMap("metadata", b.Metadata);
  return r.Done();
}

}  // namespace

Result<Bundle> BundleFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.Bundle");
  Bundle b;
  Reader r(v);
  if (auto st = ReadBundle(r, b); !st) return Fail(st.error());
  return b;
}

Result<Artifact> ArtifactFromJSON(const Json& v) {
  VORN_REQUIRE_OBJECT(v, "cloud.Artifact");
  Artifact a;
  Reader r(v);
  r.Text("review_id", a.ReviewID);
  r.Text("review_url", a.ReviewURL);
  r.Text("index_status", a.IndexStatus);
  if (auto st = ReadBundle(r, a.Bundle); !st) return Fail(st.error());
  return a;
}

}  // namespace vorn::cloud
