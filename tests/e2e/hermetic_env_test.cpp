// The tests' home keeps the user's shell out: colour and terminal settings exported where
// `make test` runs change nothing that a test sees of the built executable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

// Sets a variable in the test process, as the user's shell would have, until it goes.
class ShellVariable {
 public:
  ShellVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ShellVariable() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string DoctorText() {
  test::TempHome home;
  auto r = test::RunVorn({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(HermeticEnvE2E, TheUsersColourAndTerminalSettingsDoNotReachATest) {
  const std::string plain = DoctorText();
  ASSERT_NE(plain.find("Verdict"), std::string::npos) << plain;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"NO_COLOR", "1"},
                                    {"CLICOLOR", "0"},
                                    {"CLICOLOR_FORCE", "1"},
                                    {"COLORTERM", "truecolor"},
                                    {"TERM", "dumb"},
                                    {"COLUMNS", "20"}}) {
    SCOPED_TRACE(name + "=" + value);
    ShellVariable shell(name, value);
    EXPECT_EQ(DoctorText(), plain);
  }
}

}  // namespace
}  // namespace vorn
