#pragma once
// The request of one review (Options) and its result (Report), which is also the document
// `vorn review --json` prints, with the plain records the report carries.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codereview/report/findings.h"

namespace vorn::codereview {

struct ReviewPolicy;  // the repository's REVIEW.md, loaded by the driver

// Receives progress lines; shared by the stages of one review, which may write from several
// threads at once, so the sink must accept concurrent calls.
using ProgressWriter = std::function<void(std::string_view line)>;

struct Options {
  std::string Scope;  // empty when the user named none; one of the supported scopes once normalised
  bool Deep = false;
  std::string Focus;  // path prefix; only files at or under it are in focus
  std::string Base;   // review <Base>...HEAD instead of the working tree
  bool WholeRepo = false;
  std::string Prompt;
  bool Verbose = false;
  bool PatchFocused = false;                                     // set by normalisation only
  std::shared_ptr<const codereview::ReviewPolicy> ReviewPolicy;  // set by the driver
  codereview::ProgressWriter ProgressWriter;                     // empty: no progress output
  bool Color = false;
};

// A well-known document and whether it exists.
struct FilePresence {
  std::string Path;
  bool Present = false;
};

// One reference source of the catalog.
struct Source {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string Publisher;
  std::vector<std::string> Scopes;
};

// The citation record of one labelled context snippet.
struct SourceRef {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string URL;
  std::string Source;
  std::string Publisher;
  std::string File;
  int StartLine = 0;
  int EndLine = 0;
  std::string Commit;
  std::string SessionID;
  std::string RequestID;
  std::string ResponseID;
  std::string ChunkHash;
};

// The triage of one change.
struct ChangeTriage {
  std::string Class;  // empty when triage did not run
  std::vector<std::string> RiskTags;
  std::vector<std::string> Languages;
  std::vector<std::string> Rationale;
};

// One state of one context source.
struct EvidenceStatus {
  std::string Source;
  std::string Namespace;
  std::string State;  // "ok", "empty", "missing", "unavailable", "disabled"
  std::string Detail;
  int Snippets = 0;

  // "missing" or "unavailable", as written: the source could not give what it should have.
  bool Degraded() const;
};

// A local analyser that did not check the change, and why ("timed out", "could not fetch or
// resolve its dependencies (...)").
struct SkippedTool {
  std::string Name;
  std::string Reason;
};

// How much of the review's subject the model reviewers read, and which analysers did not run.
struct Coverage {
  std::string Subject;
  std::string Units;  // blank reads as "files"
  int Total = 0;
  int Read = 0;
  int Truncated = 0;
  int Shards = 0;
  int ShardsFailed = 0;
  int ContextDropped = 0;
  int OutOfScope = 0;
  bool Planned = false;  // without a plan nothing is claimed
  std::vector<SkippedTool> SkippedTools;

  // Planned, everything read, nothing truncated, no failed shard.
  bool Complete() const;
  // Planned and not complete.
  bool Partial() const;
  // The sentence saying what was read (empty unless planned with a non-zero total), then one
  // for each analyser that did not run.
  std::string Statement() const;
};

struct Report {
  std::string RepoRoot;
  std::string Scope;
  bool Deep = false;
  std::string Focus;
  std::string Prompt;
  std::vector<std::string> BaselineScopes;
  std::vector<FilePresence> Docs;
  std::vector<std::string> DependencyFiles;
  int TestFileCount = 0;
  int TrackedFileCount = 0;
  std::vector<std::string> ChangedFiles;
  std::vector<std::string> ObservationLabels;
  std::optional<std::vector<Finding>> Findings;  // absent is written as null, empty as []
  std::vector<codereview::Source> Sources;
  std::vector<SourceRef> SourceRefs;
  std::string Reviewer;  // "heuristic fallback", "heuristic+ai", "none" or "triage"
  std::vector<std::string> ReviewModels;
  std::string ReviewTransport;
  int ContextSnippets = 0;
  bool Verbose = false;  // for the Markdown renderer; never serialised
  bool Color = false;    // for the Markdown renderer; never serialised
  ChangeTriage Triage;
  std::string NoFindingsMessage;
  std::vector<std::string> DegradedReasons;
  std::vector<EvidenceStatus> Evidence;
  codereview::Coverage Coverage;
  bool Reviewed = false;
  std::string ReviewMode;  // "working-tree", "range", "repo" or "none"
  std::string ReviewBase;
  std::string ReviewRange;
  std::string ReviewTarget;
  // Nothing was reviewed because git knows no revision by the given base; for the words of the
  // Markdown and the gate, never serialised.
  bool ReviewBaseUnknown = false;
};

OJson ToJSON(const FilePresence& p);
OJson ToJSON(const codereview::Source& s);
OJson ToJSON(const SourceRef& r);
OJson ToJSON(const ChangeTriage& t);
OJson ToJSON(const EvidenceStatus& s);
OJson ToJSON(const codereview::Coverage& c);
OJson ToJSON(const Report& r);

// The report document: two-space indent, "<", ">" and "&" escaped, one trailing newline.
// An error only when the document cannot be encoded at all.
Result<std::string> ReportJSON(const Report& r);

}  // namespace vorn::codereview
