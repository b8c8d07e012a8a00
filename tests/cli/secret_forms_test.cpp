// Every form of secret the catalogue holds, through every masker that draws on it: the transcript
// redaction, the support report, the review's line hints and the review bundle's headers. The
// command package links them all, so the table lives here.
#include "capture/redact/secret_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/redact/redact.h"
#include "cli/report.h"
#include "codereview/rules/quality.h"
#include "reviewbundle/bundle.h"

namespace vorn {
namespace {

struct Sample {
  std::string secret, kind;
};

// One token per prefix; a prefix of the catalogue without a sample here fails the table.
const std::vector<Sample> kTokens = {
    {"AKIAIOSFODNN7EXAMPLE", "aws-key"},
    {"ASIAIOSFODNN7EXAMPLE", "aws-key"},
    {"ABIAIOSFODNN7EXAMPLE", "aws-key"},
    {"ACCAIOSFODNN7EXAMPLE", "aws-key"},
    {"A3TQIOSFODNN7EXAMPLE", "aws-key"},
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
      {"AKIAIOSFODNN7", false, true, false},
      {"xAKIAIOSFODNN7EXAMPLEy", true, true, true},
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

}  // namespace
}  // namespace vorn
