#pragma once
// The deterministic fallback rules: twelve fixed rules, each reading the review context and
// giving findings from fixed texts. Their findings stand alone without a model review and come
// first among the model's otherwise.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::vector<Finding> Evaluate(const ReviewContext& ctx) const = 0;
  virtual std::string ID() const = 0;
  virtual std::vector<std::string> Scopes() const = 0;
};

using RuleEvaluator = std::function<std::vector<Finding>(const ReviewContext&)>;

class ruleFunc final : public Rule {
 public:
  ruleFunc(std::string id, std::vector<std::string> scopes, RuleEvaluator evaluate)
      : id_(std::move(id)), scopes_(std::move(scopes)), evaluate_(std::move(evaluate)) {}
  // No findings when the rule has no evaluator.
  std::vector<Finding> Evaluate(const ReviewContext& ctx) const override {
    return evaluate_ ? evaluate_(ctx) : std::vector<Finding>{};
  }
  std::string ID() const override { return id_; }
  std::vector<std::string> Scopes() const override { return scopes_; }

 private:
  std::string id_;
  std::vector<std::string> scopes_;
  RuleEvaluator evaluate_;
};

using Rules = std::vector<std::shared_ptr<const Rule>>;

// The twelve rules, always in the same order; a new list on every call.
Rules defaultRules();
// The scopes of the rule with that id, in the rule's order (none for an unknown id).
const std::vector<std::string>& ruleScopes(std::string_view id);
// Runs the rules whose scopes are active and answers their findings in report order: by
// strength, then by id, with only the catalog's source ids kept.
std::vector<Finding> evaluateFindings(const Rules& rules, const ReviewContext& ctx);

// The rules that judge the change under review.
std::vector<Finding> staticToolFailureFindings(const ReviewContext& ctx);
std::vector<Finding> ignoredResultFindings(const ReviewContext& ctx);
std::vector<Finding> securityQualityHintFindings(const ReviewContext& ctx);
std::vector<Finding> domainLanguageDriftFindings(const ReviewContext& ctx);

// The rules that judge the shape of the repository.
std::vector<Finding> implementationHeavyModuleFindings(const ReviewContext& ctx);
std::vector<Finding> genericPackageNameFindings(const ReviewContext& ctx);
std::vector<Finding> packageWithoutTestsFindings(const ReviewContext& ctx);
Finding missingAgentsFinding(const RepoFacts& facts);
Finding missingReadmeFinding(const RepoFacts& facts);
Finding noTestsFinding(const RepoFacts& facts);
Finding noDependencyManifestFinding(const RepoFacts& facts);
Finding jsDependencyLockFinding(const RepoFacts& facts);
// A rule of the facts alone: its finding when it has an id, else none.
RuleEvaluator oneFinding(std::function<Finding(const RepoFacts&)> rule);

// The vocabulary the repository's CONTEXT.md marks as internal, first spelling of each.
std::vector<std::string> internalTermsFromContext(const std::vector<ContextSnippet>& snippets);
// Files that users and agents read: top-level docs, skills and the MCP tool descriptions.
bool publicSurfaceFile(std::string_view rel);
// The part of a line that is searched for internal terms; empty when the line is not searched.
std::string publicSearchText(std::string_view rel, std::string_view line);
// The texts between closed double quotes or backticks, joined by blanks.
std::string quotedLineText(std::string_view line);
// "`a`, `b`, `c` and 2 more".
std::string formatTermList(const std::vector<std::string>& terms);

}  // namespace vorn::codereview
