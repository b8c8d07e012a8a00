// Whole-repository mode: inventory, file types, source ranking, source parts, analyser scope
// and rubric.
#include "codereview/scan/whole_repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/rules/static_tools.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Builds facts from bare paths, without a scan. finalize has to come after the last addFile;
// callers may pass the paths in any order, as the inventory test does when it adds go.mod near the
// end and expects it first.
RepoFacts factsOf(Strings files) {
  RepoFacts f;
  for (const auto& p : files) f.addFile(p);
  f.finalize();
  return f;
}

TEST(WholeRepo, InventoryListsAtMost4000Paths) {
  EXPECT_FALSE(repoInventorySnippet({}).has_value());
  Strings files;
  // Starting at 10000 gives every name five digits, so sorting by bytes is also sorting by number
  // and the last listed name can be predicted.
  for (int i = 0; i < 4500; i++) files.push_back("src/f" + std::to_string(10000 + i) + ".go");
  files.push_back("go.mod");
  files.push_back("src/a_test.go");
  RepoFacts facts = factsOf(files);
  auto inv = repoInventorySnippet(facts);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Kind, "repo_inventory");
  EXPECT_EQ(inv->Ref, "repository inventory");
  EXPECT_EQ(inv->Source, "local");
  EXPECT_EQ(inv->Publisher, "this repo");
  // The totals cover all 4502 files even though fewer are listed; .go is 4501 because a_test.go
  // joins the 4500 generated names.
  EXPECT_TRUE(
      inv->Text.starts_with("Whole-repo review inventory: 4502 tracked files, 1 test files.\n"
                            "File types: .go 4501, .mod 1.\n"
                            "Dependency manifests: go.mod.\n"
                            "Files:\ngo.mod\nsrc/a_test.go\nsrc/f10000.go\n"))
      << inv->Text.substr(0, 300);
  // go.mod and a_test.go take two of the 4000 places, which leaves 3998 for f10000 to f13997. The
  // remaining 4502 - 4000 = 502 are only counted.
  EXPECT_TRUE(inv->Text.ends_with("\nsrc/f13997.go\n[502 more files not listed]\n"));
}

TEST(WholeRepo, FileTypesKeepEightByCountThenName) {
  // a.GO and b.go share one entry because case is ignored. The ties at 1 are in order of name, so
  // .ts and .zz miss the eight places. Makefile and dir.d/noext have no extension, since a dot in
  // a folder name does not count, while .env counts as one.
  EXPECT_EQ(repoLanguageCounts({"a.GO", "b.go", "c.py", "d.rs", "e.ts", "f.c", "g.h", "h.sh", "i.md", "j.zz",
                                "Makefile", "dir.d/noext", ".env"}),
            ".go 2, .c 1, .env 1, .h 1, .md 1, .py 1, .rs 1, .sh 1");
}

TEST(WholeRepo, QueryTermsAndSourceFiles) {
  // Terms from the prompt come before those from the focus, and webhook, found in both, appears
  // once. "the" is dropped although "pay", just as short, stays.
  EXPECT_EQ(repoQueryTerms(
                normalizeOptions({.Focus = "pay/webhook", .Prompt = "check the payment webhook retries"})),
            (Strings{"check", "payment", "webhook", "retries", "pay"}));
  struct Case {
    std::string file;
    bool source;
  };
  // A source extension is not enough: generated or bundled names (.pb.go, .min.js, .d.ts) and
  // files below vendored, test data or dot folders are refused. The leading "./" of ./cmd/x.go
  // must not be taken for a dot folder.
  for (const Case& c : std::vector<Case>{
           {"main.go", true},
           {"src/App.TSX", true},
           {"a/b.proto", true},
           {"vendor/x/y.go", false},
           {".github/tool.py", false},
           {"pkg/testdata/a.go", false},
           {"third_party/a.c", false},
           {"ios/Pods/a.swift", false},
           {"web/app.min.js", false},
           {"api/api.pb.go", false},
           {"types/index.d.ts", false},
           {"README.md", false},
           {"./cmd/x.go", true},
           {"node_modules/a/b.js", false},
       }) {
    EXPECT_EQ(isRepoSourceFile(c.file), c.source) << c.file;
  }
}

TEST(WholeRepo, RankingByTermsTestsImpactThenDirectoryWeight) {
  auto policy = std::make_shared<ReviewPolicy>();
  policy->RiskPaths = {{"core/**", "the core", ""}};
  Options o = normalizeOptions({.WholeRepo = true, .Prompt = "payment webhook"});
  o.ReviewPolicy = policy;
  // The lib files are given in reverse to show that equals are sorted by name. lib/ holds three
  // files and one/ a single one, which is what puts lib/ first.
  const Strings files = {"lib/z.go",       "lib/y.go",
                         "lib/x.go",       "one/b.go",
                         "core/c.go",      "pay/webhook_test.go",
                         "pay/webhook.go", "vendor/pay/webhook.go",
                         "docs/pay.md",    "skip/me.go"};
  // Both pay files match the prompt's terms, the source ahead of its test. core/c.go, on the
  // policy's risk path, precedes lib/ although core/ has one file. The vendored copy and the
  // document are no source files, and skip/me.go is excluded by the second argument.
  EXPECT_EQ(rankedRepoSourceFiles(files, {"skip/me.go"}, 100, o),
            (Strings{"pay/webhook.go", "pay/webhook_test.go", "core/c.go", "lib/x.go", "lib/y.go", "lib/z.go",
                     "one/b.go"}));
  EXPECT_EQ(rankedRepoSourceFiles(files, {}, 2, o), (Strings{"pay/webhook.go", "pay/webhook_test.go"}));
  EXPECT_TRUE(rankedRepoSourceFiles(files, {}, 0, o).empty());
}

TEST(WholeRepo, SourceFilesAreCutIntoParts) {
  test::TempHome home;
  const std::string root = home.Root() + "/repo";
  std::string lines;
  // 400 lines of 100 bytes each, with a letter that changes from line to line, so a part that
  // starts one line off shows in its text.
  for (int i = 0; i < 400; i++) lines += std::string(99, 'a' + i % 26) + "\n";
  test::WriteFile(root + "/big.go", lines);
  // One line of 20000 bytes, more than the 16000 that a 160-line part of big.go holds. It still
  // comes back as a single part, because cuts fall only between lines.
  test::WriteFile(root + "/one.go", std::string(20000, 'x'));
  test::WriteFile(root + "/small.go", "package a\n");
  test::WriteFile(home.Root() + "/secret.go", "outside\n");
  ASSERT_EQ(::symlink("../secret.go", (root + "/link.go").c_str()), 0);

  auto big = wholeRepoSourceSnippets(root, "big.go");
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].Ref, "big.go (part 1/3)");
  EXPECT_EQ(big[2].Ref, "big.go (part 3/3)");
  EXPECT_EQ(big[0].StartLine, 1);
  EXPECT_EQ(big[0].EndLine, 160);
  EXPECT_EQ(big[1].StartLine, 161);
  EXPECT_EQ(big[2].EndLine, 401);  // the empty line after the last line break counts
  EXPECT_TRUE(
      big[1].Text.starts_with("big.go lines 161-320 of 401:\n" + std::string(99, 'a' + 160 % 26) + "\n"));
  EXPECT_EQ(big[0].File, "big.go");
  EXPECT_EQ(big[0].Kind, "repo_source_file");

  auto one = wholeRepoSourceSnippets(root, "one.go");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Ref, "one.go");
  EXPECT_EQ(one[0].Text, std::string(20000, 'x') + "\n");
  EXPECT_EQ(one[0].EndLine, 1);

  auto small = wholeRepoSourceSnippets(root, "small.go");
  ASSERT_EQ(small.size(), 1u);
  // The text after the final line break counts as an empty second line, and every line is written
  // with its own break, hence two at the end.
  EXPECT_EQ(small[0].Text, "package a\n\n");
  // The link's target exists and can be read, so the empty result comes from its place outside the
  // repository and not from a failed read.
  EXPECT_TRUE(wholeRepoSourceSnippets(root, "link.go").empty());
  EXPECT_TRUE(wholeRepoSourceSnippets(root, "missing.go").empty());
}

TEST(WholeRepo, ContextSnippetsSkipTheChangeAndWhatIsAlreadyThere) {
  test::TempHome home;
  const std::string root = home.Root() + "/repo";
  for (const char* f : {"a.go", "b.go", "c.go"})
    test::WriteFile(root + "/" + f, std::string("// ") + f + "\n");
  RetrieveInput in;
  in.Facts = factsOf({"a.go", "b.go", "c.go"});
  in.Options = normalizeOptions({});
  EXPECT_TRUE(wholeRepoContextSnippets(root, {}, {}, in).empty());
  in.Options = normalizeOptions({.WholeRepo = true});
  // The blanks around this reference, and around the changed path below, must be trimmed before
  // comparing; otherwise b.go and a.go would be sent again.
  ContextSnippet retrieved{.Kind = "module_file", .Ref = " b.go "};
  Strings refs;
  for (const auto& s : wholeRepoContextSnippets(root, {" a.go "}, {retrieved}, in)) refs.push_back(s.Ref);
  EXPECT_EQ(refs, (Strings{"repository inventory", "c.go"}));
}

TEST(WholeRepo, AnalyserScopeAndRubric) {
  // Dependency manifests stay in the scope next to the sources, while the README and the vendored
  // file drop out.
  EXPECT_EQ(
      repoWideStaticToolScope(factsOf({"README.md", "go.mod", "main.go", "vendor/v.go", "package.json"})),
      (Strings{"go.mod", "main.go", "package.json"}));
  // The analysers take that scope only when nothing changed.
  const RepoFacts facts = factsOf({"README.md", "main.go"});
  EXPECT_EQ(staticToolScope(normalizeOptions({.WholeRepo = true}), facts, {}), Strings{"main.go"});
  // A change is passed on as it is, even when it holds no source file: README.md is not swapped
  // for main.go.
  EXPECT_EQ(staticToolScope(normalizeOptions({.WholeRepo = true}), facts, {"README.md"}),
            Strings{"README.md"});
  EXPECT_TRUE(staticToolScope(normalizeOptions({}), facts, {}).empty());
  ArchitectureRubric plain = wholeRepoReviewRubric(normalizeOptions({.WholeRepo = true}));
  EXPECT_EQ(plain.Questions.size(), 5u);
  EXPECT_EQ(plain.Reject.size(), 4u);
  EXPECT_NE(plain.Questions[3].find("`architecture`"), std::string::npos);
  ArchitectureRubric prompted = wholeRepoReviewRubric(
      normalizeOptions({.Scope = "security", .WholeRepo = true, .Prompt = "why slow?"}));
  // A prompt adds a question at the front, so the one that names the scope moves from index 3 to
  // index 4.
  ASSERT_EQ(prompted.Questions.size(), 6u);
  EXPECT_NE(prompted.Questions[0].find("review_prompt"), std::string::npos);
  EXPECT_NE(prompted.Questions[4].find("`security`"), std::string::npos);
}

}  // namespace
}  // namespace vorn::codereview
