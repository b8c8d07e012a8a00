// Change impact: scores, titles and details by rule, the order of the rules, and the ranking.
#include "codereview/scan/impact.h"

#include <gtest/gtest.h>

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

ReviewPolicy policyWith(std::vector<RiskPath> paths) {
  ReviewPolicy p;
  p.Present = true;
  p.RiskPaths = std::move(paths);
  return p;
}

TEST(Impact, RulesInTheirOrder) {
  const ReviewPolicy policy = policyWith({{"internal/billing/**", "Money moves here; review twice.", ""},
                                          {"cmd/*", "no stop in it", ""},
                                          {"cmd/**", "never reached for cmd/x", ""}});
  struct Case {
    std::string file;
    int score;
    std::string title, detail;
  };
  for (const Case& c : std::vector<Case>{
           {"internal/billing/tax.go", 700, "Verify Money moves here",
            "Money moves here; review twice. (matched `internal/billing/**` in internal/billing/tax.go)."},
           {" cmd/x ", 700, "Verify change in x", "no stop in it (matched `cmd/*` in cmd/x)."},
           {"db/migrations/auth_tokens.sql", 650, "Verify auth handling in auth_tokens.sql",
            "Path or filename matches generic pattern \"auth|token|secret|credential\" in "
            "db/migrations/auth_tokens.sql; "
            "auth changes can leak, drop, or misuse credentials."},
           {"db/schema.sql", 670, "Verify schema change in schema.sql",
            "Path matches generic pattern \"migration|schema\" in db/schema.sql; schema changes can break "
            "persistence "
            "or migrations."},
           {"deploy/Dockerfile", 660, "Verify deployment change in Dockerfile",
            "Path matches generic pattern \"Dockerfile|.github/workflows|deploy\" in deploy/Dockerfile; "
            "deployment "
            "changes can alter runtime or CI behavior."},
           {"frontend/yarn.lock", 640, "Verify lockfile change in yarn.lock",
            "Filename matches generic pattern \"lockfiles\" in frontend/yarn.lock; dependency lockfile "
            "changes can "
            "alter build or runtime versions."},
           {"CARGO.LOCK", 640, "Verify lockfile change in CARGO.LOCK", ""},
           {"bun.lock", 0, "", ""},
           {"README.md", 0, "", ""},
           {"  ", 0, "", ""},
       }) {
    SCOPED_TRACE(c.file);
    ChangeImpact got = FileImpact(c.file, policy);
    EXPECT_EQ(got.Score, c.score);
    EXPECT_EQ(got.Matched(), c.score > 0);
    EXPECT_EQ(got.Title, c.title);
    // An empty detail on a row with a score means that the text is not checked there; for rows
    // without a score the detail must really be empty.
    if (!c.detail.empty() || c.score == 0) {
      EXPECT_EQ(got.Detail, c.detail);
    }
  }
  // Without the policy no generic rule matches this path, so its 700 above came from the risk path
  // alone.
  EXPECT_EQ(FileImpact("internal/billing/tax.go", ReviewPolicy{}).Score, 0);
  EXPECT_TRUE(IsLockfilePath(" go.sum "));
  EXPECT_FALSE(IsLockfilePath("go.mod"));
}

TEST(Impact, TitlesAndSentenceCuts) {
  // Nothing stands before the first stop here, so the title falls back to the file name, just as
  // it does for an empty reason.
  EXPECT_EQ(impactRiskPathTitle(" .starts with a stop", "a.go"), "Verify change in a.go");
  EXPECT_EQ(impactRiskPathTitle("", "a.go"), "Verify change in a.go");
  EXPECT_EQ(impactRiskPathTitle("Keys live here. Really", "a.go"), "Verify Keys live here");

  const std::string early = "Short. " + std::string(293, 'x');  // 300 bytes, its stop before 80
  // A stop this early would leave too little text, so the cut is made at 240 bytes, 7 + 233, and a
  // full stop is added after that.
  EXPECT_EQ(impactTrimSentence(early, 240), "Short. " + std::string(233, 'x') + ".");
  const std::string stop = std::string(100, 'a') + "! " + std::string(200, 'b');
  EXPECT_EQ(impactTrimSentence(stop, 240), std::string(100, 'a') + "!");
  const std::string semi = std::string(90, 'a') + " ; " + std::string(200, 'b');
  // A semicolon can end the sentence too, but it is replaced by a full stop, and the blank before
  // it goes as well.
  EXPECT_EQ(impactTrimSentence(semi, 240), std::string(90, 'a') + ".");
  const std::string trailing = std::string(236, 'a') + " ,: " + std::string(60, 'b');
  // The first 240 bytes end in " ,: ", which is stripped before the full stop is added, leaving
  // 236 letters.
  EXPECT_EQ(impactTrimSentence(trailing, 240), std::string(236, 'a') + ".");
  EXPECT_EQ(impactTrimSentence("  two\nlines  ", 240), "two lines");
  // A limit of zero means no limit, so the text comes back whole and without an added stop.
  EXPECT_EQ(impactTrimSentence(std::string(300, 'z'), 0), std::string(300, 'z'));
}

TEST(Impact, RankingByScoreThenNonTestThenPath) {
  // Both auth.go and tokens_test.go score 650 by the auth rule, and the test file goes second. It
  // still precedes a.go, which scores 0, because the score is compared first. Duplicates are kept.
  EXPECT_EQ(rankFilesByImpact({"b.go", "tokens_test.go", "a.go", "auth.go", "b.go"}, ReviewPolicy{}),
            (Strings{"auth.go", "tokens_test.go", "a.go", "b.go", "b.go"}));
  // The scores are 700 for the risk path, 660 for deployment and 640 for the lockfile, so the
  // order is the reverse of the input.
  EXPECT_EQ(rankFilesByImpact({"go.sum", "x/deploy.sh", "pay/a.go"}, policyWith({{"pay/**", "money", ""}})),
            (Strings{"pay/a.go", "x/deploy.sh", "go.sum"}));
}

}  // namespace
}  // namespace vorn::codereview
