/*
 * Turns the review records into JSON and back through one table per record, so a field's key, its
 * place in the output and its rule for empty values are set once and serve both directions. The
 * tables nest: responses sit in requests, requests in sessions, and sessions, revisions, repo and
 * push in the bundle, which the artifact table embeds. The ToJSON, WriteText and FromJSON
 * functions at the end just pick the outermost table. A table takes the ones it nests as
 * arguments, so inner tables must be declared first.
 */
#include "cloud/artifact.h"

#include <array>

#include "base/json_fields.h"

namespace vorn::cloud {

using base::json::Json;
using base::json::OJson;
using base::json::Reader;

namespace {

// A character's position is its six-bit value. The encoder indexes this string and the decoder
// builds its reverse table from it, so the two can't drift apart.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and writes it as four characters of six bits
// each, highest first. One or two bytes left over are padded with '=' to a full group: "Man"
// becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ==". Empty input gives an empty string.
std::string EncodeBase64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // char may be signed; without the uint8_t cast a byte of 0x80 or more would sign-extend and
    // overwrite the bits of its neighbours.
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
  // Built once, on the first call. Characters outside the alphabet stay -1, including '=', which
  // the loop handles before looking anything up.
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
  // Checked after line breaks are dropped, so wrapped text passes while unpadded text is refused:
  // "TQ" fails where "TQ==" decodes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place, since a
        // single byte already needs two characters.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // Refuses data after padding within a group, as in "TQ=A".
        if (pad > 0) return std::nullopt;
        v[k] = table[static_cast<unsigned char>(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    // A padded place counts as zero here and the missing bytes are skipped below. "TQ==" gives 19,
    // 16, 0, 0 with pad 2, so just the first byte, (19 << 2) | (16 >> 4) = 77, 'M', is written.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Raw bytes travel as Base64 text; absent is null.
struct Base64 {
  // A present but empty body is written as "", so it stays distinct from an absent one.
  void Put(OJson& o, const char* key, const std::optional<std::string>& v) const {
    if (v)
      o[key] = EncodeBase64(*v);
    else
      o[key] = nullptr;
  }
  // Has no return value, so bad Base64 is reported through the reader. In that case, and when the
  // field yields no text, out keeps what it held before.
  void Get(Reader& r, const char* key, std::optional<std::string>& out) const {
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
};

using base::json::Always;
using base::json::Declare;
using base::json::Embed;
using base::json::NullEmpty;
using base::json::OmitEmpty;
using reviewsource::fields::kProvenanceSource;
using reviewsource::fields::kTranscriptSource;

constexpr auto kAgentProvenance = Declare<ReviewAgentProvenance>(
    "cloud.ReviewAgentProvenance", Always("session_id", &ReviewAgentProvenance::SessionID),
    Always("agent_tool", &ReviewAgentProvenance::AgentTool),
    OmitEmpty("provider", &ReviewAgentProvenance::Provider),
    OmitEmpty("model_id", &ReviewAgentProvenance::ModelID),
    OmitEmpty("source", &ReviewAgentProvenance::Source),
    OmitEmpty("process_name", &ReviewAgentProvenance::ProcessName),
    Always("created_at", &ReviewAgentProvenance::CreatedAt));

constexpr auto kStructuralSymbol = Declare<ReviewStructuralSymbol>(
    "cloud.ReviewStructuralSymbol", Always("name", &ReviewStructuralSymbol::Name),
    Always("kind", &ReviewStructuralSymbol::Kind), Always("start_line", &ReviewStructuralSymbol::StartLine),
    Always("end_line", &ReviewStructuralSymbol::EndLine));

constexpr auto kStructuralFact =
    Declare<ReviewStructuralFact>("cloud.ReviewStructuralFact", Always("file", &ReviewStructuralFact::File),
                                  Always("language", &ReviewStructuralFact::Language),
                                  OmitEmpty("defined_symbols", &ReviewStructuralFact::DefinedSymbols),
                                  OmitEmpty("referenced_symbols", &ReviewStructuralFact::ReferencedSymbols),
                                  OmitEmpty("symbols", &ReviewStructuralFact::Symbols, kStructuralSymbol));

constexpr auto kStructuralDep = Declare<ReviewStructuralDep>(
    "cloud.ReviewStructuralDep", Always("from_file", &ReviewStructuralDep::FromFile),
    Always("to_file", &ReviewStructuralDep::ToFile), Always("symbol", &ReviewStructuralDep::Symbol));

constexpr auto kChangedSymbol = Declare<ReviewChangedSymbol>(
    "cloud.ReviewChangedSymbol", Always("hunk_id", &ReviewChangedSymbol::HunkID),
    Always("file", &ReviewChangedSymbol::File), Always("symbol", &ReviewChangedSymbol::Symbol),
    Always("kind", &ReviewChangedSymbol::Kind), Always("start_line", &ReviewChangedSymbol::StartLine),
    Always("end_line", &ReviewChangedSymbol::EndLine));

// A score of 0 is left out, so a consumer of the JSON must take a missing score as 0.
constexpr auto kSemanticLabel = Declare<ReviewSemanticLabel>(
    "cloud.ReviewSemanticLabel", Always("label", &ReviewSemanticLabel::Label),
    OmitEmpty("source", &ReviewSemanticLabel::Source), OmitEmpty("status", &ReviewSemanticLabel::Status),
    OmitEmpty("score", &ReviewSemanticLabel::Score), OmitEmpty("evidence", &ReviewSemanticLabel::Evidence));

constexpr auto kFeasibilityWarning = Declare<ReviewFeasibilityWarning>(
    "cloud.ReviewFeasibilityWarning", OmitEmpty("revision_id", &ReviewFeasibilityWarning::RevisionID),
    Always("severity", &ReviewFeasibilityWarning::Severity),
    Always("source", &ReviewFeasibilityWarning::Source),
    OmitEmpty("depends_on", &ReviewFeasibilityWarning::DependsOn),
    OmitEmpty("symbol", &ReviewFeasibilityWarning::Symbol),
    OmitEmpty("from_file", &ReviewFeasibilityWarning::FromFile),
    OmitEmpty("to_file", &ReviewFeasibilityWarning::ToFile),
    Always("message", &ReviewFeasibilityWarning::Message));

// Unlike a label's score, the risk score is written even at 0, so the lowest risk is still
// explicit.
constexpr auto kRisk =
    Declare<RiskPayload>("cloud.RiskPayload", Always("level", &RiskPayload::Level),
                         Always("score", &RiskPayload::Score), OmitEmpty("signals", &RiskPayload::Signals));

constexpr auto kEvidence = Declare<ReviewEvidencePayload>(
    "cloud.ReviewEvidencePayload", Always("kind", &ReviewEvidencePayload::Kind),
    Always("source", &ReviewEvidencePayload::Source), OmitEmpty("status", &ReviewEvidencePayload::Status),
    OmitEmpty("data", &ReviewEvidencePayload::Data));

using Context = ReviewContextPayload;
// Risk is the one key written even for a default context; the other fields vanish when empty or
// zero. The provenance and transcript source tables come from reviewsource, so a change to their
// layout there changes this JSON too.
constexpr auto kContext = Declare<Context>(
    "cloud.ReviewContextPayload", OmitEmpty("provenance_status", &Context::ProvenanceStatus),
    OmitEmpty("linked_session_count", &Context::LinkedSessionCount),
    OmitEmpty("provenance_sources", &Context::ProvenanceSources, kProvenanceSource),
    OmitEmpty("agent_provenance", &Context::AgentProvenance, kAgentProvenance),
    OmitEmpty("transcript_sources", &Context::TranscriptSources, kTranscriptSource),
    OmitEmpty("structural_status", &Context::StructuralStatus),
    OmitEmpty("structural_facts", &Context::StructuralFacts, kStructuralFact),
    OmitEmpty("structural_dependencies", &Context::StructuralDependencies, kStructuralDep),
    OmitEmpty("changed_symbols", &Context::ChangedSymbols, kChangedSymbol),
    OmitEmpty("semantic_labels", &Context::SemanticLabels, kSemanticLabel),
    OmitEmpty("feasibility_warnings", &Context::FeasibilityWarnings, kFeasibilityWarning),
    Always("risk", &Context::Risk, kRisk), OmitEmpty("evidence", &Context::Evidence, kEvidence));

// The body goes through Base64 because JSON strings hold Unicode text, while a raw body may
// contain arbitrary bytes. Headers are written as plain text.
constexpr auto kResponse = Declare<ResponsePayload>(
    "cloud.ResponsePayload", Always("id", &ResponsePayload::ID),
    Always("request_id", &ResponsePayload::RequestID), Always("created_at", &ResponsePayload::CreatedAt),
    Always("completed_at", &ResponsePayload::CompletedAt),
    Always("status_code", &ResponsePayload::StatusCode),
    NullEmpty("response_body", &ResponsePayload::ResponseBody, Base64{}),
    Always("response_headers", &ResponsePayload::ResponseHeaders),
    Always("is_streaming", &ResponsePayload::IsStreaming),
    Always("duration_ms", &ResponsePayload::DurationMS),
    OmitEmpty("provider_request_id", &ResponsePayload::ProviderRequestID),
    OmitEmpty("finish_reason", &ResponsePayload::FinishReason),
    OmitEmpty("input_tokens", &ResponsePayload::InputTokens),
    OmitEmpty("output_tokens", &ResponsePayload::OutputTokens),
    OmitEmpty("cache_read_tokens", &ResponsePayload::CacheReadTokens),
    OmitEmpty("cache_write_tokens", &ResponsePayload::CacheWriteTokens),
    OmitEmpty("error", &ResponsePayload::Error));

// A request without responses is written with a null "responses" key, not an empty list, so a
// consumer must accept both null and a list.
constexpr auto kRequest = Declare<RequestPayload>(
    "cloud.RequestPayload", Always("id", &RequestPayload::ID),
    Always("session_id", &RequestPayload::SessionID), Always("created_at", &RequestPayload::CreatedAt),
    Always("provider", &RequestPayload::Provider), Always("endpoint", &RequestPayload::Endpoint),
    Always("method", &RequestPayload::Method), OmitEmpty("model", &RequestPayload::Model),
    NullEmpty("request_body", &RequestPayload::RequestBody, Base64{}),
    Always("request_headers", &RequestPayload::RequestHeaders),
    NullEmpty("responses", &RequestPayload::Responses, kResponse));

// The token totals are plain integers left out at 0, whereas a response's token counts are
// optional and can be absent in the record itself.
constexpr auto kSession = Declare<SessionPayload>(
    "cloud.SessionPayload", Always("id", &SessionPayload::ID),
    Always("created_at", &SessionPayload::CreatedAt), OmitEmpty("ended_at", &SessionPayload::EndedAt),
    Always("command", &SessionPayload::Command), Always("cwd", &SessionPayload::Cwd),
    Always("vorn_version", &SessionPayload::VornVersion), OmitEmpty("source", &SessionPayload::Source),
    OmitEmpty("last_seen_at", &SessionPayload::LastSeenAt),
    OmitEmpty("end_reason", &SessionPayload::EndReason), OmitEmpty("repo_root", &SessionPayload::RepoRoot),
    OmitEmpty("models", &SessionPayload::Models), OmitEmpty("input_tokens", &SessionPayload::InputTokens),
    OmitEmpty("output_tokens", &SessionPayload::OutputTokens),
    OmitEmpty("cache_read_tokens", &SessionPayload::CacheReadTokens),
    OmitEmpty("cache_write_tokens", &SessionPayload::CacheWriteTokens),
    NullEmpty("requests", &SessionPayload::Requests, kRequest));

constexpr auto kRepo = Declare<RepoPayload>(
    "cloud.RepoPayload", Always("root_path", &RepoPayload::RootPath),
    Always("backend", &RepoPayload::Backend), OmitEmpty("default_remote", &RepoPayload::DefaultRemote),
    OmitEmpty("default_branch", &RepoPayload::DefaultBranch),
    OmitEmpty("remote_url", &RepoPayload::RemoteURL), OmitEmpty("branch_name", &RepoPayload::BranchName));

constexpr auto kPush = Declare<PushPayload>(
    "cloud.PushPayload", OmitEmpty("remote_name", &PushPayload::RemoteName),
    OmitEmpty("branch_name", &PushPayload::BranchName), Always("head_commit_id", &PushPayload::HeadCommitID),
    OmitEmpty("github_pull_request_url", &PushPayload::GitHubPullRequestURL));

constexpr auto kRevision = Declare<RevisionPayload>(
    "cloud.RevisionPayload", Always("revision_id", &RevisionPayload::RevisionID),
    Always("commit_id", &RevisionPayload::CommitID), Always("description", &RevisionPayload::Description),
    Always("files", &RevisionPayload::Files), Always("branch_name", &RevisionPayload::BranchName),
    Always("base_branch_name", &RevisionPayload::BaseBranchName), Always("patch", &RevisionPayload::Patch),
    OmitEmpty("github_pull_request_url", &RevisionPayload::GitHubPullRequestURL),
    OmitEmpty("review_context", &RevisionPayload::ReviewContext, kContext));

// Revisions and sessions use Always, not the NullEmpty rule that requests and responses have, so
// an empty list here is not written as null.
constexpr auto kBundle = Declare<Bundle>(
    "cloud.Bundle", Always("event", &Bundle::Event), Always("schema_version", &Bundle::SchemaVersion),
    Always("created_at", &Bundle::CreatedAt), Always("vorn_version", &Bundle::VornVersion),
    Always("repo", &Bundle::Repo, kRepo), Always("push", &Bundle::Push, kPush),
    Always("revisions", &Bundle::Revisions, kRevision), Always("sessions", &Bundle::Sessions, kSession),
    OmitEmpty("metadata", &Bundle::Metadata));

// Embed puts the bundle's keys beside the artifact's own instead of under a nested object. With
// review id, link and index status all empty, the output therefore has just the bundle's keys. A
// key added to either table must not repeat one of the other.
constexpr auto kArtifact =
    Declare<Artifact>("cloud.Artifact", OmitEmpty("review_id", &Artifact::ReviewID),
                      OmitEmpty("review_url", &Artifact::ReviewURL),
                      OmitEmpty("index_status", &Artifact::IndexStatus), Embed(&Artifact::Bundle, kBundle));

}  // namespace

OJson ToJSON(const ReviewContextPayload& c) { return kContext.Write(c); }
OJson ToJSON(const SessionPayload& s) { return kSession.Write(s); }
OJson ToJSON(const RevisionPayload& r) { return kRevision.Write(r); }
OJson ToJSON(const Bundle& b) { return kBundle.Write(b); }
OJson ToJSON(const Artifact& a) { return kArtifact.Write(a); }
// Uses the same table as the ToJSON overload for artifacts, so a field added to the table reaches
// both the tree and the direct text.
void WriteText(base::json::TextWriter& w, const Artifact& a) { kArtifact.WriteText(w, a); }

Result<ReviewContextPayload> ReviewContextFromJSON(const Json& v) { return kContext.Read(v); }
Result<Bundle> BundleFromJSON(const Json& v) { return kBundle.Read(v); }
Result<Artifact> ArtifactFromJSON(const Json& v) { return kArtifact.Read(v); }

}  // namespace vorn::cloud
