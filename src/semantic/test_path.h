#pragma once
// Whether a repository path is a test file: the one answer the code index and the review give.
#include <string_view>

namespace vorn::semantic {

// By the lower-cased path: a test folder (test/, tests/, __tests__/, testing/ at any depth; t/ and
// spec/ at the top), or a name that says so (x_test.go, x-test.js, x_test.py, x.test.ts,
// x.spec.rb, test_x.py).
bool IsTestPath(std::string_view path);

}  // namespace vorn::semantic
