#pragma once
// The review bundle of a push wrapped with the cloud's review id, link and index status: what the
// publication outbox stores, what is written as the local review file and what is uploaded.
// Keys are written in field order; values marked "omitted" are left out when empty or zero.
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cloud/json_read.h"
#include "reviewsource/reviewsource.h"

namespace vorn::cloud {

struct ReviewAgentProvenance {
  std::string SessionID;
  std::string AgentTool;
  std::string Provider;  // omitted
  std::string ModelID;   // omitted
  std::optional<std::string> Source;
  std::optional<std::string> ProcessName;
  int64_t CreatedAt = 0;
};

struct ReviewStructuralSymbol {
  std::string Name;
  std::string Kind;
  int64_t StartLine = 0;
  int64_t EndLine = 0;
};

struct ReviewStructuralFact {
  std::string File;
  std::string Language;
  std::vector<std::string> DefinedSymbols;      // omitted
  std::vector<std::string> ReferencedSymbols;   // omitted
  std::vector<ReviewStructuralSymbol> Symbols;  // omitted
};

struct ReviewStructuralDep {
  std::string FromFile;
  std::string ToFile;
  std::string Symbol;
};

struct ReviewChangedSymbol {
  std::string HunkID;
  std::string File;
  std::string Symbol;
  std::string Kind;
  int64_t StartLine = 0;
  int64_t EndLine = 0;
};

struct ReviewSemanticLabel {
  std::string Label;
  std::string Source;                 // omitted
  std::string Status;                 // omitted
  double Score = 0;                   // omitted
  std::vector<std::string> Evidence;  // omitted
};

struct ReviewFeasibilityWarning {
  std::string RevisionID;  // omitted
  std::string Severity;
  std::string Source;
  std::string DependsOn;  // omitted
  std::string Symbol;     // omitted
  std::string FromFile;   // omitted
  std::string ToFile;     // omitted
  std::string Message;
};

struct RiskPayload {
  std::string Level;                 // "low", "medium" or "high"
  int64_t Score = 0;                 // 0 to 100
  std::vector<std::string> Signals;  // omitted
};

struct ReviewEvidencePayload {
  std::string Kind;
  std::string Source;
  std::string Status;  // omitted
  JSONMap Data;        // omitted
};

struct ReviewContextPayload {
  std::string ProvenanceStatus;                                   // omitted
  int64_t LinkedSessionCount = 0;                                 // omitted
  std::vector<reviewsource::ProvenanceSource> ProvenanceSources;  // omitted
  std::vector<ReviewAgentProvenance> AgentProvenance;             // omitted
  std::vector<reviewsource::TranscriptSource> TranscriptSources;  // omitted
  std::string StructuralStatus;                                   // omitted
  std::vector<ReviewStructuralFact> StructuralFacts;              // omitted
  std::vector<ReviewStructuralDep> StructuralDependencies;        // omitted
  std::vector<ReviewChangedSymbol> ChangedSymbols;                // omitted
  std::vector<ReviewSemanticLabel> SemanticLabels;                // omitted
  std::vector<ReviewFeasibilityWarning> FeasibilityWarnings;      // omitted
  RiskPayload Risk;
  std::vector<ReviewEvidencePayload> Evidence;  // omitted
};

struct ResponsePayload {
  std::string ID;
  std::string RequestID;
  int64_t CreatedAt = 0;
  int64_t CompletedAt = 0;
  int64_t StatusCode = 0;
  std::optional<std::string> ResponseBody;  // raw bytes, Base64 on the wire; absent is null
  std::string ResponseHeaders;
  bool IsStreaming = false;
  int64_t DurationMS = 0;
  std::optional<std::string> ProviderRequestID;
  std::optional<std::string> FinishReason;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CacheReadTokens;
  std::optional<int64_t> CacheWriteTokens;
  std::optional<std::string> Error;
};

struct RequestPayload {
  std::string ID;
  std::string SessionID;
  int64_t CreatedAt = 0;
  std::string Provider;
  std::string Endpoint;
  std::string Method;
  std::optional<std::string> Model;
  std::optional<std::string> RequestBody;  // raw bytes, Base64 on the wire; absent is null
  std::string RequestHeaders;
  std::vector<ResponsePayload> Responses;  // none is written as null
};

struct SessionPayload {
  std::string ID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> EndedAt;
  std::string Command;
  std::string Cwd;
  std::string VornVersion;
  std::optional<std::string> Source;
  std::optional<int64_t> LastSeenAt;
  std::optional<std::string> EndReason;
  std::optional<std::string> RepoRoot;
  std::vector<std::string> Models;       // omitted
  int64_t InputTokens = 0;               // omitted
  int64_t OutputTokens = 0;              // omitted
  int64_t CacheReadTokens = 0;           // omitted
  int64_t CacheWriteTokens = 0;          // omitted
  std::vector<RequestPayload> Requests;  // none is written as null
};

struct RepoPayload {
  std::string RootPath;
  std::string Backend;  // always "git" in bundles this system builds
  std::optional<std::string> DefaultRemote;
  std::optional<std::string> DefaultBranch;
  std::optional<std::string> RemoteURL;
  std::optional<std::string> BranchName;
};

struct PushPayload {
  std::optional<std::string> RemoteName;
  std::optional<std::string> BranchName;
  std::string HeadCommitID;
  std::optional<std::string> GitHubPullRequestURL;
};

struct RevisionPayload {
  std::string RevisionID;
  std::string CommitID;
  std::string Description;
  std::vector<std::string> Files;  // never null
  std::string BranchName;
  std::string BaseBranchName;
  std::string Patch;
  std::optional<std::string> GitHubPullRequestURL;
  std::optional<ReviewContextPayload> ReviewContext;
};

struct Bundle {
  std::string Event;
  int64_t SchemaVersion = 0;
  int64_t CreatedAt = 0;
  std::string VornVersion;
  RepoPayload Repo;
  PushPayload Push;
  std::vector<RevisionPayload> Revisions;       // never null
  std::vector<SessionPayload> Sessions;         // never null
  std::map<std::string, std::string> Metadata;  // omitted
};

struct Artifact {
  std::string ReviewID;     // omitted
  std::string ReviewURL;    // omitted
  std::string IndexStatus;  // omitted
  cloud::Bundle Bundle;     // its keys follow at the same level
};

// What the publication outbox uploads through; the cloud client implements it. It lives here so
// the outbox needs only these records, not the client, to declare its drain.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // Sends the artifact; returns it with the review id, link and index status the service assigned.
  virtual Result<Artifact> UploadReviewArtifact(std::stop_token stop, const Artifact& artifact) const = 0;
};

base::json::OJson ToJSON(const ReviewContextPayload& c);
base::json::OJson ToJSON(const SessionPayload& s);
base::json::OJson ToJSON(const RevisionPayload& r);
base::json::OJson ToJSON(const Bundle& b);
base::json::OJson ToJSON(const Artifact& a);
// ToJSON's value as text, written without the tree.
void WriteText(base::json::TextWriter& w, const Artifact& a);

// Lenient decoding; a wrong type anywhere (also a byte string that is not Base64) is an error.
Result<Bundle> BundleFromJSON(const base::json::Json& v);
Result<Artifact> ArtifactFromJSON(const base::json::Json& v);
Result<ReviewContextPayload> ReviewContextFromJSON(const base::json::Json& v);

}  // namespace vorn::cloud
