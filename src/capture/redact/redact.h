#pragma once
// Redaction of captured agent text: each secret becomes "[REDACTED:<kind>:<hash>]", the hash
// being the first four hex characters of the secret's SHA-256, so equal secrets stay equal.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::capture::redact {

std::string Redact(std::string_view text);
// The marker that stands for `secret` as a secret of `kind`.
std::string Marker(std::string_view kind, std::string_view secret);
// Redact without the entropy test: the catalogue's forms and the keyword rules only. For source
// code, whose long identifiers and import paths read as random text.
std::string RedactForms(std::string_view text);
// The redacted text, or nullopt when nothing in text is a secret (saves a copy).
std::optional<std::string> RedactChanged(std::string_view text);
// False when Redact surely leaves text as it is: text holds no keyword of a rule and no run of
// characters long enough to be an entropy candidate. Then it is also false for every part of
// text, and for any text made of parts of it joined by characters that are in no keyword and
// no candidate (quotes, backslashes, control characters, U+FFFD).
bool MayChange(std::string_view text);

}  // namespace vorn::capture::redact
