#pragma once
// The review brief: the one document the model reviewers read, sent as JSON, so its keys are a
// wire format. Also the retrieval contract (what a context retriever receives and returns), the
// plan of one review and the bundle that rules, anchors, the patch filter and the judge read.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codereview/review.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

struct EvidenceLog;  // the review's shared log of context-source states

struct DiffSnippet {
  std::string File;
  std::string Diff;
};

struct ModuleSummary {
  std::string Path;  // "." for the root
  int GoFiles = 0;
  int TestFiles = 0;
  std::string Reason;  // "implementation-heavy", "no colocated tests" or ""
};

struct ReviewHint {
  std::string Kind;
  std::string Title;
  std::vector<std::string> Modules;
  std::string Why;
};

struct ArchitectureRubric {
  std::string Goal;
  std::vector<std::string> Questions;
  std::vector<std::string> Reject;
  std::string Output;
};

// A catalog source as the brief carries it: no title or address.
struct SourceBrief {
  std::string ID;
  std::string Publisher;
  std::vector<std::string> Scopes;
};

// One local analyser run.
struct StaticToolResult {
  std::string Name;
  std::string Command;
  int ExitCode = 0;  // -1 after a signal or time-out
  std::string Output;
  bool Skipped = false;
  std::string Reason;  // "timed out", "empty command" or ""
};

// One flagged source line.
struct CodeQualityHint {
  std::string Kind;
  std::string File;
  int Line = 0;
  std::string Text;
  std::string Reason;
  // On a line the change adds or modifies; the others are context from the files around it.
  bool Changed = false;
};

// One piece of review context, from a retriever into the brief.
struct ContextSnippet {
  std::string Kind;
  std::string Ref;
  std::string Text;
  std::string Source;       // "local" for the checkout, "turbopuffer:..." for vector-store rows
  std::string SourceLabel;  // given by labelling (L1, R2, C1); producers leave it empty
  std::string Publisher;
  std::string Title;
  std::string URL;
  std::string File;
  int StartLine = 0;
  int EndLine = 0;
  std::string Commit;
  std::string SessionID;
  std::string RequestID;
  std::string ResponseID;
  std::string ChunkHash;
};

struct StaticSnapshot {
  int FileCount = 0;
  int TestFileCount = 0;
  std::vector<std::string> DependencyFiles;
  std::vector<FilePresence> Docs;
  std::vector<std::string> ADRFiles;
  std::vector<ModuleSummary> Modules;
  std::vector<std::string> ChangedFiles;
  std::string ReviewRange;
  std::vector<DiffSnippet> DiffSnippets;
  std::vector<StaticToolResult> ToolResults;
  std::vector<CodeQualityHint> CodeQuality;
};

struct ReviewBrief {
  std::string RepoRoot;
  std::string Scope;
  std::string Depth;          // "deep" or "shallow"
  std::string ReviewProfile;  // reviewProfile of the options
  std::string Focus;
  std::string ReviewPrompt;
  ChangeTriage Triage;
  StaticSnapshot Static;
  std::vector<ReviewHint> Hints;
  std::vector<ContextSnippet> Context;
  std::vector<SourceRef> SourceRefs;
  std::vector<SourceBrief> SourceCatalog;
  ArchitectureRubric Rubric;
  std::vector<EvidenceStatus> Evidence;  // sorted by source, then namespace

  // The warnings of the evidence that could not be read fully (EvidenceWarnings).
  std::vector<std::string> DegradedEvidence() const;
};

// What one review runs; never serialised.
struct ReviewExecutionPlan {
  ChangeTriage Triage;
  std::vector<std::string> ActiveScopes;
  bool RunStaticTools = false;
  bool RunAI = false;
  bool RunReviewResources = false;
  std::vector<std::string> RiskTags;
};

// The input of one retriever: a private copy, except the shared evidence log.
struct RetrieveInput {
  std::string RepoRoot;
  codereview::Options Options;
  RepoFacts Facts;
  std::vector<ReviewHint> Hints;
  ReviewExecutionPlan Plan;
  std::vector<std::string> ChangedFiles;
  std::string DiffRange;  // "" for the working tree
  std::vector<DiffSnippet> DiffSnippets;
  std::shared_ptr<EvidenceLog> Evidence;  // shared by every copy; may be null (records nothing)
  // The code-quality hints once collected, so the checkout is read for them only once.
  std::optional<std::vector<CodeQualityHint>> CodeQuality;
};

class ContextRetriever {
 public:
  virtual ~ContextRetriever() = default;
  // Snippets in the retriever's order of relevance, with SourceLabel empty; one evidence state
  // recorded per source consulted.
  virtual Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const = 0;
};

// Optional: the source name under which a retriever records its evidence (evidenceSourceName in
// evidence.h falls back to the type name).
class evidenceNamer {
 public:
  virtual ~evidenceNamer() = default;
  virtual std::string EvidenceSource() const = 0;
};

// What rules, anchor validation, the patch filter and the judge read; one per review.
struct ReviewContext {
  codereview::Options Options;
  RepoFacts Facts;
  std::vector<Source> Sources;
  std::vector<std::string> ActiveScopes;
  ReviewBrief Brief;
  ChangeTriage Triage;
  ReviewExecutionPlan Plan;
};

OJson ToJSON(const DiffSnippet& d);
OJson ToJSON(const ModuleSummary& m);
OJson ToJSON(const ReviewHint& h);
OJson ToJSON(const ArchitectureRubric& r);
OJson ToJSON(const SourceBrief& s);
OJson ToJSON(const StaticToolResult& r);
OJson ToJSON(const CodeQualityHint& h);
OJson ToJSON(const ContextSnippet& s);
OJson ToJSON(const StaticSnapshot& s);
OJson ToJSON(const ReviewBrief& b);

}  // namespace vorn::codereview
