#pragma once
// Cited sources: the labels a model reviewer cites (snippet labels such as L1 or R2, catalog
// ids) turned into records that say what each cited thing is and who published it.
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

// One record per distinct label that names a citation record, a catalog entry of the brief or a
// built-in catalog source, in label order; other labels are dropped.
std::vector<ResolvedSource> resolveSourceLabels(const std::vector<std::string>& labels,
                                                const ReviewBrief& brief);
ResolvedSource resolvedSourceFromRef(const SourceRef& ref);
ResolvedSource resolvedSourceFromCatalog(const SourceBrief& entry, const Source& source);
bool sourceRefOpaque(std::string_view kind);
std::string publisherForSourceRef(const SourceRef& ref);

}  // namespace vorn::codereview
