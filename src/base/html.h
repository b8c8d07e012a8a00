#pragma once
// HTML character references in text taken from web pages.
#include <string>
#include <string_view>

namespace vorn::base::html {

// Decodes "&amp;", "&#39;", "&#x27;" and the named references of HTML 4 (the Latin-1 ones and
// &amp; &lt; &gt; &quot; also without the closing ";", as browsers read them). A reference
// that is not known stays as written; a numeric one naming no character gives U+FFFD.
std::string UnescapeString(std::string_view s);

}  // namespace vorn::base::html
