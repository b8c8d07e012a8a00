// Stack naming, base choice helpers, post-rewrite input and the init prompts: pure functions.
#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_home.h"
#include "vcs/commit_record.h"
#include "vcs/repo_init.h"
#include "vcs/stack_naming.h"

using namespace vorn;
using namespace vorn::vcs;

// A slug keeps only the first line, in lower case, and turns each run of other bytes into one
// dash, with none left at the ends. The two bytes of the accented letter and the space after it
// therefore give a single dash. The length limit is 48 bytes: 30 a's, a dash and 17 b's fill it.
TEST(RecordNaming, Slugs) {
  struct Case {
    std::string in, slug;
  } cases[] = {
      {"Fix: Login Crash!!", "fix-login-crash"},
      {"  Update README  ", "update-readme"},
      {"!!!", ""},
      {"", ""},
      {"first line\nsecond line", "first-line"},
      {"caf\xc3\xa9 au lait", "caf-au-lait"},
      {std::string(30, 'a') + " " + std::string(29, 'b'), std::string(30, 'a') + "-" + std::string(17, 'b')},
      // The cut at 48 bytes lands on a "-", which goes.
      {std::string(47, 'a') + " b", std::string(47, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(bookmarkSlug(c.in), c.slug) << c.in;
  // Without a change id the slug is "draft"; otherwise the id is trimmed and cut to its first
  // eight characters.
  EXPECT_EQ(fallbackStackSlug(""), "draft");
  EXPECT_EQ(fallbackStackSlug(" abcdefghijk "), "change-abcdefgh");
}

// Upper and lower case do not matter for the kind, but position can: "readme" at the start gives
// docs, while "Update README" stays a feature. Whatever matches nothing, the empty name included,
// is a feature.
TEST(RecordNaming, KindsAndConventionalNames) {
  struct Case {
    std::string in, kind;
  } kinds[] = {
      {"Fix: Login Crash!!", "bug"}, {"repair-thing", "bug"},      {"a regression in x", "bug"},
      {"docs: intro", "docs"},       {"readme-touchup", "docs"},   {"add documentation", "docs"},
      {"tests for parser", "test"},  {"add-test-cases", "test"},   {"deps bump", "chore"},
      {"release-1.2", "chore"},      {"Update README", "feature"}, {"", "feature"},
  };
  for (const auto& c : kinds) EXPECT_EQ(conventionalStackKindForName(c.in), c.kind) << c.in;

  // "draft" is not a kind, so the kind is worked out from the rest of the name, while "docs" and
  // "bug" are kept. A name with no usable characters becomes "draft".
  EXPECT_EQ(stackBookmarkName("vorn/draft/Update README", ""), "feature/update-readme");
  EXPECT_EQ(stackBookmarkName("vorn/docs/Intro", ""), "docs/intro");
  EXPECT_EQ(stackBookmarkName("vorn/", ""), "feature/draft");
  EXPECT_EQ(stackBookmarkName("refs/heads/vorn/bug/!!!", ""), "bug/draft");

  // Only a known kind or the internal prefix is cut off. Other names come back whole, as does a
  // kind with nothing after it.
  EXPECT_EQ(stackNameFromBookmark("feature/login-page"), "login-page");
  EXPECT_EQ(stackNameFromBookmark("refs/heads/bug/crash-on-start"), "crash-on-start");
  EXPECT_EQ(stackNameFromBookmark("vorn/draft/fix-typo"), "fix-typo");
  EXPECT_EQ(stackNameFromBookmark("users/alice/work"), "users/alice/work");
  EXPECT_EQ(stackNameFromBookmark("bug/"), "bug/");
  EXPECT_EQ(stackNameFromBookmark("Feature/x"), "Feature/x");  // kinds are case-sensitive
  EXPECT_EQ(stackNameFromBookmark(""), "");

  EXPECT_FALSE(splitConventionalStackBookmark("bug/ ").has_value());
  // The prefixes are tried once each, "refs/heads/" before "origin/". In the other order, as in
  // the next case, only "origin/" goes.
  EXPECT_EQ(cleanRefName(" refs/heads/origin/main "), "main");
  EXPECT_EQ(cleanRefName("origin/refs/heads/x"), "refs/heads/x");

  // The match is on whole path parts: "vorn/base" itself or something below it, but not
  // "vorn/based".
  EXPECT_TRUE(legacyVORNInternalCheckoutRef(" vorn/base "));
  EXPECT_TRUE(legacyVORNInternalCheckoutRef("vorn/edit/x"));
  EXPECT_FALSE(legacyVORNInternalCheckoutRef("vorn/based"));
  EXPECT_TRUE(isVORNStackBookmark("vorn/draft/x"));
  EXPECT_TRUE(isVORNStackBookmark("chore/deps"));
  EXPECT_FALSE(isVORNStackBookmark("vorn/base/main"));
  EXPECT_FALSE(isVORNStackBookmark("users/alice"));

  EXPECT_EQ(baseCheckoutRef("origin/main"), "main");
  EXPECT_EQ(baseCheckoutRef(""), "main");
  EXPECT_EQ(baseCheckoutRef("vorn/draft/Update README"), "feature/update-readme");
}

TEST(RecordNaming, BaseDefaultsAndStatus) {
  // The base is the authoring base, else the default branch, else main. A blank value counts as
  // unset, so "  " falls through to trunk.
  RepoInfo repo;
  EXPECT_EQ(defaultStackBaseRef(repo), "main");
  EXPECT_EQ(defaultBaseBranch(repo), "main");
  repo.DefaultBranch = " trunk ";
  EXPECT_EQ(defaultStackBaseRef(repo), "trunk");
  EXPECT_EQ(defaultBaseBranch(repo), " trunk ");  // as stored
  repo.AuthoringBase = " origin/develop ";
  EXPECT_EQ(defaultStackBaseRef(repo), "develop");
  repo.AuthoringBase = "  ";
  EXPECT_EQ(defaultStackBaseRef(repo), "trunk");
  EXPECT_EQ(repoRemoteName(repo), "origin");
  repo.DefaultRemote = " upstream ";
  EXPECT_EQ(repoRemoteName(repo), "upstream");

  EXPECT_TRUE(IsTerminalStackStatus("  Merged "));
  EXPECT_TRUE(IsTerminalStackStatus("closed"));
  EXPECT_FALSE(IsTerminalStackStatus("open"));
  EXPECT_FALSE(IsTerminalStackStatus("draft"));
}

TEST(RecordNaming, PostRewriteMappings) {
  // Only lines with exactly two fields count, so the blank line, "e f g" and "single" are skipped.
  // Tabs and the carriage return count as white space. The size is asserted first because the
  // checks below index into the result.
  auto m = ParsePostRewriteMappings("a b\n\n  c   d  \ne f g\nsingle\n\th\ti\r\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].OldOID, "a");
  EXPECT_EQ(m[0].NewOID, "b");
  EXPECT_EQ(m[1].OldOID, "c");
  EXPECT_EQ(m[1].NewOID, "d");
  EXPECT_EQ(m[2].OldOID, "h");
  EXPECT_EQ(m[2].NewOID, "i");
  EXPECT_TRUE(ParsePostRewriteMappings("").empty());
}

TEST(RecordNaming, PromptRequiredValue) {
  {
    std::istringstream in("\n");
    std::ostringstream out;
    auto v = promptRequiredValue(in, out, "vorn name", "Ada");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "Ada");
    EXPECT_EQ(out.str(), "vorn name [Ada]: ");
  }
  {
    // Blank answers without a current value ask again; a last line without newline counts.
    std::istringstream in("\n  \n Grace ");
    // Three answers are read, "", "  " and " Grace ", so the label is printed three times. It has
    // no brackets, as there is no current value to offer.
    std::ostringstream out;
    auto v = promptRequiredValue(in, out, "vorn name", "");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "Grace");
    EXPECT_EQ(out.str(), "vorn name: vorn name: vorn name: ");
  }
  {
    // After the blank answer the input ends. That must be an error, or the loop would ask forever.
    // The message puts the label in lower case.
    std::istringstream in("\n");
    std::ostringstream out;
    auto v = promptRequiredValue(in, out, "Vorn Email", "");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "vorn email is required");
  }
}

TEST(RecordNaming, PromptFocus) {
  test::TempHome home;
  // NO_COLOR set in the surrounding environment would turn the codes off, so it is removed before
  // the coloured case.
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm");
  EXPECT_EQ(promptFocus("vorn name"), "\x1b[1m\x1b[36mvorn name\x1b[0m");
  EXPECT_EQ(promptFocus(""), "");
  // The terminal name is compared without regard to case.
  home.Set("TERM", "DUMB");
  EXPECT_EQ(promptFocus("vorn name"), "vorn name");
  // TERM goes back to a colour terminal so that NO_COLOR alone accounts for the plain label.
  home.Set("TERM", "xterm");
  home.Set("NO_COLOR", "1");
  EXPECT_EQ(promptFocus("vorn name"), "vorn name");
}
