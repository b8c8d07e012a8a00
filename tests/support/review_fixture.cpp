/*
 * Scripts the judge's answers and runs `vorn review --json` on the fixture's repository. SetUp and
 * UseCloud work by setting environment variables through home, so they must come before the Review
 * call they are meant for. Review hands back the parsed report, from which Reasons takes its list.
 */
#include "support/review_fixture.h"

namespace vorn::test {

ModelAnswer ConfirmEveryCandidate(std::string impact) {
  // impact is captured by value because the lambda outlives this call.
  return ModelAnswer::Computed([impact](const ModelCall& call) {
    base::json::Json results = base::json::Json::array();
    // Input that does not parse, or an object without candidates, gives an empty results array.
    if (auto input = base::json::Parse(call.input))
      for (const auto& c : input->value("candidates", base::json::Json::array()))
        results.push_back({{"candidate_id", c.value("candidate_id", "")},
                           {"analysis", "checked"},
                           {"verdict", "confirmed"},
                           {"impact", impact},
                           {"severity", 4},
                           {"confidence", 0.9},
                           {"verification_note", "seen"}});
    return ModelAnswer::Canned(base::json::Json{{"results", results}}.dump());
  });
}

void ReviewFixture::SetUp() {
  home.Set("NO_COLOR", "1");
  home.Set("VORN_CREDENTIAL_STORE", "file");
}

void ReviewFixture::UseCloud() {
  home.Set("VORN_CLOUD_URL", fake.URL());
  home.Set("GH_TOKEN", "gho_cloudtoken");
}

base::json::Json ReviewFixture::Review(VornResult* raw) {
  RunVornOptions o;
  o.cwd = repo.Dir();
  auto r = RunVorn({"review", "--json"}, o);
  // EXPECT lets the function go on after a bad exit, so raw is still filled and the output still
  // parsed.
  EXPECT_EQ(r.status, 0) << r.err;
  if (raw) *raw = r;
  auto j = base::json::Parse(r.out);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : base::json::Json();
}

std::vector<std::string> ReviewFixture::Reasons(const base::json::Json& doc) {
  return doc.contains("degraded_reasons") ? doc["degraded_reasons"].get<std::vector<std::string>>()
                                          : std::vector<std::string>{};
}

}  // namespace vorn::test
