// REVIEW.md: loading, text cuts, links and their fetch (with the address check), risk paths,
// model hints, what the policy gives later stages, and risk-path globs.
#include "codereview/policy/review_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "codereview/engine.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;
using test::FakeServer;

// Compact text of the ordered JSON. Comparing it whole pins the order of the fields and also
// proves which optional fields are left out, which field-by-field checks would miss.
std::string js(const OJson& o) { return o.dump(); }

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { home.Set("VORN_REVIEW_POLICY_ALLOW_LOOPBACK", "1"); }
  // Replaces REVIEW.md and loads it with a default Context. Tests that need a stop token, or
  // something other than a plain file at that path, call LoadReviewPolicy themselves.
  ReviewPolicy load(const std::string& review_md) {
    test::WriteFile(root + "/REVIEW.md", review_md);
    return LoadReviewPolicy(Context{}, root);
  }
  // Has to stay above root: members are initialised in declaration order, and root is built from
  // home.Root().
  test::TempHome home;
  std::string root = home.Root() + "/repo";
};

TEST_F(PolicyTest, MissingOrUnreadablePolicyIsNotPresent) {
  // Holds a model line on purpose: if the link below were followed, JudgeModelHint would no longer
  // be empty.
  test::WriteFile(home.Root() + "/outside.md", "Use claude-opus as the judge model.\n");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // Run once for each state of the path. The three states must be indistinguishable to later
  // stages: no error, no text, and a JSON form that carries nothing but the path.
  auto check = [&](const std::string& what) {
    SCOPED_TRACE(what);
    ReviewPolicy p = LoadReviewPolicy(Context{}, root);
    EXPECT_EQ(js(ToJSON(p)), R"({"present":false,"path":"REVIEW.md"})");
    EXPECT_TRUE(p.ContextSnippets().empty());
    EXPECT_EQ(p.QueryText(), "");
    EXPECT_EQ(p.JudgeModelHint(), "");
  };
  check("missing");
  // A relative link target is resolved from the directory of the link, so this names outside.md
  // one level above the repository. The target exists and is readable; what rules it out is that
  // it lies outside root.
  ASSERT_EQ(::symlink("../outside.md", (root + "/REVIEW.md").c_str()), 0);
  check("a link leading outside the repository");
  ::unlink((root + "/REVIEW.md").c_str());
  // The link has to be removed first, or mkdir would fail because the name is taken. A directory
  // does exist under the expected name, so a mere existence test would not be enough.
  ASSERT_EQ(::mkdir((root + "/REVIEW.md").c_str(), 0755), 0);
  check("a directory");
}

TEST_F(PolicyTest, ShortPolicyIsKeptWholeAndGivesContextAndQueryText) {
  const std::string text =
      "# Policy\r\n\r\n\r\nKeep handlers small.   \nUse claude-sonnet-4 as the judge model.\n";
  ReviewPolicy p = load(text);
  EXPECT_TRUE(p.Present);
  // ByteSize counts the file as it lies on disk, carriage returns and trailing blanks included,
  // while Text is the cleaned form. The two therefore differ even for a policy that is kept whole.
  EXPECT_EQ(p.ByteSize, static_cast<int64_t>(text.size()));
  // CRLF becomes a plain newline, the two blank lines shrink to one, and the blanks after "small."
  // and the final newline go.
  EXPECT_EQ(p.Text, "# Policy\n\nKeep handlers small.\nUse claude-sonnet-4 as the judge model.");
  EXPECT_FALSE(p.Summarized);
  EXPECT_TRUE(p.Diagnostics.empty());
  auto snippets = p.ContextSnippets();
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(
      js(ToJSON(snippets[0])),
      R"({"kind":"review_policy","ref":"REVIEW.md","text":"# Policy\n\nKeep handlers small.\nUse claude-sonnet-4 )"
      R"(as the judge model.","source":"local","publisher":"this repo","file":"REVIEW.md"})");
  // The doubled name is the provider, a colon, and then the model, which for a bare claude name
  // gains its own "anthropic." prefix.
  EXPECT_EQ(p.QueryText(), "repo REVIEW.md policy:\n" + p.Text +
                               "\n\nrequested reviewer models: anthropic:anthropic.claude-sonnet-4");
}

TEST_F(PolicyTest, LongPolicyIsSummarisedFromItsLeadingParagraphs) {
  std::string text;
  // Each paragraph takes 298 + 1 + 2 = 301 bytes, so forty of them make 12040 and the resize below
  // cuts 40 bytes off rather than padding with 'z'. The letter changes from one paragraph to the
  // next, so the test can tell which ones were kept.
  for (int i = 0; i < 40; i++) text += std::string(298, 'a' + i % 26) + ".\n\n";
  text.resize(12000, 'z');
  ReviewPolicy p = load(text);
  EXPECT_TRUE(p.Summarized);
  const std::string marker = "\n\n[summary generated from longer review context]";
  // Must be an ASSERT: the next check subtracts the marker's length from an unsigned size, which
  // would wrap around if the text were shorter than the marker.
  ASSERT_TRUE(p.Text.ends_with(marker));
  // 7920 is 80 less than 8000, the same reserve that summarizeReviewText shows below when it is
  // given a limit of 8000. The marker takes 48 of those bytes, so text and marker together stay
  // under 8000.
  EXPECT_LE(p.Text.size() - marker.size(), 7920u);
  EXPECT_TRUE(p.Text.starts_with(std::string(298, 'a') + ".\n\n" + std::string(298, 'b')));
  EXPECT_EQ(p.Diagnostics, Strings{"REVIEW.md summarized from 12000 byte(s)"});
}

TEST_F(PolicyTest, AHugePolicyIsReadOnlyAsFarAsItsParsersLook) {
  // A gigabyte that takes a few bytes in git: only its start is read, and what lies past the
  // read bound (a model line here) is not seen.
  std::string head = "# Policy\n\nKeep handlers small.\n\n## High-Risk Paths\nrisk-path: auth/** - tokens\n";
  head.resize(1048576, ' ');  // the read bound
  // The result of this first load is discarded; the call serves to write the file, whose model
  // line starts just past the read bound.
  ReviewPolicy p = load(head + "\nUse claude-opus-4 as the judge model.\n");
  // Growing a file with truncate adds a hole that reads as zero bytes, so the gigabyte needs
  // hardly any disk space.
  ASSERT_EQ(::truncate((root + "/REVIEW.md").c_str(), int64_t{1} << 30), 0);

  auto start = std::chrono::steady_clock::now();
  p = LoadReviewPolicy(Context{}, root);
  // The time limit is what shows that reading stops early; the text alone could come out the same
  // after a full read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(p.Present);
  // The size reported is that of the whole file, not the number of bytes read.
  EXPECT_EQ(p.ByteSize, int64_t{1} << 30);
  // The padding up to the bound is all blanks and falls away in the clean-up. What remains is
  // short, so there is no summary marker and no second diagnostic about summarising.
  EXPECT_EQ(p.Text, "# Policy\n\nKeep handlers small.\n\n## High-Risk Paths\nrisk-path: auth/** - tokens");
  ASSERT_EQ(p.RiskPaths.size(), 1u);
  EXPECT_EQ(p.RiskPaths[0].Glob, "auth/**");
  EXPECT_EQ(p.JudgeModelHint(), "");
  EXPECT_EQ(p.Diagnostics, Strings{"REVIEW.md read up to 1048576 byte(s) of 1073741824"});
}

TEST(PolicyText, CutsAtASentenceThenAWordThenTheLimit) {
  struct Case {
    std::string name, text;
    int max;
    std::string want;
  };
  const std::string words = std::string(100, 'x') + " " + std::string(100, 'y');  // no "." at all
  // The cut looks back from the limit, first for a sentence end, then for a blank. In the "Far."
  // row the limit of 215 leaves out the final "s"; the full stop is over 200 bytes back and is
  // passed over, and the blank after "tail" is 5 bytes back and is used. In the row after the hard
  // cut the blank stands at 100, which is 90 bytes before 190, so the text is cut at 190. A limit
  // inside a two-byte UTF-8 character moves back to before it.
  for (const Case& c : std::vector<Case>{
           {"short text unchanged", "abc", 3, "abc"},
           {"no room", "abc", 0, ""},
           {"sentence within 159 bytes", "First one. " + std::string(150, 'w'), 160, "First one."},
           {"line break counts as a sentence end", "line\n" + std::string(100, 'w'), 50, "line"},
           {"sentence too far back, so a word", "Far. " + std::string(200, 'w') + " tail words", 215,
            "Far. " + std::string(200, 'w') + " tail"},
           {"neither: hard cut", std::string(300, 'q'), 250, std::string(250, 'q')},
           {"blank more than 79 bytes back is not used", words, 190, words.substr(0, 190)},
           {"no split character", "ab\xc3\xa9" + std::string(10, 'c'), 3, "ab"},
       }) {
    EXPECT_EQ(trimReviewTextAtBoundary(c.text, c.max), c.want) << c.name;
  }
  // A lone carriage return counts as a line break too, so the pair after b becomes one blank line.
  // Blanks are dropped at line ends only: the tab in front of b is indentation and stays.
  EXPECT_EQ(normalizeReviewWhitespace("\n\na  \r\n\r\n\r\n\tb\t\r\rc\n\n"), "a\n\n\tb\n\nc");
  // With no sentence end or blank anywhere, the cut falls exactly at 8000 - 80 = 7920, which makes
  // the reserve for the marker visible.
  auto [summary, cut] = summarizeReviewText(std::string(9000, 'n'), 8000);
  EXPECT_TRUE(cut);
  EXPECT_EQ(summary, std::string(7920, 'n') + "\n\n[summary generated from longer review context]");
}

TEST(PolicyText, HTMLPagesLoseScriptsStylesAndTags) {
  // Tag names match in either case, and script and style go together with their contents. Other
  // tags leave a blank behind, hence the one before "two". The &lt; has to be decoded after the
  // tags are removed, or "<3</p>" could itself pass for a tag. The \xc2\xa0 is the non-breaking
  // space in UTF-8.
  EXPECT_EQ(plainReviewReferenceText("text/html; charset=utf-8",
                                     "<HTML><head><style>p{x}</style><SCRIPT>alert(1)</script></head>"
                                     "<body><p>Tom &amp; Jerry&nbsp;&lt;3</p>\n\n\n<p>two</p></body></html>"),
            "Tom & Jerry\xc2\xa0<3\n\n two");
  // Without an HTML type the markers in the body decide; plain text keeps its angle brackets.
  EXPECT_EQ(plainReviewReferenceText("text/plain", "<body>hi</body>"), "hi");
  // A <b> is not enough to make a body count as HTML, so the entity stays undecoded as well.
  EXPECT_EQ(plainReviewReferenceText("text/markdown", "a <b> &amp; c"), "a <b> &amp; c");
}

TEST(PolicyParse, LinksAreDistinctSortedAndStripped) {
  // Closing punctuation is stripped before duplicates are compared, so "guide)." and "guide," give
  // one link. The scheme has to be lower-case http or https, and a link with a malformed percent
  // escape is dropped. Sorting is by bytes, which puts "http:" before "https:".
  EXPECT_EQ(extractReviewPolicyURLs("See (https://example.com/guide). Also https://example.com/guide, "
                                    "<http://b.example/x?y=1>; 'https://a.example/q'\n"
                                    "HTTPS://upper.example ftp://no.example https://bad.example/%zz "
                                    "https://a.example/list]]}"),
            (Strings{"http://b.example/x?y=1", "https://a.example/list", "https://a.example/q",
                     "https://example.com/guide"}));
}

TEST(PolicyParse, RiskPathsOnlyUnderTheirHeading) {
  // A heading opens the section and a different heading closes it; a blank line does not. The bare
  // title line near the end opens it again without any "#". Within the section a line may be
  // indented and in upper case, but a bullet, a repeated entry and an entry without a message are
  // all dropped, which leaves three.
  auto paths = parseReviewRiskPaths(
      "risk-path: top/** - before any heading\n"
      "## High-Risk Paths\n"
      "risk-path: internal/auth/** \u2014 token handling\n"
      "\n"
      "  RISK-PATH: src/data-store/** - writes\n"
      "- risk-path: bullet/** - not matched\n"
      "risk-path: internal/auth/** \u2014 token handling\n"
      "risk-path: nomessage/** -\n"
      "## Other\n"
      "risk-path: other/** - ignored\n"
      "high risk paths\n"
      "risk-path: plain/** - after a bare title line\n");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(
      js(ToJSON(paths[0])),
      "{\"glob\":\"internal/auth/**\",\"message\":\"token handling\",\"raw\":\"risk-path: internal/auth/** "
      "\u2014 token handling\"}");
  // The glob ends at the first hyphen, even one inside a name, and the rest of the line becomes
  // the message.
  EXPECT_EQ(paths[1].Glob, "src/data");
  EXPECT_EQ(paths[1].Message, "store/** - writes");
  // Raw is the line with its indentation removed but its case kept.
  EXPECT_EQ(paths[1].Raw, "RISK-PATH: src/data-store/** - writes");
  EXPECT_EQ(paths[2].Glob, "plain/**");
}

TEST(PolicyParse, ModelHints) {
  ReviewPolicy p;
  p.Present = true;
  // The role comes from the line, not from the words next to each name: both models of the second
  // line get "security". A model named twice with the same role gives one hint, as the fourth line
  // shows, and the last line gives none because it has no trigger word.
  p.ModelHints = parseReviewModelHints(
      "Use claude-sonnet-4 as the judge model.\n"
      "Reviewers: anthropic:claude-opus-4.1 for security, openai:gpt-5 for dissent\n"
      "use a model of your choice\n"
      "Reviewer anthropic.claude-haiku is fine; reviewer anthropic.claude-haiku again\n"
      "claude-ignored appears on a line without the trigger words\n");
  Strings got;
  for (const auto& h : p.ModelHints) got.push_back(h.Provider + ":" + h.Model + ":" + h.Role);
  EXPECT_EQ(got, (Strings{"anthropic:anthropic.claude-sonnet-4:judge",
                          "anthropic:anthropic.claude-opus-4.1:security", "openai:gpt-5:security",
                          "openai:of:general", "anthropic:anthropic.claude-haiku:general"}));
  EXPECT_EQ(p.ModelHints[0].Raw, "Use claude-sonnet-4 as the judge model.");
  EXPECT_EQ(p.JudgeModelHint(), "anthropic.claude-sonnet-4");
  // The judge model is left out here because JudgeModelHint hands it out separately. The others
  // keep the order of the text, and the singular form is the first of this list.
  EXPECT_EQ(p.AnthropicModelHints(), (Strings{"anthropic.claude-opus-4.1", "anthropic.claude-haiku"}));
  EXPECT_EQ(p.AnthropicModelHint(), "anthropic.claude-opus-4.1");
  // The query does include the judge. With no Text set on this hand-built policy, the models
  // section stands alone.
  EXPECT_EQ(
      p.QueryText(),
      "requested reviewer models: anthropic:anthropic.claude-sonnet-4, anthropic:anthropic.claude-opus-4.1, "
      "openai:gpt-5, openai:of, anthropic:anthropic.claude-haiku");
  EXPECT_EQ(inferReviewModelProvider("O3-mini"), "openai");
  EXPECT_EQ(inferReviewModelProvider("Anthropic.Claude-x"), "anthropic");
  // An unknown name gives an empty provider rather than a default one.
  EXPECT_EQ(inferReviewModelProvider("llama"), "");
  // Blanks are trimmed for any provider, but the "anthropic." prefix is added only for the
  // anthropic one.
  EXPECT_EQ(normalizeReviewModel("openai", " claude-x "), "claude-x");
}

TEST(PolicyGlob, RiskPathGlobs) {
  struct Case {
    std::string pattern, file;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"internal/**", "internal", true},
           {"internal/**", "internal/a/b.go", true},
           {"internal/**", "internalx/a.go", false},
           {"**/secrets", "secrets/key.pem", true},
           {"**/secrets", "a/secrets", true},
           {"**/secrets", "config/secrets/key.pem", false},
           {"src/**/*.go", "src/a/b.go", false},
           {"src/**/*.go", "src/a/x/*.go", true},
           {"*.go", "a/b.go", false},
           {"*.go", "b.go", true},
           {"**", "any/thing", true},
           {"/**", "x", true},
           {"a?c", "abc", true},
           {"a?c", "a/c", false},
           {"[a-c]x", "bx", true},
           {"[^a-c]x", "bx", false},
           {"\\*.go", "*.go", true},
           {"\\*.go", "a.go", false},
           {"[a-", "a", false},
           {"x[", "y", false},
           {"", "a", false},
           {"a", " ", false},
           {"  cmd/*  ", " cmd/tool ", true},
       }) {
    EXPECT_EQ(MatchRiskPathGlob(c.pattern, c.file), c.match) << c.pattern << " ~ " << c.file;
  }
}

// A plain TEST with its own home, since the PolicyTest fixture would set the loopback switch
// before the first check.
TEST(PolicyFetch, AddressCheck) {
  test::TempHome home;
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", true},
      {"2606:2800:220:1::1", true},
      {"172.32.0.1", true},
      {"127.0.0.1", false},
      {"127.1.2.3", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reviewReferenceAddressAllowed(c.address), c.allowed) << c.address;
  home.Set("VORN_REVIEW_POLICY_ALLOW_LOOPBACK", "1");
  EXPECT_TRUE(reviewReferenceAddressAllowed("127.0.0.1"));
  EXPECT_TRUE(reviewReferenceAddressAllowed("::ffff:127.0.0.1"));
  EXPECT_FALSE(reviewReferenceAddressAllowed("127.0.0.2"));
  EXPECT_FALSE(reviewReferenceAddressAllowed("::1"));
  EXPECT_FALSE(reviewReferenceAddressAllowed("169.254.169.254"));
}

TEST_F(PolicyTest, LinkedPagesAreFetchedOnceEachAndRecorded) {
  FakeServer srv;
  const std::string html =
      "<html><body><script>x()</script><h1>Guide</h1><p>Check &amp; verify.</p></body></html>";
  srv.Reply("GET", "/guide", 200, html, {{"Content-Type", "text/html"}});
  srv.Reply("GET", "/missing", 404, "gone");
  // Two mebibytes, well over the cap on a fetched page, so the fetch has to stop partway through
  // the body.
  srv.Reply("GET", "/big", 200, std::string(2 << 20, 'b') + " tail");
  srv.Reply("GET", "/long", 200, std::string(6000, 'l'));
  srv.Reply("GET", "/blank", 200, " \n\t ");
  // The link itself points at the allowed server; only the redirect leads to a blocked address.
  // This shows that the check is applied to the redirect target as well, not just to the address
  // in the policy.
  srv.Reply("GET", "/to-metadata", 302, "moved", {{"Location", "http://169.254.169.254/latest/meta-data/"}});
  const std::string u = srv.URL();
  ReviewPolicy p =
      load("Read " + u + "/guide and again (" + u + "/guide).\n" + u + "/missing " + u + "/big " + u +
           "/long " + u + "/blank " + u + "/to-metadata http://169.254.169.254/latest/meta-data/\n");

  ASSERT_EQ(p.URLs, (Strings{u + "/big", u + "/blank", u + "/guide", u + "/long", u + "/missing",
                             u + "/to-metadata", "http://169.254.169.254/latest/meta-data/"}));
  EXPECT_EQ(srv.Count("GET", "/guide"), 1u);
  for (const auto& r : srv.Requests()) {
    EXPECT_EQ(r.Header("Accept"), "text/plain,text/markdown,text/html;q=0.9,*/*;q=0.1") << r.path;
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  // A failed link keeps its entry, so there is exactly one reference for each URL.
  ASSERT_EQ(p.References.size(), p.URLs.size());
  // An unknown URL gives an empty reference, so the comparison fails with readable JSON instead of
  // stopping the test.
  auto find = [&](const std::string& url) {
    for (const auto& r : p.References)
      if (r.URL == url) return r;
    return ReviewReference{};
  };
  auto ref = [&](const std::string& url) { return js(ToJSON(find(url))); };
  EXPECT_EQ(
      ref("http://169.254.169.254/latest/meta-data/"),
      R"({"url":"http://169.254.169.254/latest/meta-data/","status":"failed","error":"blocked address"})");
  EXPECT_EQ(ref(u + "/to-metadata"),
            R"({"url":")" + u + R"(/to-metadata","status":"failed","error":"blocked address"})");
  // byte_size is that of the page as received, while the summary is its plain text. The two blanks
  // after "Guide" are left by the closing and the opening tag.
  EXPECT_EQ(ref(u + "/guide"),
            R"({"url":")" + u + R"(/guide","status":"ok","summary":"Guide  Check & verify.","byte_size":)" +
                std::to_string(html.size()) + "}");
  EXPECT_EQ(ref(u + "/missing"),
            R"({"url":")" + u + R"(/missing","status":"failed","error":"status 404 Not Found"})");
  // The fetch succeeded and its 4 bytes are counted, but a page without text is still recorded as
  // failed.
  EXPECT_EQ(ref(u + "/blank"),
            R"({"url":")" + u + R"(/blank","status":"failed","error":"empty text content","byte_size":4})");
  const ReviewReference big = find(u + "/big");
  // One byte more than the cap of 1048576: reading that extra byte is what tells a longer page
  // from one that ends exactly at the cap.
  EXPECT_EQ(big.ByteSize, 1048577);
  EXPECT_TRUE(big.Capped);
  EXPECT_TRUE(big.Summarized);
  // At most one line for each link, in URL order. /big was both capped and summarised but reports
  // only the cap, and /guide, which was kept whole, reports nothing.
  EXPECT_EQ(p.Diagnostics,
            (Strings{u + "/big capped at 1048576 byte(s) before summarization",
                     u + "/blank: empty text content", u + "/long summarized from 6000 byte(s)",
                     u + "/missing: status 404 Not Found", u + "/to-metadata: blocked address",
                     "http://169.254.169.254/latest/meta-data/: blocked address"}));

  // Only the fetched pages become context, with the page's host as publisher.
  Strings kinds;
  for (const auto& s : p.ContextSnippets()) kinds.push_back(s.Kind + " " + s.Ref);
  EXPECT_EQ(kinds, (Strings{"review_policy REVIEW.md", "review_reference " + u + "/big",
                            "review_reference " + u + "/guide", "review_reference " + u + "/long"}));
  EXPECT_NE(p.QueryText().find("REVIEW.md referenced guidance " + u + "/guide:\nGuide  Check & verify."),
            std::string::npos);
  EXPECT_EQ(p.QueryText().find("guidance http://169.254"), std::string::npos);
}

TEST_F(PolicyTest, LoopbackLinksNeedTheTestSwitch) {
  home.Unset("VORN_REVIEW_POLICY_ALLOW_LOOPBACK");
  FakeServer srv;
  srv.Reply("GET", "/page", 200, "text");
  ReviewPolicy p = load(srv.URL() + "/page\n");
  ASSERT_EQ(p.References.size(), 1u);
  EXPECT_EQ(p.References[0].Error, "blocked address");
  // The refusal comes before any request is sent, so the server has seen nothing.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(PolicyTest, AStoppedReviewFetchesNothingMore) {
  FakeServer srv;
  srv.Route("GET", "/hang",
            [](const test::RecordedRequest&) { return test::FakeReply{.fault = test::Fault::kHang}; });
  test::WriteFile(root + "/REVIEW.md", srv.URL() + "/hang\n");
  std::stop_source stop;
  // Waits until the request has arrived, so that the stop hits a fetch in progress and not one
  // that has yet to start. The thread uses srv and stop by reference; both are declared above it
  // and so outlive its join.
  std::jthread stopper([&] {
    srv.WaitForRequests(1, std::chrono::seconds(5));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  ReviewPolicy p = LoadReviewPolicy(Context{.stop = stop.get_token()}, root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(p.References.size(), 1u);
  // An interrupted fetch is still recorded as a failed reference instead of being left out.
  EXPECT_EQ(p.References[0].Status, "failed");
}

TEST_F(PolicyTest, TheReviewLegsTakeThePolicysModels) {
  test::GitRepo repo(root);
  repo.Write("main.c", "int x;\n");
  repo.Commit("first");
  // The uncommitted edit gives Review a change to look at.
  repo.Write("main.c", "int y;\n");
  // The credentials and region let the model legs be built; without legs there would be no names
  // to compare.
  home.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  home.Set("AWS_SECRET_ACCESS_KEY", "secret");
  home.Set("AWS_REGION", "us-west-2");
  home.Set("VORN_REVIEW_AI", "false");  // the legs are built and listed, but not called
  auto models = [&] {
    auto r = Review(Context{}, root, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? base::Join(r->ReviewModels, " | ") : "";
  };
  // Taken before REVIEW.md exists, so it shows the models used without a policy.
  const std::string defaults = models();
  test::WriteFile(root + "/REVIEW.md",
                  "Use claude-opus-4-1 for correctness.\nUse claude-haiku-4 as the judge model.\n");
  const std::string chosen = models();
  EXPECT_NE(chosen, defaults);
  EXPECT_NE(chosen.find("claude-opus-4-1"), std::string::npos) << chosen;
  // The judge model is no review leg, so it must not turn up in this list.
  EXPECT_EQ(chosen.find("claude-haiku-4"), std::string::npos) << chosen;
}

}  // namespace
}  // namespace vorn::codereview
