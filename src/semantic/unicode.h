#pragma once
// The Unicode letter classes and case mapping of base, under the names this package uses.
#include "base/unicode.h"

namespace vorn::semantic {

using base::appendRune;
using base::isDigitRune;
using base::isLetterRune;
using base::isLowerRune;
using base::isUpperRune;
using base::lowerText;
using base::toLowerRune;

}  // namespace vorn::semantic
