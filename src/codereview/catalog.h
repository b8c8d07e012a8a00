#pragma once
// The built-in catalog of public reference sources that reviews cite.
#include <vector>

#include "codereview/review.h"

namespace vorn::codereview {

// The sixteen sources in catalog order.
const std::vector<Source>& sourceCatalog();

}  // namespace vorn::codereview
