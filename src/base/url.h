#pragma once
// The parts of a web address that the system reads: scheme, host and port.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base::url {

struct URL {
  std::string scheme;  // lower-cased; empty for "//host/..." forms
  std::string host;    // without brackets, userinfo and port; as written
  std::string port;    // digits only; empty when not given
};

// nullopt when the text is not a URL (bad scheme, bad port, a blank or control character in
// the authority). A URL without an authority ("mailto:x", "a/b") has an empty host.
std::optional<URL> Parse(std::string_view raw);

// Each "%XX" decoded to its byte ("+" stays "+"); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace vorn::base::url
