#include "semantic/test_path.h"

#include <string>

#include "base/strings.h"

namespace vorn::semantic {

bool IsTestPath(std::string_view path) {
  const std::string lower = base::ToLower(path);
  const size_t slash = lower.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  // The folders: any depth for the names only tests use; t/ and spec/ only at the top, where git
  // and rspec keep them (lib/t/ or pkg/spec/ is code as often as not).
  if (slash != std::string::npos) {
    const std::string_view dirs = std::string_view(lower).substr(0, slash);
    size_t begin = 0;
    for (bool top = true; begin <= dirs.size(); top = false) {
      size_t end = dirs.find('/', begin);
      if (end == std::string_view::npos) end = dirs.size();
      const std::string_view seg = dirs.substr(begin, end - begin);
      // testsuite/ is where GNU projects (DejaGnu, gcc, binutils) keep theirs.
      if (seg == "test" || seg == "tests" || seg == "__tests__" || seg == "testing" || seg == "testsuite")
        return true;
      if (top && (seg == "t" || seg == "spec")) return true;
      begin = end + 1;
    }
  }
  if (name.ends_with("_test.go") || name.find(".test.") != std::string_view::npos ||
      name.find(".spec.") != std::string_view::npos)
    return true;
  // pytest's own naming.
  if (name.ends_with(".py") && name.starts_with("test_") && name.size() > std::string_view("test_.py").size())
    return true;
  // C and C++ name a test by its prefix: glibc's tst-*.c and test-*.c, test_*.c of CUnit and cmocka.
  for (std::string_view ext : {".c", ".cc", ".cpp", ".cxx"}) {
    if (!name.ends_with(ext)) continue;
    for (std::string_view prefix : {"tst-", "tst_", "test-", "test_"})
      if (name.starts_with(prefix) && name.size() > prefix.size() + ext.size()) return true;
  }
  // A name that says so before its extension: x-test.js, x_test.py, run_test.
  std::string_view stem = name;
  if (size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  for (std::string_view suffix : {"_test", "-test", ".test", ".spec"})
    if (stem.size() > suffix.size() && stem.ends_with(suffix)) return true;
  return false;
}

}  // namespace vorn::semantic
