// Masking what a finder marks, also where the text holds it JSON-escaped or percent-encoded.
#include "base/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::base::mask {
namespace {

// Marks every "secret", and every "a😀b".
void findSecrets(std::string_view text, std::vector<Span>& spans) {
  for (std::string_view word : {std::string_view("secret"), std::string_view("a\xF0\x9F\x98\x80"
                                                                             "b")})
    for (size_t at = 0; (at = text.find(word, at)) != std::string_view::npos; at += word.size())
      spans.push_back({at, at + word.size()});
}

TEST(MaskFound, MasksTheBytesEachFoundSpanCameFrom) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a secret here", "a # here"},
      {R"(x se\u0063ret y)", "x # y"},
      {"x %73ecret%20y", "x #%20y"},
      {R"("se\/cret" and "sec\"ret")", R"("se\/cret" and "sec\"ret")"},  // decoded, no secret
      {R"({"e":"se\\u0063r\\u0065t"})", R"({"e":"#"})"},                 // a JSON text in a JSON string
      {R"(a\ud83d\ude00b, a\uD83D\uDE00b)", "#, #"},                     // a surrogate pair is one character
      {"secretsecret secret", "# #"},                                    // neighbours join
      // Broken or unknown escapes are text, and nothing breaks on them.
      {R"(\x \u12 %zz % \ secret\)", R"(\x \u12 %zz % \ #\)"},
      {R"(\ud800 se%63ret)", R"(\ud800 #)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskFound(c.in, "#", findSecrets), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::base::mask
