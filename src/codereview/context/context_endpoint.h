#pragma once
// The one retriever a review asks for context: its sources run side by side on the same input,
// their snippets are joined into one de-duplicated list, and every named source that recorded no
// evidence of its own still leaves one status, so the report can say whether each one worked.
#include <memory>
#include <vector>

#include "codereview/report/review_brief.h"

namespace vorn::codereview {

class CompositeContextRetriever final : public ContextRetriever {
 public:
  std::vector<std::shared_ptr<const ContextRetriever>> Retrievers;  // null entries are skipped

  // Never an error: a failed source is an "unavailable" status and gives no snippets.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
};

// The composite of the checkout reader and the sources the environment leaves switched on; the
// environment is read once, here.
std::shared_ptr<const ContextRetriever> contextRetrieverFromEnv();

}  // namespace vorn::codereview
