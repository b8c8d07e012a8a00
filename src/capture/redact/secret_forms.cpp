#include "capture/redact/secret_forms.h"

#include <algorithm>
#include <iterator>

namespace vorn::capture::redact {
namespace {

std::string prefixAlternation(const TokenForm& form, bool word_start) {
  std::string out = word_start ? "\\b(?:" : "(?:";
  for (size_t i = 0; i < form.prefixes.size(); i++) {
    if (i) out += '|';
    out += form.prefixes[i];
  }
  out += ')';
  return out;
}

// "(?:RSA |EC |...)?": a label of the catalogue and its blank, or none.
std::string labelAlternation() {
  std::string out = "(?:";
  for (size_t i = 0; i < std::size(kPrivateKeyLabels); i++) {
    if (i) out += '|';
    out += kPrivateKeyLabels[i];
    out += ' ';
  }
  out += ")?";
  return out;
}

std::string nameAlternation(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

// A credential that reads as a token; a masked value ("[REDACTED]") does not.
constexpr std::string_view kTokenValue = R"([A-Za-z0-9_\-.~+/=]{8,})";

}  // namespace

std::string TokenPattern(const TokenForm& form) {
  const bool word = form.edge == TokenEdge::kWord;
  return prefixAlternation(form, form.edge != TokenEdge::kAnywhere) + std::string(form.body) +
         (word ? "\\b" : "");
}

std::string TokenPrefixPattern(const TokenForm& form) {
  // A token cut short may have lost what stood before it too, unless it is a word of its own.
  const bool word = form.edge == TokenEdge::kWord;
  return prefixAlternation(form, word) + std::string(form.tail) + "+" + (word ? "\\b" : "");
}

std::string PrivateKeyBeginPattern() { return "BEGIN " + labelAlternation() + "PRIVATE KEY"; }

std::string PrivateKeyBlockPattern() {
  // A body character, or a dash that does not start the dashes of the end line.
  constexpr std::string_view kBody = R"((?:\s*(?:[A-Za-z0-9+/=\\:,._]|-[A-Za-z0-9+/=\\:,._]))*)";
  return "-----" + PrivateKeyBeginPattern() + "(?: BLOCK)?-----" + std::string(kBody) + "(?:\\s*-----END " +
         labelAlternation() + "PRIVATE KEY(?: BLOCK)?-----)?";
}

namespace {

// The pieces of a quoted secret: the name, then per way of quoting (double, single, escaped
// double quotes) what leads to the value, the value, which stays on its line, and the close.
struct quotedForm {
  std::string_view open, value, close;
};
constexpr quotedForm kQuotedForms[] = {
    {R"re(["']?[ \t]*(?::=|=>|=|:)[ \t]*")re", R"re((?:[^"\\\r\n]|\\[^\r\n]){4,})re", R"re(")re"},
    {R"re(["']?[ \t]*(?::=|=>|=|:)[ \t]*')re", R"re((?:[^'\\\r\n]|\\[^\r\n]){4,})re", "'"},
    // JSON inside a JSON string: {\"password\": \"...\"}.
    {R"re(\\"[ \t]*:[ \t]*\\")re", R"re([^"\\\r\n]{4,})re", R"re(\\")re"},
};

// The name ends where its quote or the separator starts ("db_password =", "'passwd' =>",
// "\"secret\":"), so password_hint stays.
std::string quotedName() { return "(?i)(?:" + nameAlternation(kQuotedSecretNames) + ")"; }

}  // namespace

std::string QuotedSecretPattern() {
  std::string out = quotedName() + "(?:";
  for (size_t i = 0; i < std::size(kQuotedForms); i++) {
    const auto& f = kQuotedForms[i];
    if (i) out += '|';
    out += std::string(f.open) + "(" + std::string(f.value) + ")" + std::string(f.close);
  }
  return out + ")";
}

std::vector<std::string> QuotedSecretPatterns() {
  std::vector<std::string> out;
  for (const auto& f : kQuotedForms)
    out.push_back("(" + quotedName() + std::string(f.open) + ")(" + std::string(f.value) + ")(" +
                  std::string(f.close) + ")");
  return out;
}

std::string CredentialMemberPattern() {
  return R"re((?i)\\?"[A-Za-z0-9_.-]*(?:)re" + nameAlternation(kCredentialMemberNames) +
         R"re()\\?"[ \t]*:[ \t]*\\?"()re" + std::string(kTokenValue) + R"re()\\?")re";
}

std::string CredentialHeaderPattern() {
  std::string names;
  for (std::string_view name : kCredentialHeaderNames) {
    if (name.find("authorization") != std::string_view::npos || name.find("cookie") != std::string_view::npos)
      continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  return "(?i)(?:^|[^A-Za-z0-9_-])(?:" + names + "):[ \\t]*(" + std::string(kTokenValue) + ")";
}

bool IsCredentialHeaderName(std::string_view lower_name) {
  return std::find(std::begin(kCredentialHeaderNames), std::end(kCredentialHeaderNames), lower_name) !=
         std::end(kCredentialHeaderNames);
}

bool IsPlaceholderToken(std::string_view text) {
  for (const auto& form : kTokenForms)
    for (std::string_view prefix : form.prefixes) {
      if (!text.starts_with(prefix) || text.size() == prefix.size()) continue;
      const std::string_view body = text.substr(prefix.size());
      if (!form.placeholder_suffix.empty() && body.ends_with(form.placeholder_suffix)) return true;
      // "ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "xoxb-xxxxxxxxxx-xxxxxxxxxx".
      bool xs = false, other = false;
      for (char c : body) {
        if (c == 'x' || c == 'X') {
          xs = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          other = true;
        }
      }
      if (xs && !other) return true;
    }
  return false;
}

}  // namespace vorn::capture::redact
