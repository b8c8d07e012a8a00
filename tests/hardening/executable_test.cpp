// The built executable is hardened as a Debian package is: position independent, bound at start
// with its relocated data read-only, stack protector and fortified libc calls. Read back with
// readelf from the build and from a stripped copy (what `make install` puts in place), so only
// what survives stripping counts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/process.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

std::string Readelf(const std::string& what, const std::string& path) {
  auto r = platform::Run({"readelf", "-W", what, path});
  if (!r) return "readelf did not start: " + r.error().text();
  EXPECT_TRUE(r->ok()) << "readelf " << what << " " << path << ": " << r->err;
  return r->out;
}

void ExpectHardened(const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_TRUE(std::regex_search(Readelf("--file-header", path), std::regex(R"(Type:\s+DYN\b)")));

  std::string dynamic = Readelf("--dynamic", path);
  EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(FLAGS\)\s.*\bBIND_NOW\b)")) ||
              std::regex_search(dynamic, std::regex(R"(\(FLAGS_1\)\s.*\bNOW\b)")))
      << dynamic;

  EXPECT_TRUE(std::regex_search(Readelf("--segments", path),
                                std::regex(R"(^\s*GNU_RELRO\s)", std::regex::multiline)));

  std::string symbols = Readelf("--dyn-syms", path);
  EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(\s__stack_chk_fail(@|\s|$))", std::regex::multiline)));
  EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(\s__\w+_chk(@|\s|$))", std::regex::multiline)));
}

TEST(Hardening, BuiltExecutable) { ExpectHardened(test::VornBinary()); }

TEST(Hardening, StrippedExecutable) {
  test::TempHome home;
  const std::string stripped = home.Tmp() + "/vorn";
  auto r = platform::Run({"strip", "-o", stripped, test::VornBinary()});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text());
  ExpectHardened(stripped);
}

}  // namespace
}  // namespace vorn
