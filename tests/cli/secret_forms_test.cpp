// Every form of secret the catalogue holds, through every masker that draws on it: the transcript
// redaction, the review's model text and its brief, the support report, the review's line hints
// and the review bundle. The command package links them all, so the table lives here.
#include "capture/redact/secret_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "capture/redact/redact.h"
#include "cli/report.h"
#include "codereview/models/ai.h"
#include "codereview/models/bedrock_transport.h"
#include "codereview/rules/quality.h"
#include "reviewbundle/bundle.h"

namespace vorn {
namespace {

struct Sample {
  std::string secret, kind;
};

// One token per prefix; a prefix of the catalogue without a sample here fails the table.
const std::vector<Sample> kTokens = {
    {"AKIAQ7VR2MK9XT4WL8NB", "aws-key"},
    {"ASIAQ7VR2MK9XT4WL8NB", "aws-key"},
    {"ABIAQ7VR2MK9XT4WL8NB", "aws-key"},
    {"ACCAQ7VR2MK9XT4WL8NB", "aws-key"},
    {"A3TQQ7VR2MK9XT4WL8NB", "aws-key"},
    {"ghp_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"gho_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"ghu_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"ghs_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"ghr_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"github_pat_11ABCDEFG0_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "github-token"},
    {"xoxb-1234567890-Q7vR2mK9", "slack-token"},
    {"xoxa-1234567890-Q7vR2mK9", "slack-token"},
    {"xoxp-1234567890-Q7vR2mK9", "slack-token"},
    {"xoxr-1234567890-Q7vR2mK9", "slack-token"},
    {"xoxs-1234567890-Q7vR2mK9", "slack-token"},
    {"xoxo-1234567890-Q7vR2mK9", "slack-token"},
    {"vorncs_Q7vR2mK9xT4wL8nB3cZ6.hJ1p", "session-token"},
    {"vcs_Q7vR2mK9xT4wL8nB3cZ6-hJ1p", "session-token"},
};

TEST(SecretForms, EveryTokenFormThroughEveryMasker) {
  for (const auto& form : capture::redact::kTokenForms)
    for (std::string_view prefix : form.prefixes) {
      bool sampled = false;
      for (const auto& s : kTokens)
        sampled = sampled || (s.secret.starts_with(prefix) && s.kind == form.kind);
      EXPECT_TRUE(sampled) << "no sample of " << form.kind << " with " << prefix;
    }
  for (const auto& s : kTokens) {
    const std::string marker = "[REDACTED:" + s.kind + ":";
    const std::string text = "token " + s.secret + " here";
    const std::string redacted = capture::redact::Redact(text);
    EXPECT_EQ(redacted, "token " + capture::redact::Marker(s.kind, s.secret) + " here")
        << "redaction: " << s.secret;
    EXPECT_EQ(cli::redactReportText("log " + s.secret + " end"), "log [REDACTED] end")
        << "report: " << s.secret;

    const std::string line = "x := \"" + s.secret + "\"";
    EXPECT_TRUE(codereview::hardcodedSecretPattern("go", line)) << "hint: " << s.secret;
    EXPECT_TRUE(codereview::hardcodedSecretPattern("python", "x = '" + s.secret + "'"))
        << "hint: " << s.secret;
    const std::string shown = codereview::redactedHintText("go", line);
    EXPECT_EQ(shown, "x := \"" + capture::redact::Marker(s.kind, s.secret) + "\"")
        << "hint text: " << s.secret;
    EXPECT_EQ(codereview::maskSecretValues("a.go", "+" + line + "\n"),
              "+x := \"" + capture::redact::Marker(s.kind, s.secret) + "\"\n")
        << "model text: " << s.secret;

    const std::string headers = reviewbundle::redactHeaders("X-Trace: " + s.secret + "\nAccept: */*");
    EXPECT_EQ(headers, "X-Trace: " + capture::redact::Marker(s.kind, s.secret) + "\nAccept: */*")
        << "bundle: " << s.secret;
  }
}

TEST(SecretForms, TokensCutShortOrInsideWords) {
  // The report takes any run after a prefix, since a log's tail may cut a token; the others want a
  // whole token, and a session token starts a word.
  struct Case {
    std::string text;
    bool redacted, report, hint;
  } cases[] = {
      {"ghp_abc", false, true, false},
      {"AKIAQ7VR2MK9", false, true, false},
      // A key id is a word of its own, cut short or not.
      {"xAKIAQ7VR2MK9XT4WL8NBy", false, false, false},
      {"TODAYINASIAASACKNOWLEDGED", false, false, false},
      {"vcs_short", false, true, false},
      {"obj.vcs_.Open_the_store_of_this_repository()", false, true, false},
      // Bodies of low entropy, so that only the token rule can redact them.
      {"my_vcs_session_for_the_test_run", false, true, false},
      {"(vcs_session_for_the_test_run)", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::redact::Redact(c.text) != c.text, c.redacted) << c.text;
    EXPECT_EQ(cli::redactReportText(c.text).find("[REDACTED]") != std::string::npos, c.report) << c.text;
    EXPECT_EQ(codereview::hardcodedSecretPattern("go", "x := " + c.text), c.hint) << c.text;
  }
}

TEST(SecretForms, EveryPrivateKeyLabelThroughEveryMasker) {
  std::vector<std::string> labels = {""};
  for (std::string_view l : capture::redact::kPrivateKeyLabels) labels.push_back(std::string(l) + " ");
  ASSERT_EQ(labels.size(), 5u);
  for (const auto& label : labels) {
    const std::string begin = "BEGIN " + label + "PRIVATE KEY";
    const std::string line = "-----" + begin + "-----";
    const std::string marker = capture::redact::Marker("private-key", line);
    EXPECT_EQ(capture::redact::Redact(line + "\n"), marker + "\n") << begin;
    EXPECT_EQ(cli::redactReportText(line), marker) << begin;
    EXPECT_EQ(reviewbundle::redactHeaders("X-Key: " + line), "X-Key: " + marker) << begin;
    // The hint shows the marker line up to the quote, the body of an inline key with it.
    const std::string code = "key = \"" + line + "\\nMIIEpAIBAAKCAQEA\"";
    EXPECT_TRUE(codereview::hardcodedSecretPattern("python", code)) << begin;
    EXPECT_EQ(
        codereview::redactedHintText("python", code),
        "key = \"-----" + capture::redact::Marker("private-key", begin + "-----\\nMIIEpAIBAAKCAQEA") + "\"")
        << begin;
  }
  EXPECT_FALSE(codereview::hardcodedSecretPattern("python", "BEGIN PUBLIC KEY"));
}

// A key is redacted whole: an OpenSSH or PKCS #8 body holds lines of too little entropy to be
// caught as random text ("AAAA..."), and a server's error may echo the key with its line breaks
// written as "\n". The text after the end line stays.
TEST(SecretForms, PrivateKeyBlocksGoWholeThroughEveryMasker) {
  const std::string openssh_body =
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "AAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0";
  struct Case {
    std::string name, block;
  } cases[] = {
      {"rsa",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n-----END RSA PRIVATE KEY-----"},
      {"encrypted rsa",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
       "AES-128-CBC,0A1B2C3D4E5F60718293\n\n"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END RSA PRIVATE KEY-----"},
      {"openssh",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + openssh_body + "\n-----END OPENSSH PRIVATE KEY-----"},
      {"pkcs8", "-----BEGIN PRIVATE KEY-----\r\n" + openssh_body + "\r\n-----END PRIVATE KEY-----"},
      {"ec",
       "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "-----END EC PRIVATE KEY-----"},
      {"pgp",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG "
       "v2\n\nlQOYBF0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "=AAAA\n-----END PGP PRIVATE KEY BLOCK-----"},
      // As a 500 reply's JSON body quotes it.
      {"escaped", "-----BEGIN OPENSSH PRIVATE KEY-----\\n" + openssh_body.substr(0, 70) +
                      "\\n-----END OPENSSH PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    const std::string text = "error: " + c.block + "\" tail";
    const std::string marker = capture::redact::Marker("private-key", c.block);
    EXPECT_EQ(capture::redact::Redact(text), "error: " + marker + "\" tail") << c.name;
    EXPECT_EQ(reviewbundle::redactHeaders("X-Key: " + c.block), "X-Key: " + marker) << c.name;
    const std::string report = cli::redactReportText(text);
    for (const std::string piece : {"AAAAAAAAAAAA", "b3BlbnNz", "END", "ENCRYPTED", "Version"})
      EXPECT_EQ(report.find(piece), std::string::npos) << c.name << ": " << report;
    EXPECT_TRUE(codereview::hardcodedSecretPattern("python", "k = '" + c.block.substr(0, 40) + "'"))
        << c.name;
  }
  // A block cut short ends where its body's characters do.
  EXPECT_EQ(capture::redact::Redact("-----BEGIN PRIVATE KEY-----\nAAAAAAAAAAAA\"}"),
            capture::redact::Marker("private-key", "-----BEGIN PRIVATE KEY-----\nAAAAAAAAAAAA") + "\"}");
  EXPECT_EQ(capture::redact::Redact("BEGIN PRIVATE KEY"), "BEGIN PRIVATE KEY");
}

TEST(SecretForms, EveryCredentialHeaderThroughTheBundleAndTheReport) {
  for (std::string_view name : capture::redact::kCredentialHeaderNames) {
    std::string header(name);
    header[0] = static_cast<char>(header[0] - 'a' + 'A');  // headers come in any letter case
    const std::string line = header + ": v4lue-of-the-header";
    EXPECT_EQ(reviewbundle::maskCredentialHeaders(line), header + ": [REDACTED]");
    EXPECT_EQ(reviewbundle::maskCredentialHeaders("{\"" + header + "\":[\"a\",\"b\"],\"Accept\":\"*/*\"}"),
              "{\"" + header + "\":[\"[REDACTED]\",\"[REDACTED]\"],\"Accept\":\"*/*\"}");
    EXPECT_EQ(cli::redactReportText(line).find("v4lue"), std::string::npos) << line;
  }
  EXPECT_EQ(reviewbundle::maskCredentialHeaders("X-Request-Id: 42"), "X-Request-Id: 42");
}

// What each sink makes of a text. The brief's are the diff, the file text and the tool output
// the models read, as the brief's compaction leaves them.
struct Sink {
  std::string name;
  std::function<std::string(const std::string&)> apply;
};

const std::vector<Sink>& sinks() {
  static const std::vector<Sink> all = {
      {"transcript", [](const std::string& t) { return capture::redact::Redact(t); }},
      {"model text", [](const std::string& t) { return codereview::redactModelText(t); }},
      {"brief diff",
       [](const std::string& t) {
         codereview::ReviewBrief brief;
         brief.Static.DiffSnippets = {{"app.py", "@@ -0,0 +1 @@\n+" + t}};
         auto diffs = codereview::compactReviewBriefForAI(brief).Static.DiffSnippets;
         return diffs.empty() ? std::string("(dropped)")
                              : diffs[0].Diff.substr(diffs[0].Diff.find("\n+") + 2);
       }},
      {"brief file",
       [](const std::string& t) {
         codereview::ReviewBrief brief;
         codereview::ContextSnippet file;
         file.Kind = "repo_source_file";
         file.Ref = "config.js";
         file.Text = t;
         brief.Context = {file};
         auto context = codereview::compactReviewBriefForAI(brief).Context;
         return context.empty() ? std::string("(dropped)") : context[0].Text;
       }},
      {"brief tool output",
       [](const std::string& t) {
         codereview::ReviewBrief brief;
         codereview::StaticToolResult tool;
         tool.Name = "lint";
         tool.Output = t;
         brief.Static.ToolResults = {tool};
         return codereview::compactReviewBriefForAI(brief).Static.ToolResults.at(0).Output;
       }},
      {"report", [](const std::string& t) { return cli::redactReportText(t); }},
      {"bundle", [](const std::string& t) { return reviewbundle::redactHeaders(t); }},
  };
  return all;
}

struct Vector {
  std::string text;
  std::vector<std::string> secrets;  // what no sink may show; none: the text stays as it is
};

// Secrets as users and agents write them, and text that only looks like one.
const std::vector<Vector> kVectors = {
    {"slack xoxo-2741953682-Q7vR2mK9xT ok", {"xoxo-2741953682-Q7vR2mK9xT"}},
    {R"({"client_secret": "3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c"})", {"3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c"}},
    {R"({"credentials": "9c1e3b5d7f9a2c3f9a1c7e5b2d4f608a"})", {"9c1e3b5d7f9a2c3f9a1c7e5b2d4f608a"}},
    {R"(curl -H "Api-Token: 8f14e45fceea167a5a36dedd4bea2543" https://api.example.test/v1)",
     {"8f14e45fceea167a5a36dedd4bea2543"}},
    {"curl -s -H 'Token: 45c48cce2e2d7fbdea1afc51c7c6ad26' https://api.example.test",
     {"45c48cce2e2d7fbdea1afc51c7c6ad26"}},
    {R"(password = "correct horse battery")", {"correct", "horse", "battery"}},
    {R"(api_key: "my api key value")", {"my api key value", "value"}},
    {"passwd = 'open {sesame} now'", {"open", "sesame", "now'"}},
    {R"(db_pass: "p@ss w0rd")", {"p@ss", "w0rd"}},
    {R"(secret = "{{ vault_secret }}")", {"vault_secret"}},
    {"private_key = '{ not pem but secret }'", {"not pem", "but secret"}},
    {R"(AWS_SECRET_ACCESS_KEY = "wJalrXUtnFEMI K7MDENG")", {"wJalrXUtnFEMI", "K7MDENG"}},
    {R"({"password": "correct horse battery", "user": "bob"})", {"correct", "horse", "battery"}},
    {"'password' => 'correct horse battery',", {"correct", "horse", "battery"}},
    {R"(dbPassword := "correct horse")", {"correct", "horse"}},
    {"export AWS_ACCESS_KEY_ID=ASIAQ7VR2MK9XT4WL8NB", {"ASIAQ7VR2MK9XT4WL8NB"}},
    {"key = 'AKIAQ7VR2MK9XT4WL8NB'", {"AKIAQ7VR2MK9XT4WL8NB"}},
    {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", {"eyJhbGciOiJIUzI1NiJ9", "payload.sig"}},
    {"DATABASE_URL=postgres://app:s3cr3t-pw@db/app", {"s3cr3t-pw"}},
    {"Cookie: sid=4f1c0ffee; theme=dark", {"4f1c0ffee"}},
    {"GITHUB_API_KEY=ghp_Q7vR2mK9xT4wL8nB3cZ6hJ1p\nDYNATRACE_API_KEY=dt0c01.ST2EY72KQINMH574WMNVI7YN",
     {"ghp_Q7vR2mK9xT4wL8nB3cZ6hJ1p", "dt0c01.ST2EY72KQINMH574WMNVI7YN"}},
    {"key = \"-----BEGIN RSA PRIVATE KEY-----\\nMIIEowIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi8\\n-----END RSA "
     "PRIVATE "
     "KEY-----\"",
     {"MIIEowIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi8"}},
    // Documented samples, key ids inside words, empty values and names that only look alike.
    {"AKIAIOSFODNN7EXAMPLE", {}},
    {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE", {}},
    {"see ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx in the docs", {}},
    {"TODAYINASIAASACKNOWLEDGED THE VOTE", {}},
    {"GITHUB_API_KEY=\nDYNATRACE_API_KEY=", {}},
    {R"(password_hint = "your first pet")", {}},
    {"PASSWORD_FILE = /run/secrets/db", {}},
    {"The tokenizer counts 4096 tokens", {}},
    {R"({"token_count": 12, "max_tokens": 4096})", {}},
    {"sha1 0123456789abcdef0123456789abcdef01234567", {}},
};

// Every sink catches every secret of the table and leaves every look-alike as it is.
TEST(SecretForms, OneTableThroughEverySink) {
  for (const auto& sink : sinks())
    for (const auto& v : kVectors) {
      const std::string out = sink.apply(v.text);
      if (v.secrets.empty()) {
        EXPECT_EQ(out, v.text) << sink.name;
        continue;
      }
      EXPECT_NE(out, v.text) << sink.name;
      for (const auto& secret : v.secrets)
        EXPECT_EQ(out.find(secret), std::string::npos) << sink.name << ": " << v.text << "\n-> " << out;
    }
}

// A quoted value loses only what is inside its quotes, wherever it goes.
TEST(SecretForms, AQuotedValueLeavesItsQuotes) {
  const std::string text = R"(password = "correct horse battery")";
  const std::string marker = capture::redact::Marker("password", "correct horse battery");
  EXPECT_EQ(capture::redact::Redact(text), "password = \"" + marker + "\"");
  EXPECT_EQ(codereview::redactModelText(text), "password = \"" + marker + "\"");
  EXPECT_EQ(codereview::maskSecretValues("app.py", text), "password = \"" + marker + "\"");
  EXPECT_EQ(cli::redactReportText(text), "password = \"[REDACTED]\"");
}

// The brief carries a private key as one marker, its body too, and keeps its lines, so a diff's
// hunks and a file's line numbers still hold.
TEST(SecretForms, TheBriefRedactsAPrivateKeyWhole) {
  const std::string body1 = "MIIEowIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi8FZ9eTCwS0eHsq2Y5Rfn7Xh8K";
  const std::string body2 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\n" + body1 + "\n" + body2 + "\n-----END RSA PRIVATE KEY-----";
  auto added = [](const std::string& text) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
      size_t nl = text.find('\n', at);
      out += "+" + text.substr(at, nl == std::string::npos ? nl : nl - at);
      if (nl == std::string::npos) break;
      out += "\n";
      at = nl + 1;
    }
    return out;
  };
  codereview::ReviewBrief brief;
  brief.Static.DiffSnippets = {{"deploy/key.pem", "@@ -0,0 +1,6 @@\n+x = 1\n" + added(key) + "\n+y = 2"}};
  codereview::ContextSnippet file;
  file.Kind = "repo_source_file";
  file.Ref = "config.yaml";
  file.Text = "tls:\n  key: |\n    " + key.substr(0, key.find('\n')) + "\n    " + body1 + "\n    " + body2 +
              "\n    -----END RSA PRIVATE KEY-----\nport: 443";
  brief.Context = {file};
  const auto sent = codereview::compactReviewBriefForAI(brief);
  ASSERT_EQ(sent.Static.DiffSnippets.size(), 1u);
  ASSERT_EQ(sent.Context.size(), 1u);
  const std::string& diff = sent.Static.DiffSnippets[0].Diff;
  const std::string& text = sent.Context[0].Text;
  EXPECT_EQ(diff, "@@ -0,0 +1,6 @@\n+x = 1\n+" +
                      capture::redact::Marker("private-key", added(key).substr(1)) + "\n+\n+\n+\n+y = 2");
  for (const std::string& out : {diff, text})
    for (const std::string piece : {"MIIEow", "AAAAAAAAAAAA", "END RSA", "BEGIN RSA"})
      EXPECT_EQ(out.find(piece), std::string::npos) << out;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(file.Text.begin(), file.Text.end(), '\n'));
  EXPECT_TRUE(text.starts_with("tls:\n  key: |\n    [REDACTED:private-key:")) << text;
  EXPECT_TRUE(text.ends_with("]\n    \n    \n    \nport: 443")) << text;
}

}  // namespace
}  // namespace vorn
