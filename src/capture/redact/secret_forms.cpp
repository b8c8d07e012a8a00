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

}  // namespace

std::string TokenPattern(const TokenForm& form) {
  return prefixAlternation(form, form.word_start) + std::string(form.body);
}

std::string TokenPrefixPattern(const TokenForm& form) {
  // A token cut short may have lost what stood before it too.
  return prefixAlternation(form, false) + std::string(form.tail) + "+";
}

std::string PrivateKeyBeginPattern() { return "BEGIN " + labelAlternation() + "PRIVATE KEY"; }

std::string PrivateKeyBlockPattern() {
  // A body character, or a dash that does not start the dashes of the end line.
  constexpr std::string_view kBody = R"((?:\s*(?:[A-Za-z0-9+/=\\:,._]|-[A-Za-z0-9+/=\\:,._]))*)";
  return "-----" + PrivateKeyBeginPattern() + "(?: BLOCK)?-----" + std::string(kBody) + "(?:\\s*-----END " +
         labelAlternation() + "PRIVATE KEY(?: BLOCK)?-----)?";
}

bool IsCredentialHeaderName(std::string_view lower_name) {
  return std::find(std::begin(kCredentialHeaderNames), std::end(kCredentialHeaderNames), lower_name) !=
         std::end(kCredentialHeaderNames);
}

}  // namespace vorn::capture::redact
