#pragma once
// Fixed knowledge the review brief carries: the built-in catalog of public reference sources,
// the citation labels and records of context snippets, the package summaries and the rubric that
// tells the model reviewers what to look for and what to reject.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

// The sixteen sources in catalog order.
const std::vector<Source>& sourceCatalog();

class Catalog {
 public:
  virtual ~Catalog() = default;
  // The sources that serve any of the scopes, in catalog order, each once.
  virtual std::vector<Source> SourcesForScopes(const std::vector<std::string>& scopes) const = 0;
};

// The built-in catalog.
class StaticCatalog final : public Catalog {
 public:
  std::vector<Source> SourcesForScopes(const std::vector<std::string>& scopes) const override;
};

// The sources as the brief carries them: no titles or addresses.
std::vector<SourceBrief> sourceBriefs(const std::vector<Source>& sources);

// "R" for vector-store rows, "L" for the checkout, "C" for any other service.
std::string contextLabelPrefix(const ContextSnippet& snippet);
// Each snippet gets a label (L1, R1, L2, C1, ...) and, unless its text already starts with it,
// a header line naming label, kind, reference and source. Labelling twice changes nothing.
std::vector<ContextSnippet> labelContextSnippets(std::vector<ContextSnippet> snippets);

// One citation record per snippet with an id (label, else reference), first of each id kept.
std::vector<SourceRef> sourceRefsFromContextSnippets(const std::vector<ContextSnippet>& snippets);
std::optional<SourceRef> sourceRefFromContextSnippet(const ContextSnippet& snippet);
std::string sourceRefKind(const ContextSnippet& snippet);
std::string sourceRefTitle(const ContextSnippet& snippet);
std::string publisherForContextSnippet(const ContextSnippet& snippet);

// Whether a Go package is left out of summaries, structural hints and package-size rules.
bool ignorablePackage(std::string_view path);
// At most 12 summaries of the largest Go packages that are not ignorable.
std::vector<ModuleSummary> moduleSummaries(const RepoFacts& facts);
// The packages keep holds for, most Go files first, then fewest test files, then by path.
std::vector<PackageFact> topModules(const std::vector<PackageFact>& packages,
                                    const std::function<bool(const PackageFact&)>& keep, int limit);
// Packages with a generic last name ("utils", "common", ...), in scan order.
std::vector<PackageFact> genericPackages(const std::vector<PackageFact>& packages);
// "`a`, `b` and 2 more"; every module when limit is 0 or less or not below the count.
std::string formatModuleList(const std::vector<std::string>& modules, int limit);

// The rubric of the review's profile (same precedence as reviewProfile).
ArchitectureRubric reviewRubric(const Options& opts);
// The rubrics of the review profiles other than the whole-repository one.
ArchitectureRubric deepReviewRubric();
ArchitectureRubric patchReviewRubric();
ArchitectureRubric promptDirectedReviewRubric(const Options& opts);
ArchitectureRubric scopedReviewRubric(const Options& opts);

}  // namespace vorn::codereview
