/*
 * Pins down the shared helpers for errors, JSON, times, strings, paths, files, HTML, URLs and
 * digests. Many tests are tables of inputs and wanted results run through one loop, with the input
 * printed on failure. The JSON encoder is also compared with a simple reference on random values,
 * and the digests with known vectors. The tests share no fixture: those that touch the disk build
 * their own folder under /tmp and remove it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/html.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/url.h"

using namespace vorn;
using namespace vorn::base;

TEST(Error, WrapChainAndExitCode) {
  // The kind given here has to survive two layers of Wrap, each of which puts its context and ": "
  // in front of the text.
  Error inner = Err("boom", ErrorKind::kBusy);
  Error wrapped = Wrap("upsert repo", Wrap("open sqlite", inner));
  EXPECT_EQ(wrapped.text(), "upsert repo: open sqlite: boom");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kBusy));
  EXPECT_EQ(ExitCode(&wrapped), 1);
  // CodedError adds an exit code but no text, and the code is still found through the outer Wrap.
  Error coded = Wrap("review", CodedError(3, Err("findings")));
  EXPECT_EQ(coded.text(), "review: findings");
  EXPECT_EQ(ExitCode(&coded), 3);
  // Code 0 would report success for a failed run, so an error that carries it exits with 1. A
  // cancelled run is the exception and exits with 0, as does having no error at all.
  Error zero = CodedError(0, Err("x"));
  EXPECT_EQ(ExitCode(&zero), 1);
  Error cancelled = Wrap("run", Cancelled());
  EXPECT_EQ(ExitCode(&cancelled), 0);
  EXPECT_EQ(ExitCode(nullptr), 0);
}

TEST(Json, EncodingEscapes) {
  struct Case {
    json::OJson value;
    // Controls the escaping of <, > and & alone; U+2028 and U+2029 are escaped with either
    // setting.
    bool html;
    std::string want;
  };
  // OJson keeps keys in the order they were added, while Json sorts them; the check on sorted
  // below shows the difference.
  json::OJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "a";
  // Some literals are split after a hex escape because the escape would otherwise swallow the
  // following "b", itself a hex digit. The stray byte 0xFF is expected back as U+FFFD, whose UTF-8
  // form is EF BF BD.
  std::vector<Case> cases = {
      {json::OJson("<a & b>"), true, R"("\u003ca \u0026 b\u003e")"},
      {json::OJson("<a & b>"), false, R"("<a & b>")"},
      {json::OJson("line\u2028sep\u2029"), false, R"("line\u2028sep\u2029")"},
      {json::OJson("bad\xff"
                   "byte"),
       true,
       "\"bad\xEF\xBF\xBD"
       "byte\""},
      {json::OJson("\b\f\n\t\x01"), true, R"("\u0008\u000c\n\t\u0001")"},
      {json::OJson("back\\b"), true, R"("back\\b")"},
      {ordered, true, R"({"zeta":1,"alpha":"a"})"},
  };
  for (const auto& c : cases) {
    auto got = json::Encode(c.value, {.html_safe = c.html});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  json::Json sorted;
  sorted["zeta"] = 1;
  sorted["alpha"] = 2;
  EXPECT_EQ(*json::Encode(sorted), R"({"alpha":2,"zeta":1})");
  // The file form is indented by two spaces and ends with a newline.
  json::OJson file;
  file["user"]["name"] = "a";
  EXPECT_EQ(*json::EncodeFile(file), "{\n  \"user\": {\n    \"name\": \"a\"\n  }\n}\n");
}

// What the encoder must write: nlohmann's dump with invalid UTF-8 replaced, then \b and \f as
// \u escapes, <>& escaped when asked, and U+2028/U+2029 escaped, inside strings only.
std::string referenceEncoding(const json::OJson& v, int indent, bool html) {
  // The replace handler matters: by default dump throws on invalid UTF-8. The false argument
  // leaves characters beyond ASCII as raw bytes, so the loop below can match U+2028 and U+2029 by
  // their bytes.
  const std::string in = v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  // True while inside a string. Text outside strings, such as braces, numbers and indentation, is
  // copied as it is.
  bool quoted = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!quoted || c == '"') {
      // An escaped quote does not get here, because the backslash branch takes both of its
      // characters. So a quote seen here really opens or closes a string.
      quoted = quoted ? false : c == '"';
      out += c;
    } else if (c == '\\') {
      const char n = in[++i];
      out += n == 'b' ? "\\u0008" : n == 'f' ? "\\u000c" : std::string{c, n};
    } else if (html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (in.compare(i, 3, "\u2028") == 0 || in.compare(i, 3, "\u2029") == 0) {
      // The two separators are E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step skips the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(Json, EncodingMatchesTheReferenceOnRandomValues) {
  // A fixed seed makes a run repeatable, so the round number in a failure message leads back to
  // the same value with the same standard library.
  std::mt19937 rng(7);
  // Bytes that stress the escapes: controls, quotes, HTML, DEL, and the pieces of UTF-8
  // sequences (valid, overlong, surrogates, past U+10FFFF, cut short).
  const std::vector<std::string> pieces = {"a",
                                           "patch line ",
                                           "\"",
                                           "\\",
                                           "\\b",
                                           "/",
                                           "<",
                                           ">",
                                           "&",
                                           "\x7f",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\f",
                                           std::string("\0", 1),
                                           "\x01",
                                           "\x1f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xc0\xaf",
                                           "\xe0\x80\xaf",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xf5",
                                           "\xff",
                                           "\xe2\x80",
                                           "\xc3",
                                           "\x80",
                                           "\xf0\x9f\x98"};
  auto text = [&] {
    std::string s;
    // Between 0 and 12 pieces, so empty strings turn up both as values and as object keys.
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n)
      s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  // A std::function rather than a plain lambda, because it has to call itself for the members of
  // arrays and objects.
  std::function<json::OJson(int)> value = [&](int depth) -> json::OJson {
    // Choices 6 and 7 are the containers. Below depth 3 the draw stops at 5, so containers occur
    // at depths 0 to 3 and the recursion ends at depth 4 at the latest.
    switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
      case 0:
        return nullptr;
      case 1:
        return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      case 2:
        // The whole signed range, and in the next case the whole unsigned one, so that numbers
        // above INT64_MAX are covered too.
        return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng);
      case 3:
        return std::uniform_int_distribution<uint64_t>(0, UINT64_MAX)(rng);
      case 4:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
      case 5:
        return text();
      case 6: {
        json::OJson a = json::OJson::array();
        for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json::OJson o = json::OJson::object();
        // Two equal random keys leave one member, so the object may be smaller than the number
        // drawn.
        for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const json::OJson v = value(0);
    // An indent of -1 is the compact form. With both HTML settings each value is encoded four
    // ways, 12,000 comparisons in all.
    for (int indent : {-1, 2})
      for (bool html : {true, false}) {
        auto got = json::Encode(v, {.html_safe = html, .indent = indent});
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(*got, referenceEncoding(v, indent, html)) << "round " << round << " indent " << indent;
      }
  }
}

TEST(Json, LenientDecoding) {
  // Lenient means that null and a missing key both read as an empty string. A value of the wrong
  // type is still an error: 5 is not turned into "5".
  auto j = json::Parse(R"({"s":"x","n":null,"i":3,"b":true,"wrong":5})");
  ASSERT_TRUE(j);
  EXPECT_EQ(*json::GetString(*j, "s"), "x");
  EXPECT_EQ(*json::GetString(*j, "n"), "");
  EXPECT_EQ(*json::GetString(*j, "missing"), "");
  EXPECT_EQ(*json::GetInt(*j, "i"), 3);
  EXPECT_TRUE(*json::GetBool(*j, "b"));
  EXPECT_FALSE(json::GetString(*j, "wrong").has_value());
  EXPECT_FALSE(json::Parse("{not json").has_value());
  // The complete pair C3 A9 is kept, and the lone C3 at the end becomes U+FFFD.
  EXPECT_EQ(json::SanitizeUTF8("ok\xC3\xA9\xC3"), "ok\xC3\xA9\xEF\xBF\xBD");
}

TEST(Json, ParseErrorsNeverQuoteTheInput) {
  // Stands for a credential in a damaged file. Each text below breaks at a different point of the
  // grammar, so that several kinds of parser message are checked.
  const std::string secret = "ghp_S3cr3tT0k3n";
  for (const std::string& text : std::vector<std::string>{
           R"({"github_token":")" + secret,       // cut inside a string
           R"({"github_token":)" + secret + "}",  // a bare word
           "{\"a\":1," + secret + "}",            // an object key that is no string
           "[" + secret + "]",
           "{\"n\":1" + std::string(400, '9') + "e99999" + secret + "}",  // a number and what follows
           "{\"n\":1e99999}",
       }) {
    // The same rule holds for the three entry points, and each of them has to reject each text;
    // otherwise there would be no error to look at.
    for (const auto& err : {json::Parse(text).error(), json::ParseOrdered(text).error(),
                            json::DecodeFirstValue(text).error()}) {
      const std::string& msg = err.text();
      // Looks for the first six characters rather than the whole secret, since quoting a part of
      // it would be a leak as well.
      EXPECT_EQ(msg.find(secret.substr(0, 6)), std::string::npos) << msg;
      EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
      // The number that is too large must not be quoted either, as whatever follows it could come
      // along.
      EXPECT_EQ(msg.find("9999"), std::string::npos) << msg;
      EXPECT_FALSE(msg.empty());
    }
  }
  // The parser's own words stay.
  EXPECT_EQ(json::Parse(R"({"a":"x)").error().text(),
            "parse error at line 1, column 8: syntax error while parsing value - invalid string: missing "
            "closing quote");
  // Columns count from 1. The brace is the eighth character here; the text before it had seven, so
  // its missing quote is noticed at column 8, just past the end.
  EXPECT_EQ(json::Parse(R"({"a":1,}x)").error().text(),
            "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
            "expected string literal");
}

TEST(Time, StoredTimesOutsideTheRangeArePinnedNotNone) {
  // One above the smallest int64_t; this is the value that times too early for the range are
  // pinned to.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    // Three outcomes in two layers. An empty outer optional means the text is not a time; a filled
    // outer one around an empty inner one means the zero time, read as "none"; otherwise the inner
    // value is nanoseconds.
    std::optional<std::optional<int64_t>> want;
  };
  // The cut falls on whole years: the last second of 1677 is pinned low, 1678 is converted
  // exactly, and the first second of 2262 is pinned high. The zero time is recognised by instant,
  // so 01:00 at +01:00 counts, while one second later is a real time. Month 13 is malformed, and
  // so it is refused rather than pinned.
  for (const Case& c : std::vector<Case>{
           {"0001-01-01T00:00:00Z", std::optional<int64_t>()},
           {"0001-01-01T00:00:00.000Z", std::optional<int64_t>()},
           {"0001-01-01T01:00:00+01:00", std::optional<int64_t>()},
           {"0001-01-01T00:00:01Z", kMin},
           {"1000-06-01T00:00:00Z", kMin},
           {"1677-12-31T23:59:59Z", kMin},
           {"1678-01-01T00:00:00Z", timeutil::ParseRFC3339("1678-01-01T00:00:00Z")},
           {"2026-01-01T00:00:00.123Z", 1767225600123000000LL},
           {"2262-01-01T00:00:00Z", kMax},
           {"9999-12-31T23:59:59Z", kMax},
           {"9999-13-01T00:00:00Z", std::nullopt},
           {"0001-01-01", std::nullopt},
           {"soon", std::nullopt},
       }) {
    EXPECT_EQ(timeutil::ParseStoredTime(c.text), c.want) << c.text;
  }
}

TEST(Strings, TrimAndQuote) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  // Unicode spaces are trimmed too: C2 A0 is the no-break space and E3 80 80 the ideographic one.
  EXPECT_EQ(TrimSpace("\xC2\xA0"
                      "x"
                      "\xE3\x80\x80"),
            "x");
  EXPECT_EQ(TrimSpace(""), "");
  struct Q {
    std::string in, want;
  };
  for (const auto& q : std::vector<Q>{{"abc", R"("abc")"},
                                      {"a\"b\\c", R"("a\"b\\c")"},
                                      {"tab\tnl\n", R"("tab\tnl\n")"},
                                      {"\x01", R"("\x01")"},
                                      {"\xff", R"("\xff")"},
                                      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
                                      {"\xE2\x80\xA8", R"("\u2028")"},
                                      {"\xC2\x9B"
                                       "2J",
                                       R"("\u009b2J")"},
                                      {"a\xD8\x9C"
                                       "b\xE2\x81\xA6",
                                       R"("a\u061cb\u2066")"}})
    EXPECT_EQ(Quote(q.in), q.want) << q.in;
  // Split keeps the empty piece between two separators, whereas Fields treats a run of white space
  // as one gap.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a b\t c "), (std::vector<std::string>{"a", "b", "c"}));
  // The é takes bytes 1 and 2, so a limit of 2 bytes would cut it in half. The whole character is
  // dropped instead.
  EXPECT_EQ(TruncateUTF8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(ParseInt("42"), 42);
  // The whole text has to be a number; a valid start is not enough.
  EXPECT_FALSE(ParseInt("4x").has_value());
}

TEST(Paths, CleanJoinRel) {
  struct C {
    std::string in, want;
  };
  // Clean works on the text alone. A ".." at the root has nowhere to go and vanishes, but at the
  // start of a relative path it must stay: "a/../.." first cancels a and then leaves "..".
  for (const auto& c : std::vector<C>{{"", "."},
                                      {"/", "/"},
                                      {"a//b/./c/", "a/b/c"},
                                      {"/../a", "/a"},
                                      {"../../a", "../../a"},
                                      {"a/../..", ".."},
                                      {"/a/b/../../..", "/"}})
    EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  // Join cleans its result, so "/a/b/../c" becomes "/a/c".
  EXPECT_EQ(path::Join({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Dir("/a/b"), "/a");
  EXPECT_EQ(path::Dir("b"), ".");
  // Rel gives the way from the first path to the second, climbing with ".." where the second is
  // not below the first.
  EXPECT_EQ(path::Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(path::Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(path::Ext("x/y.tar.gz"), ".gz");
}

TEST(Files, WriteAtomicAppliesModeEveryTime) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/vorn-files-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string p = dir + "/creds.json";
  { std::ofstream(p) << "old"; }
  // The old file is made readable to others first. Ending up with 0600 shows that the mode applies
  // when a file is replaced, not just when it is created.
  chmod(p.c_str(), 0644);
  ASSERT_TRUE(files::WriteAtomic(p, "new", 0600));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*files::ReadFile(p), "new");
  // ReadFile reports a missing file as an error of kind kNotFound, while ReadFileIfExists succeeds
  // and holds nothing.
  auto missing = files::ReadFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(files::ReadFileIfExists(dir + "/nope")->has_value());
  ASSERT_TRUE(files::MkdirAll(dir + "/x/y/z", 0700));
  EXPECT_TRUE(files::IsDir(dir + "/x/y/z"));
  // A file in the way: the error names the first folder that could not be made.
  ASSERT_TRUE(files::WriteAtomic(dir + "/plain", "x", 0600));
  // The pairs are the folder named in the error and the folder asked for. For /plain/a/b/home the
  // first one that cannot be made is /plain/a, since /plain is a file.
  for (const auto& [want, made] : std::vector<std::pair<std::string, std::string>>{
           {"/plain", "/plain"}, {"/plain/home", "/plain/home"}, {"/plain/a", "/plain/a/b/home"}}) {
    auto in_the_way = files::MkdirAll(dir + made);
    ASSERT_FALSE(in_the_way) << made;
    EXPECT_EQ(in_the_way.error().message, "mkdir " + dir + want + ": not a directory");
  }
  auto bad = files::WriteAtomic(dir + "/missing-dir/f", "x", 0600);
  ASSERT_FALSE(bad);
  // The error names the file, not the temp file beside it.
  EXPECT_EQ(bad.error().message, "open " + dir + "/missing-dir/f: no such file or directory");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, UserFilesAreFollowedThroughLinksAndKeptInsideTheirRoot) {
  char tmpl[] = "/tmp/vorn-files-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string repo = dir + "/repo";
  ASSERT_TRUE(files::MkdirAll(repo + "/x/y"));
  ASSERT_TRUE(files::MkdirAll(dir + "/elsewhere"));
  ASSERT_TRUE(files::WriteAtomic(repo + "/a", "a", 0640));
  ASSERT_TRUE(files::WriteAtomic(dir + "/outside", "secret", 0600));
  ASSERT_EQ(symlink("a", (repo + "/to-a").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (repo + "/to-outside").c_str()), 0);
  // Neither sub nor the file in it exists, yet the link must still resolve, because a later step
  // writes through it.
  ASSERT_EQ(symlink("sub/missing", (repo + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", (repo + "/linked-dir").c_str()), 0);
  ASSERT_EQ(symlink("x/y", (repo + "/inner").c_str()), 0);
  // Relative to the folder the link really is in (repo/x/y), not to the path spelt (repo/inner).
  ASSERT_EQ(symlink("../z", (repo + "/x/y/up").c_str()), 0);

  struct Case {
    std::string path;
    std::string real;  // empty: refused as outside the repository
    // Compared with whether the result carries a mode: a path that resolves to a file not yet
    // there has none.
    bool exists;
  };
  // In the last row inner leads to x/y, and the link up found there says "../z", which gives x/z.
  // Working from the spelt path would give repo/z. The linked-dir row shows that a folder on the
  // way out of the root is refused as well, even when the file does not exist.
  const std::vector<Case> cases = {
      {repo + "/a", repo + "/a", true},
      {repo + "/new", repo + "/new", false},
      {repo + "/to-a", repo + "/a", true},
      {repo + "/to-outside", "", false},
      {repo + "/dangling", repo + "/sub/missing", false},
      {repo + "/linked-dir/settings.json", "", false},
      {repo + "/inner/up", repo + "/x/z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = files::ResolveUserFile(c.path, repo);
    if (c.real.empty()) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(ErrorKind::kOutside));
      // The error names the path as the caller spelt it and does not reveal where the link leads.
      EXPECT_EQ(f.error().message, "refusing to follow " + c.path + ": it leads outside " + repo);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->real, c.real);
    EXPECT_EQ(f->mode.has_value(), c.exists);
  }
  // Without a root a link goes where it leads.
  EXPECT_EQ(files::ResolveUserFile(repo + "/to-outside")->real, dir + "/outside");

  // Writes go through the link, in the target's mode.
  auto link = files::ResolveUserFile(repo + "/to-a", repo);
  ASSERT_TRUE(link);
  // The mode 0644 is for a file that has to be created. The target exists with 0640, and that is
  // what the check below expects to find.
  ASSERT_TRUE(files::WriteUserFile(*link, "b", 0644));
  struct stat st;
  // lstat looks at the link itself, so this shows that the write did not replace it with a regular
  // file; the stat after it follows the link to the target.
  ASSERT_EQ(lstat((repo + "/to-a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((repo + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*files::ReadFile(repo + "/a"), "b");
  auto dangling = files::ResolveUserFile(repo + "/dangling", repo);
  // WriteUserFile is given a ready folder: sub is missing, so it has to be made before the write.
  ASSERT_TRUE(files::MkdirAll(path::Dir(dangling->real)));
  ASSERT_TRUE(files::WriteUserFile(*dangling, "new", 0644));
  EXPECT_EQ(*files::ReadFile(repo + "/dangling"), "new");

  // A file whose mode grants write to nobody is left alone, under root too.
  chmod((repo + "/a").c_str(), 0444);
  // Resolved again after the chmod, so that the result carries the new mode 0444.
  auto ro = files::ResolveUserFile(repo + "/to-a", repo);
  auto refused = files::WriteUserFile(*ro, "c", 0644);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kReadOnly));
  EXPECT_EQ(refused.error().message, "refusing to overwrite " + repo + "/to-a: no write permission");
  // A refused write must leave the earlier content in place.
  EXPECT_EQ(*files::ReadFile(repo + "/a"), "b");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, ReadsWithinARootTakeOnlyRegularFilesInsideIt) {
  char tmpl[] = "/tmp/vorn-files-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string repo = dir + "/repo";
  ASSERT_TRUE(files::MkdirAll(repo + "/sub"));
  ASSERT_TRUE(files::WriteAtomic(repo + "/sub/a.txt", "0123456789", 0644));
  ASSERT_TRUE(files::WriteAtomic(dir + "/outside", "secret", 0644));
  ASSERT_EQ(symlink("sub/a.txt", (repo + "/inner-link").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (repo + "/outer-link").c_str()), 0);
  // This link lets "up/outside" leave the root without any ".." in the path asked for, so a check
  // on the text alone would miss it.
  ASSERT_EQ(symlink("..", (repo + "/up").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer. There is none here, so the read has to
  // refuse it without hanging.
  ASSERT_EQ(mkfifo((repo + "/pipe").c_str(), 0644), 0);
  // The root itself reached through a link still counts as inside.
  ASSERT_EQ(symlink("repo", (dir + "/repo-link").c_str()), 0);

  struct Case {
    std::string root, rel, want;
    // kNone means that the read should succeed, and then want holds the expected text.
    ErrorKind kind = ErrorKind::kNone;
  };
  for (const Case& c : std::vector<Case>{
           {repo, "sub/a.txt", "0123"},
           {repo, "inner-link", "0123"},
           {dir + "/repo-link", "sub/a.txt", "0123"},
           {repo, "outer-link", "", ErrorKind::kOutside},
           {repo, "../outside", "", ErrorKind::kOutside},
           {repo, "up/outside", "", ErrorKind::kOutside},
           {repo, "sub", "", ErrorKind::kNotRegular},
           {repo, "pipe", "", ErrorKind::kNotRegular},
           {repo, "missing", "", ErrorKind::kNotFound},
       }) {
    SCOPED_TRACE(c.rel);
    // The limit of 4 bytes cuts the ten-byte file to "0123"; a longer file is shortened, not
    // refused.
    auto r = files::ReadFileWithin(c.root, c.rel, 4);
    if (c.kind == ErrorKind::kNone) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(c.kind)) << r.error().message;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, ReadFdReadsAPipeUpToTheLimitAndLeavesItOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Ten bytes fit into the pipe's buffer, so the write finishes although nobody is reading yet.
  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  // Without this close the second read, which asks for more than is left, would wait for further
  // data instead of seeing the end.
  close(fds[1]);
  auto head = files::ReadFd(fds[0], "/dev/stdin", 4);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(*head, "0123");
  // What the first call did not return must still be in the pipe. Had it read ahead past its
  // limit, "456789" would be short or lost.
  auto rest = files::ReadFd(fds[0], "/dev/stdin", 100);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "456789");
  close(fds[0]);
  // The number no longer refers to an open file, which gives the system's error. The name in the
  // message is the label passed in.
  auto closed = files::ReadFd(fds[0], "/dev/stdin", 100);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "read /dev/stdin: bad file descriptor");
}

// What someone else keeps is read only when it is a regular file; a path that leads through a
// file names nothing, as a missing one.
TEST(Files, RegularReadsTellMissingFromRefused) {
  char tmpl[] = "/tmp/vorn-files-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(files::WriteAtomic(dir + "/a.txt", "text", 0644));
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    ErrorKind kind = ErrorKind::kNone;
  };
  // a.txt/config asks for something below a file. The system reports that differently from a
  // missing name, but here both count as "not there".
  for (const Case& c : std::vector<Case>{
           {dir + "/a.txt"},
           {dir + "/missing", ErrorKind::kNotFound},
           {dir + "/a.txt/config", ErrorKind::kNotFound},
           {dir + "/pipe", ErrorKind::kNotRegular},
           {dir, ErrorKind::kNotRegular},
       }) {
    SCOPED_TRACE(c.path);
    auto r = files::ReadRegularIfExists(c.path);
    // kNotFound in the table does not mean a returned error: the call succeeds with an empty
    // optional. Errors are left for things that exist but are not regular files.
    if (c.kind == ErrorKind::kNotFound) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->has_value());
    } else if (c.kind == ErrorKind::kNone) {
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(**r, "text");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(c.kind)) << r.error().message;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(HTML, CharacterReferences) {
  struct Case {
    std::string in, want;
  };
  // Older names such as copy and amp work without the semicolon, so "&ampx" gives "&x", but mdash
  // needs it. Numbers 0 and above 10FFFF become U+FFFD, and 128 becomes the euro sign, as HTML
  // maps that range by Windows-1252. Whatever is not a reference stays as written.
  for (const Case& c : std::vector<Case>{
           {"a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#x27;", "a & b <c> \"d\" 'e'"},
           {"caf&eacute; &mdash; &hellip; &euro;", "caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xe2\x82\xac"},
           {"&copy 2024 &ampx", "\xc2\xa9 2024 &x"},  // Latin-1 names without ";"
           {"&mdash no semicolon, &unknown; &;", "&mdash no semicolon, &unknown; &;"},
           {"&#0; &#x110000; &#128; &#65", "\xef\xbf\xbd \xef\xbf\xbd \xe2\x82\xac A"},
           {"&# &#x; plain", "&# &#x; plain"},
       }) {
    EXPECT_EQ(html::UnescapeString(c.in), c.want) << c.in;
  }
}

TEST(URL, SchemeHostPort) {
  // The scheme is put in lower case while the host keeps its spelling, and user info and the
  // brackets of an IPv6 address are left out. "example.com/x" parses, but as a bare path with an
  // empty host, so success alone does not mean that there is a host.
  struct Case {
    std::string raw;
    bool ok;
    std::string scheme, host, port;
  } cases[] = {
      {"https://Example.com/x?y#z", true, "https", "Example.com", ""},
      {"HTTP://u:p@host:8080", true, "http", "host", "8080"},
      {"http://[::1]:3000/x", true, "http", "::1", "3000"},
      {"//cdn.example/x", true, "", "cdn.example", ""},
      {"mailto:a@b", true, "mailto", "", ""},
      {"example.com/x", true, "", "", ""},
      {"https://host:port/", false, "", "", ""},
      {"https://exa mple.com", false, "", "", ""},
      {"https://[::1/", false, "", "", ""},
      {"://x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = base::url::Parse(c.raw);
    // An ASSERT, so that the fields are read below just when the result agrees with the table;
    // rows that should fail stop at the continue.
    ASSERT_EQ(u.has_value(), c.ok) << c.raw;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
  }
}

TEST(URL, PathUnescape) {
  struct Case {
    const char* in;
    // Empty where an escape is cut short or is not hex. A plus sign stays a plus, since it stands
    // for a space in form data and not in a path, and %2F does become a slash.
    std::optional<std::string> want;
  } cases[] = {
      {"/home/a%20b/c%3Fd%23e", "/home/a b/c?d#e"},
      {"/x+y%2Fz%c3%A9", "/x+y/z\xc3\xa9"},
      {"/plain", "/plain"},
      {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::url::PathUnescape(c.in), c.want) << c.in;
}

TEST(Time, RFC3339RoundTrip) {
  EXPECT_EQ(timeutil::FormatRFC3339(0), "1970-01-01T00:00:00Z");
  // The fraction is written without trailing zeros: 123,000,000 nanoseconds become .123.
  EXPECT_EQ(timeutil::FormatRFC3339Nano(1767225600123000000LL), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(timeutil::ParseRFC3339("2026-01-01T00:00:00.123Z"), 1767225600123000000LL);
  // The offset is applied, so 01:00 at +01:00 is midnight UTC.
  EXPECT_EQ(timeutil::ParseRFC3339("2026-01-01T01:00:00+01:00"), 1767225600000000000LL);
  // The zero time lies outside the nanosecond range; its value wraps the way Go's does.
  EXPECT_EQ(timeutil::ParseRFC3339(timeutil::kZeroTimeRFC3339),
            static_cast<int64_t>(static_cast<uint64_t>(-62135596800LL) * 1000000000ULL));
  // A date without a time of day is not accepted.
  EXPECT_FALSE(timeutil::ParseRFC3339("2026-01-01").has_value());
}

TEST(Crypto, DigestsAndIds) {
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Hex(crypto::HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The bits of FB FF split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet.
  // The raw form has no padding, while the standard one pads "ab" with "=".
  EXPECT_EQ(crypto::Base64RawURL("\xfb\xff"), "-_8");
  EXPECT_EQ(crypto::Base64Std("ab"), "YWI=");
  EXPECT_EQ(*crypto::DecodeBase64RawURL("-_8"), "\xfb\xff");
  auto u = crypto::UUIDv4();
  ASSERT_TRUE(u);
  // 32 hex digits and 4 hyphens. Position 14 holds the version, and position 19 the variant, whose
  // top bits 10 allow the digits 8, 9, a and b.
  EXPECT_EQ(u->size(), 36u);
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
  // With no input the hash is its starting value, the FNV offset basis.
  EXPECT_EQ(crypto::Fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(crypto::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(Crypto, Sha256Vectors) {
  const std::string million(1000000, 'a');
  // 56 bytes long: with the padding byte and the 8-byte length it no longer fits into one 64-byte
  // block, so the padding spills into a second.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    // A view, so million and two_blocks must outlive the table; the pieces below are cut from it
    // without copying the text.
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Sha256Hex(c.in), c.want) << c.in.size();
    // Pieces that straddle the 64-byte block in every way, an empty one among them.
    for (size_t piece : {1, 7, 63, 64, 65, 4097}) {
      crypto::Sha256Stream stream;
      // An empty update must change nothing. For the empty input the loop below does not run, so
      // this is the sole call there.
      stream.Update({});
      for (size_t at = 0; at < c.in.size(); at += piece) stream.Update(c.in.substr(at, piece));
      EXPECT_EQ(stream.Hex(), c.want) << c.in.size() << " in pieces of " << piece;
    }
  }
}

TEST(Crypto, HmacSha256Vectors) {
  struct Case {
    std::string key, data;
    const char* want;  // a prefix where the vector is truncated
  };
  // 131 bytes is more than the 64-byte block, so HMAC hashes this key before using it.
  const std::string aa131(131, '\xaa');
  // The key holds the bytes 1 to 25, built in a loop instead of being spelt out.
  std::string key25;
  for (char c = 1; c <= 25; c++) key25 += c;
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // A key of exactly one block is used as it is; one byte more and it is hashed first.
      {std::string(64, 'k'), "block", "1b7ee2f78bbad5f9d29e0b4e5f639ae046d13e1763f1ebc7a439089c128f294a"},
      {std::string(65, 'k'), "block", "205da1093ea96b1859b451191f3a71c6c93ec675f0872d8018cedab033bc8986"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    std::string got = crypto::Hex(crypto::HmacSha256(c.key, c.data));
    // Checked on its own because the comparison below looks at no more digits than the vector has,
    // and so would not notice output that is too long.
    EXPECT_EQ(got.size(), 64u);
    // For the truncated vector this compares the first 32 digits, for the others all 64.
    EXPECT_EQ(got.substr(0, std::strlen(c.want)), c.want) << c.data;
  }
}

TEST(Crypto, RandomBytes) {
  // Asking for nothing succeeds with an empty string instead of failing.
  EXPECT_EQ(crypto::RandomBytes(0).value(), "");
  // More than one read of the kernel's pool may hand over.
  auto a = crypto::RandomBytes(100000);
  auto b = crypto::RandomBytes(100000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 100000u);
  // Two equal draws of 100,000 bytes are so unlikely that equality would mean the bytes are not
  // random.
  EXPECT_NE(*a, *b);
  // Finds a byte that differs from the first one, which rules out a buffer filled with a single
  // value.
  EXPECT_NE(a->find_first_not_of((*a)[0]), std::string::npos);
}
