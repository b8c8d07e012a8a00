#pragma once
// The forms of secret that every masker knows: the transcript redaction, the support report, the
// review's hard-coded-secret hint and the review bundle's headers all draw on these tables, so a
// row added here is masked by all of them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::capture::redact {

// Where a token of a form may stand among the characters around it.
enum class TokenEdge {
  kAnywhere,   // inside a longer word too
  kWordStart,  // a whole token starts a word ("vcs_" in code is a member's name)
  kWord,       // a word of its own, also cut short: no word character before or after it
};

// A token its issuer marks with a literal prefix.
struct TokenForm {
  std::string_view kind;                       // the kind a redaction marker names
  std::span<const std::string_view> prefixes;  // literal text, no RE2 operator
  std::string_view body;                       // RE2 of what follows the prefix in a whole token
  std::string_view tail;  // RE2 class of the characters that may follow the prefix at all
  TokenEdge edge;
  // A documented sample whose body ends so ("AKIAIOSFODNN7EXAMPLE") is no secret; empty: none.
  std::string_view placeholder_suffix = {};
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
// Bot, app, user, refresh and session tokens, and the legacy workspace tokens (xoxo-).
inline constexpr std::string_view kSlackTokenPrefixes[] = {"xoxb-", "xoxa-", "xoxp-",
                                                           "xoxr-", "xoxs-", "xoxo-"};
// The cloud's CLI session tokens.
inline constexpr std::string_view kSessionTokenPrefixes[] = {"vorncs_", "vcs_"};

// The token forms, in the order the redaction applies them.
inline constexpr TokenForm kTokenForms[] = {
    // A key id is a word of its own: a run of capitals ("TODAYINASIAASACK...") only holds one.
    {"aws-key", kAWSKeyPrefixes, "[0-9A-Z]{16}", "[0-9A-Z]", TokenEdge::kWord, "EXAMPLE"},
    {"aws-key", kAWSLongKeyPrefixes, "[0-9A-Z]{17}", "[0-9A-Z]", TokenEdge::kWord, "EXAMPLE"},
    {"github-token", kGitHubTokenPrefixes, "[A-Za-z0-9_]{20,}", "[A-Za-z0-9_]", TokenEdge::kAnywhere},
    {"slack-token", kSlackTokenPrefixes, "[A-Za-z0-9-]{10,}", "[A-Za-z0-9-]", TokenEdge::kAnywhere},
    // A member named vcs_ in code ("vcs_.Open()") is no token: a whole one starts a word and goes
    // on with a letter or digit for as long as a random token does.
    {"session-token", kSessionTokenPrefixes, "[A-Za-z0-9][A-Za-z0-9._-]{19,}", "[A-Za-z0-9._-]",
     TokenEdge::kWordStart},
};

// The labels of a PEM private-key block besides the plain "PRIVATE KEY"; an armored PGP key
// block's begin line reads "BEGIN PGP PRIVATE KEY BLOCK".
inline constexpr std::string_view kPrivateKeyLabels[] = {"RSA", "EC", "OPENSSH", "PGP"};

// Header names whose value is a credential, in lower case. Authorization and cookie headers have
// rules of their own in the redaction (a scheme, name=value pairs); the others' value goes whole.
inline constexpr std::string_view kCredentialHeaderNames[] = {
    "authorization", "proxy-authorization", "cookie",
    "set-cookie",    "x-api-key",           "api-key",
    "apikey",        "x-auth-token",        "x-goog-api-key",
    "token",         "api-token",           "x-amz-security-token",
};

// RE2s of the ends of names whose quoted value is a secret ("password = 'correct horse
// battery'", DB_PASSWORD, client_secret, AWS_SECRET_ACCESS_KEY), case-free. The redaction finds
// each by a keyword it looks for first, so a new one needs its keyword in kKeywordNeedles.
inline constexpr std::string_view kQuotedSecretNames[] = {
    "password",       "passwd",          "pwd",
    "db_pass",        "api[_-]?key",     "secret",
    "secret[_-]?key", "private[_-]?key", "aws[_-]?secret[_-]?access[_-]?key",
};
// RE2s of the ends of JSON member names whose string value is a credential when it reads as a
// token. Not "token": every model reply's usage has input_tokens, and a token's value is caught
// by its form or its randomness.
inline constexpr std::string_view kCredentialMemberNames[] = {"credentials?"};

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
// RE2 of a secret name's quoted value, in double, single or escaped double quotes: the value,
// which stays on its line, is the one group of the three that took part.
std::string QuotedSecretPattern();
// The same as one RE2 per way to quote: group 1 runs from the name to the opening quote, group 2
// is the value and group 3 the closing quote.
std::vector<std::string> QuotedSecretPatterns();
// RE2 of a JSON member of kCredentialMemberNames whose value reads as a token (group 1), also
// with its quotes escaped.
std::string CredentialMemberPattern();
// RE2 of a credential header other than an authorization or cookie header, as a word of its
// own with its colon right after it, and its value (group 1) as far as it reads as a token
// ("curl -H 'Api-Token: ...'").
std::string CredentialHeaderPattern();
// Whether a header name, in lower case, is a credential header's.
bool IsCredentialHeaderName(std::string_view lower_name);
// Whether text is a documented placeholder of a token form (AWS's sample key ids, a GitHub
// token of x's): such a token is no secret and stays as it is.
bool IsPlaceholderToken(std::string_view text);

}  // namespace vorn::capture::redact
