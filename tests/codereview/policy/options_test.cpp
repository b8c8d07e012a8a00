// Normalising and validating a request, its scopes and profile, progress lines and the shared
// text operations.
#include "codereview/policy/options.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Each case follows one request from raw input to its active scopes. PatchFocused is switched on
// only when no prompt, scope, depth or whole repository is asked for, or kept when the caller set
// it. WholeRepo and PatchFocused both win over a named scope when the profile is chosen.
TEST(NormalizeOptions, ScopesProfilesAndActiveScopes) {
  struct Case {
    std::string name;
    Options in;
    std::string scope;
    bool patch_focused;
    std::string profile;
    Strings active;
  } cases[] = {
      {"nothing given",
       {},
       "architecture",
       true,
       "patch_focused",
       {"security", "dependencies", "testing", "maintainability"}},
      {"a prompt",
       {.Prompt = "  look at auth "},
       "architecture",
       false,
       "prompt_directed",
       {"architecture", "dependencies", "testing", "maintainability"}},
      {"whole repository",
       {.WholeRepo = true},
       "architecture",
       false,
       "whole_repo",
       {"architecture", "security", "dependencies", "testing", "maintainability"}},
      {"deep",
       {.Deep = true},
       "architecture",
       false,
       "deep_full_spectrum",
       {"architecture", "dependencies", "testing", "maintainability"}},
      {"scope named",
       {.Scope = " Security "},
       "security",
       false,
       "scope_focused",
       {"security", "dependencies", "testing", "maintainability"}},
      {"scope testing",
       {.Scope = "testing"},
       "testing",
       false,
       "scope_focused",
       {"testing", "dependencies", "maintainability"}},
      {"named scope keeps PatchFocused",
       {.Scope = "docs", .PatchFocused = true},
       "docs",
       true,
       "patch_focused",
       {"security", "dependencies", "testing", "maintainability"}},
      {"dependencies over the repository",
       {.Scope = "dependencies", .WholeRepo = true},
       "dependencies",
       false,
       "whole_repo",
       {"dependencies", "security", "testing", "maintainability"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options n = normalizeOptions(c.in);
    EXPECT_EQ(n.Scope, c.scope);
    EXPECT_EQ(n.PatchFocused, c.patch_focused);
    EXPECT_EQ(reviewProfile(n), c.profile);
    // The scope normally leads the list and is not repeated. In the patch_focused cases "security"
    // leads instead, so neither "architecture" nor "docs" appears. A whole-repository review adds
    // "security" right after the scope.
    EXPECT_EQ(activeScopeList(n), c.active);
    // Validates the raw request and not `n`, so " Security " has to pass with its spaces and
    // capital.
    EXPECT_TRUE(ValidateOptions(c.in));
  }
}

// Base comes back with its spaces, so code that uses it cannot count on a trimmed value.
TEST(NormalizeOptions, TrimsPromptAndFocusButNotBase) {
  Options n = normalizeOptions({.Focus = " src/ ", .Base = " main ", .Prompt = "\tp\n"});
  EXPECT_EQ(n.Focus, "src/");
  EXPECT_EQ(n.Prompt, "p");
  EXPECT_EQ(n.Base, " main ");
}

// The message shows the scope after trimming and lower-casing, so " Style\t" and "style" give the
// same text. A quote inside the scope is escaped, which keeps the quoted part unambiguous.
TEST(ValidateOptions, UnsupportedScopeIsQuoted) {
  struct Case {
    std::string scope, err;
  } cases[] = {
      {"style", "unsupported review scope \"style\""},
      {" Style\t", "unsupported review scope \"style\""},
      {"a\"b", "unsupported review scope \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateOptions({.Scope = c.scope});
    ASSERT_FALSE(st) << c.scope;
    EXPECT_EQ(st.error().message, c.err);
  }
  // Fails when a scope is added or removed, a reminder to go through the tables above.
  EXPECT_EQ(supportedScopes().size(), 8u);
}

// A scope that already belongs to the baseline moves to the front and is not listed twice, so
// "maintainability" gives three entries and "architecture" four. In dedupeScopes names are
// compared after trimming, and blanks are dropped.
TEST(BaselineScopes, ScopeFirstThenTheOthers) {
  EXPECT_EQ(baselineFor("maintainability"), (Strings{"maintainability", "dependencies", "testing"}));
  EXPECT_EQ(baselineFor("architecture"),
            (Strings{"architecture", "dependencies", "testing", "maintainability"}));
  EXPECT_EQ(dedupeScopes({" a", "", "b ", "a", "  "}), (Strings{"a", "b"}));
}

// Inner text is trimmed and exactly one newline added. A blank message writes nothing, not even an
// empty line. Without a writer the call does nothing; invoking an empty std::function would throw.
TEST(ReviewProgress, OneTrimmedLinePerCall) {
  std::vector<std::string> writes;
  Options opts;
  opts.ProgressWriter = [&](std::string_view s) { writes.emplace_back(s); };
  reviewProgress(opts, "   Scanning repository \n");
  reviewProgress(opts, " \n\t");
  reviewProgress(Options{}, "no sink");
  EXPECT_EQ(writes, (Strings{"Scanning repository\n"}));
}

// Blank values are skipped, and the value found is returned trimmed. An empty list and a list of
// blanks both give an empty string.
TEST(FirstNonEmpty, TrimmedFirstValue) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({" ", "\n"}), "");
}

TEST(TruncateAtHunkBoundary, CutsAtLineOrHunk) {
  std::string hundred(99, 'a');
  hundred += "\n";
  // 102 bytes before trimming and 99 after it. No marker is added, so the limit is applied to the
  // trimmed text.
  EXPECT_EQ(truncateAtHunkBoundary("  " + hundred, 100), hundred.substr(0, 99));
  // A limit of 0 means no limit: the 200 bytes lose just their final newline.
  EXPECT_EQ(truncateAtHunkBoundary(hundred + hundred, 0), (hundred + hundred).substr(0, 199));

  // A hunk header at byte 70 of a 150-byte diff: cut before it.
  std::string diff(70, 'x');
  diff += "\n@@ -1 +1 @@\n";
  diff += std::string(150 - diff.size(), 'y');
  ASSERT_EQ(diff.size(), 150u);
  // The newline before the header is at byte 70, past half of the limit (50), so the hunk boundary
  // is preferred. The marker brings its own newline.
  EXPECT_EQ(truncateAtHunkBoundary(diff, 100), std::string(70, 'x') + "\n[truncated]\n");

  // The header at byte 40 is before half the limit: cut at the last line end before byte 100.
  std::string early(40, 'x');
  early += "\n@@ -1 +1 @@\n";
  early += std::string(90 - early.size(), 'y') + "\n" + std::string(59, 'z');
  ASSERT_EQ(early.size(), 150u);
  // Byte 40 is below 50, and cutting there would discard more than half of the allowed text. The
  // newline at byte 90 is used.
  EXPECT_EQ(truncateAtHunkBoundary(early, 100), early.substr(0, 90) + "\n[truncated]\n");

  // No line end in the first limit bytes: a plain byte cut.
  EXPECT_EQ(truncateAtHunkBoundary(std::string(30, 'q'), 10), std::string(10, 'q') + "\n[truncated]\n");
  // The line end at byte 1 is also below half of the limit, yet it is used: the half rule holds
  // for hunk headers and not for line ends.
  EXPECT_EQ(truncateAtHunkBoundary("a\nbbbbbbbbbbbb", 5), "a\n[truncated]\n");
}

// The rules differ by publisher: some domains match with their subdomains, some only as an exact
// host and one only through its subdomains. A suffix counts only after a dot, so a longer name
// with the same ending gives nothing. User info, port, letter case and outer spaces are ignored. A
// URL without a scheme or with a space inside has no publisher.
TEST(PublisherFromURLHost, HostRules) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://owasp.org/Top10/", "OWASP"},
      {"https://cheatsheetseries.owasp.org/x", "OWASP"},
      {"https://www.owasp.org", "OWASP"},
      {"https://notowasp.org", ""},
      {"https://csrc.nist.gov/pubs", "NIST"},
      {"https://pages.nist.gov/x", "NIST"},
      {"https://nist.gov/", ""},
      {"https://best.openssf.org/x", "OpenSSF"},
      {"https://scorecard.dev/", "OpenSSF"},
      {"https://slsa.dev/spec", "SLSA"},
      {"https://go.dev/doc/effective_go", "Go project"},
      {"https://pkg.go.dev/x", ""},
      {"https://blog.golang.org/x", "Go project"},
      {"https://google.github.io/eng-practices/", "Google"},
      {"https://WWW.Google.com", "Google"},
      {"https://www.writethedocs.org/guide/", "Write the Docs"},
      {"https://diataxis.fr/", "Diátaxis"},
      {"https://varnok.com/articles/x.html", "Varnok"},
      {"https://web.dev/articles/vitals", "web.dev"},
      {"https://user:pw@owasp.org:8443/x", "OWASP"},
      {"  https://owasp.org  ", "OWASP"},
      {"owasp.org/x", ""},
      {"", ""},
      {"https://exa mple.com", ""},
      {"https://example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(publisherFromURLHost(c.url), c.want) << c.url;
}

// File names are compared after trimming and keep the order of their first appearance. Evidence
// puts each non-empty label or value on a line of its own, so a pair with one half missing leaves
// no blank line and an empty pair adds nothing.
TEST(SharedText, ChangedFilesAndEvidenceText) {
  EXPECT_EQ(normalizedChangedFiles({" a.go", "b.go", "", "a.go ", "  "}), (Strings{"a.go", "b.go"}));
  EXPECT_EQ(evidenceText({{"L", "V"}, {"", "only value"}, {"only label", ""}, {"", ""}}),
            "L\nV\nonly value\nonly label\n");
}

}  // namespace
}  // namespace vorn::codereview
