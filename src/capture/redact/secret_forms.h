#pragma once
// The forms of secret that every masker knows: the transcript redaction, the support report, the
// review's hard-coded-secret hint and the review bundle's headers all draw on these tables, so a
// row added here is masked by all of them.
#include <span>
#include <string>
#include <string_view>

namespace vorn::capture::redact {

// A token its issuer marks with a literal prefix.
struct TokenForm {
  std::string_view kind;                       // the kind a redaction marker names
  std::span<const std::string_view> prefixes;  // literal text, no RE2 operator
  std::string_view body;                       // RE2 of what follows the prefix in a whole token
  std::string_view tail;  // RE2 class of the characters that may follow the prefix at all
  bool word_start;        // the prefix counts only where no word character stands before it
};

// AWS access key ids: long-term (AKIA), temporary (ASIA), and the ids of other identities AWS
// issues keys to (ABIA, ACCA), all with 16 characters after the prefix; the older A3T form has
// one more.
inline constexpr std::string_view kAWSKeyPrefixes[] = {"AKIA", "ASIA", "ABIA", "ACCA"};
inline constexpr std::string_view kAWSLongKeyPrefixes[] = {"A3T"};
// GitHub's personal access, OAuth, user-to-server, server-to-server and refresh tokens, and its
// fine-grained personal access tokens.
inline constexpr std::string_view kGitHubTokenPrefixes[] = {"ghp_", "gho_", "ghu_",
                                                            "ghs_", "ghr_", "github_pat_"};
inline constexpr std::string_view kSlackTokenPrefixes[] = {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"};
// The cloud's CLI session tokens.
inline constexpr std::string_view kSessionTokenPrefixes[] = {"vorncs_", "vcs_"};

// The token forms, in the order the redaction applies them.
inline constexpr TokenForm kTokenForms[] = {
    {"aws-key", kAWSKeyPrefixes, "[0-9A-Z]{16}", "[0-9A-Z]", false},
    {"aws-key", kAWSLongKeyPrefixes, "[0-9A-Z]{17}", "[0-9A-Z]", false},
    {"github-token", kGitHubTokenPrefixes, "[A-Za-z0-9_]{20,}", "[A-Za-z0-9_]", false},
    {"slack-token", kSlackTokenPrefixes, "[A-Za-z0-9-]{10,}", "[A-Za-z0-9-]", false},
    // A member named vcs_ in code ("vcs_.Open()") is no token: a whole one starts a word and goes
    // on with a letter or digit for as long as a random token does.
    {"session-token", kSessionTokenPrefixes, "[A-Za-z0-9][A-Za-z0-9._-]{19,}", "[A-Za-z0-9._-]", true},
};

// The labels of a PEM private-key block besides the plain "PRIVATE KEY"; an armored PGP key
// block's begin line reads "BEGIN PGP PRIVATE KEY BLOCK".
inline constexpr std::string_view kPrivateKeyLabels[] = {"RSA", "EC", "OPENSSH", "PGP"};

// Header names whose value is a credential, in lower case.
inline constexpr std::string_view kCredentialHeaderNames[] = {
    "authorization", "proxy-authorization", "cookie",         "set-cookie",           "x-api-key", "api-key",
    "apikey",        "x-auth-token",        "x-goog-api-key", "x-amz-security-token",
};

// RE2 of a whole token of the form: one of its prefixes, then its body.
std::string TokenPattern(const TokenForm& form);
// RE2 of a prefix of the form anywhere followed by one or more of its tail characters, so a token
// cut short is taken too.
std::string TokenPrefixPattern(const TokenForm& form);
// RE2 of the begin marker of a private-key block without the dashes around it:
// "BEGIN <label> PRIVATE KEY" or "BEGIN PRIVATE KEY".
std::string PrivateKeyBeginPattern();
// RE2 of a whole private-key block: its begin line, the body (base64 lines, armor headers such
// as "Proc-Type: 4,ENCRYPTED", line breaks also written as "\n"), and its end line when the
// text has one. Without an end line the block runs as far as its body's characters do.
std::string PrivateKeyBlockPattern();
// Whether a header name, in lower case, is a credential header's.
bool IsCredentialHeaderName(std::string_view lower_name);

}  // namespace vorn::capture::redact
