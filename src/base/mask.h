#pragma once
// Masking what a finder marks in a text, also where a peer has escaped it: a reply may quote a
// request as JSON with "\/" and "\u002b", or form-encoded, and a secret in it must go whole.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base::mask {

// [begin, end) of the text a finder was given.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};
using Finder = std::function<void(std::string_view text, std::vector<Span>& spans)>;

// The text with every span that find marks replaced by `with`. find sees the text itself and
// copies of it with JSON escapes (\" \\ \/ \b \f \n \r \t \uXXXX) and percent escapes decoded,
// once and then again (an escaped JSON text inside a JSON string), up to three times; a span
// found in a copy masks the bytes it was decoded from. Overlapping spans are masked as one.
std::string MaskFound(std::string_view text, std::string_view with, const Finder& find);

}  // namespace vorn::base::mask
