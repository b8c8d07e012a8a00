#pragma once
// A coded error is vorn::Error with an exit code (base/error.h); these are this package's names
// for it.
#include "base/error.h"

namespace vorn::vcs {

// Text and chain are the cause's; main exits with code when it is non-zero.
inline Error CodedErrorf(int code, Error err) { return vorn::CodedError(code, std::move(err)); }
// The first coded error of the chain, else null.
inline const Error* AsCodedError(const Error& err) { return err.FindCoded(); }

}  // namespace vorn::vcs
