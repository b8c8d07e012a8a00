#pragma once
// What the end-to-end tests of `vorn review` share: the model ids its legs and judge ask for,
// and a repository under a temporary home with the fake model service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_model_service.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::test {

inline constexpr const char* kModelA = "us.anthropic.claude-opus-4-6-v1";
inline constexpr const char* kModelB = "us.anthropic.claude-opus-4-5-20251101-v1:0";
inline constexpr const char* kJudge = "us.anthropic.claude-sonnet-4-6";

// The judge's answer to a call: every candidate it was given confirmed with this impact.
ModelAnswer ConfirmEveryCandidate(std::string impact = "breaking");

class ReviewFixture : public ::testing::Test {
 protected:
  // Plain output and the file credential store.
  void SetUp() override;
  // The model legs go through the cloud proxy at the fake service, signed in with a GitHub token.
  void UseCloud();
  // `vorn review --json` in the repository, expected to exit 0 with a JSON report; raw, when
  // given, receives the whole run.
  base::json::Json Review(VornResult* raw = nullptr);
  // The report's degraded reasons; none when it has no such key.
  static std::vector<std::string> Reasons(const base::json::Json& doc);

  TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  FakeModelService fake;
};

}  // namespace vorn::test
