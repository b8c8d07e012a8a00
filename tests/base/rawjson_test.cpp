#include "base/rawjson.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/lines.h"
#include "support/files.h"
#include "support/temp_home.h"

using namespace vorn;
using namespace vorn::base;
using rawjson::Document;
using rawjson::Kind;
using rawjson::Value;

TEST(RawJSON, ValidatesLikeAStrictDecoder) {
  const std::vector<std::string> good = {"{}",
                                         "[]",
                                         " {\"a\" : [1, -2.5e+3, true, false, null, \"x\"]}\n",
                                         "\"\\u00e9\\ud83d\\ude00\\n\"",
                                         "0",
                                         "-0.0E-1",
                                         "{\"a\":{\"b\":{}}}",
                                         "{\"\\u0061\":1,\"a\":2}"};
  const std::vector<std::string> bad = {"",        "{",         "{\"a\"}", "{\"a\":1,}", "[1,]",  "01",
                                        "1.",      "-",         "+1",      "tru",        "nul",   "\"\t\"",
                                        "\"\\x\"", "\"\\u12\"", "{} {}",   "{'a':1}",    "[1 2]", "{\"a\" 1}",
                                        "\"abc",   "1e",        "{1:2}"};
  Document doc;
  for (const auto& s : good) EXPECT_TRUE(doc.Parse(s)) << s;
  for (const auto& s : bad) {
    EXPECT_FALSE(doc.Parse(s)) << s;
    // The reference decoder agrees about each text.
    EXPECT_FALSE(json::Parse(s)) << s;
  }
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(doc.Parse(deep));
  EXPECT_FALSE(doc.Parse("[" + deep + "]"));
}

// Transcripts are outside text: the deepest nesting the reader takes, objects and arrays mixed,
// is read and written on a thread with a stack far smaller than a process's, where a reader that
// recursed per level would overflow it.
TEST(RawJSON, TheDeepestNestingNeedsNoStackOfItsOwn) {
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += i % 2 ? "[" : "{\"k\":";
  for (int i = 9999; i >= 0; i--) deep += i % 2 ? "]" : "}";
  struct Outcome {
    const std::string* text;
    bool parsed = false, compacted = false, same = false;
  } outcome{&deep};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* o = static_cast<Outcome*>(arg);
    Document doc;
    o->parsed = doc.Parse(*o->text).has_value();
    std::string out;
    o->compacted = rawjson::AppendCompact(out, *o->text).has_value();
    o->same = out == *o->text;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &outcome), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(outcome.parsed);
  EXPECT_TRUE(outcome.compacted);
  EXPECT_TRUE(outcome.same);
}

TEST(RawJSON, MembersKeepTheirTextAndTheLastRepeatWins) {
  std::string text = R"({"a": {"x" : 1 }, "b":[ 1,2 ], "a\u0062":"v", "c":"w", "c":"last"})";
  Document doc;
  ASSERT_TRUE(doc.Parse(text));
  Value root = doc.Root();
  ASSERT_TRUE(root.IsObject());
  std::vector<std::string> seen;
  root.ForEachMember([&](Value k, Value v) { seen.push_back(k.String() + "=" + std::string(v.raw())); });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a={\"x\" : 1 }", "b=[ 1,2 ]", "ab=\"v\"", "c=\"w\"", "c=\"last\""}));
  EXPECT_EQ(root.Find("c")->String(), "last");
  EXPECT_EQ(root.Find("ab")->String(), "v");  // an escaped key matches its decoded text
  EXPECT_FALSE(root.Find("x"));
  std::vector<std::string> elems;
  root.Find("b")->ForEachElement([&](Value e) { elems.emplace_back(e.raw()); });
  EXPECT_EQ(elems, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(root.Find("a")->Find("x")->kind(), Kind::Number);
}

TEST(RawJSON, StringsDecodeAsADecoderWouldAndEncodeSafely) {
  struct Case {
    std::string token, decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},  // a lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},    // a lone low surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // a high one followed by no low one
      {"\"bad \xff byte\"", "bad \xEF\xBF\xBD byte"},
  };
  Document doc;
  for (const auto& c : cases) {
    ASSERT_TRUE(doc.Parse(c.token)) << c.token;
    EXPECT_EQ(doc.Root().String(), c.decoded) << c.token;
    EXPECT_TRUE(doc.Root().StringEquals(c.decoded));
  }
  std::string out;
  rawjson::AppendQuoted(out, "<a & b>\n\"q\"\\ \x01 \xE2\x80\xA8 \xff \xC3\xA9");
  EXPECT_EQ(out, R"("\u003ca \u0026 b\u003e\n\"q\"\\ \u0001 \u2028 )"
                 "\xEF\xBF\xBD \xC3\xA9\"");
  // Whatever is quoted decodes back to its sanitized text.
  std::string text = "x<y>\x7f\t\xE2\x80\xA9 end";
  out.clear();
  rawjson::AppendQuoted(out, text);
  ASSERT_TRUE(doc.Parse(out));
  EXPECT_EQ(doc.Root().String(), text);
}

TEST(RawJSON, CompactKeepsEscapesAndMakesStringsSafe) {
  std::string out = "prefix:";
  ASSERT_TRUE(
      rawjson::AppendCompact(out, " { \"k\" : [ 1 , \"a b<\\u00e9>\" , { } ] ,\n \"\xE2\x80\xA8\": null } "));
  EXPECT_EQ(out, "prefix:{\"k\":[1,\"a b\\u003c\\u00e9\\u003e\",{}],\"\\u2028\":null}");
  std::string bad = "keep";
  EXPECT_FALSE(rawjson::AppendCompact(bad, "{\"a\":}"));
  EXPECT_EQ(bad, "keep");
  out.clear();
  ASSERT_TRUE(rawjson::AppendCompact(out, "\"\xC0\xAF\""));  // an overlong form is not UTF-8
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(RawJSON, CompactWritesEachValueOnceWithItsEscapesKept) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"\t[ 1 ,2\r\n, -0.5e+3 ,true,false , null ]\n", "[1,2,-0.5e+3,true,false,null]"},
      {R"({ "a b" : "c  d" , "e":{ "f" :[ ] } })", R"({"a b":"c  d","e":{"f":[]}})"},
      // Escapes stay as the source wrote them, even where a shorter form exists.
      {R"(["\u0041\/\"\\\b\f\n\r\t", "\ud83d\ude00"])", R"(["\u0041\/\"\\\b\f\n\r\t","\ud83d\ude00"])"},
      {R"("\u003c<&>")", R"("\u003c\u003c\u0026\u003e")"},
      {"{\"<k>\":\"\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80\"}",
       "{\"\\u003ck\\u003e\":\"\\u2029\xC3\xA9\xF0\x9F\x98\x80\"}"},
      // Invalid UTF-8, also at the very end of a string, becomes U+FFFD.
      {"[\"a\xff\",\"\xE2\x80\"]", "[\"a\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"  7  ", "7"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    ASSERT_TRUE(rawjson::AppendCompact(out, c.raw)) << c.raw;
    EXPECT_EQ(out, ">" + c.want) << c.raw;
  }
  // It accepts what the validating reader accepts, and fails the same way, appending nothing.
  const std::vector<std::string> texts = {
      "",      "{",         "{\"a\"}",     "{\"a\":1,}", "[1,]",    "01",        "1.",           "-",
      "+1",    "tru",       "nul",         "\"\t\"",     "\"\\x\"", "\"\\u12\"", "{} {}",        "{'a':1}",
      "[1 2]", "{\"a\" 1}", "\"abc",       "1e",         "{1:2}",   "\"\\",      "[\"a\\u00\"]", "falsey",
      "[tru]", "{\"a\":1",  "\"\\u00e9\"", "-0.0E-1",    "[[[]]]"};
  Document doc;
  for (const auto& t : texts) {
    std::string out = "keep";
    auto got = rawjson::AppendCompact(out, t);
    auto want = doc.Parse(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!want) {
      EXPECT_EQ(got.error().message, want.error().message) << t;
      EXPECT_EQ(out, "keep") << t;
    }
  }
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  std::string out;
  EXPECT_TRUE(rawjson::AppendCompact(out, deep));
  EXPECT_EQ(out, deep);
  EXPECT_FALSE(rawjson::AppendCompact(out, "[" + deep + "]"));
}

// Runs of backslashes are read a run at a time: whatever the run's length and wherever it ends
// (within the reader's 16-byte blocks or across them), a string reads, decodes and compacts as
// the reference decoder reads it, and a fault is told where it was before.
TEST(RawJSON, BackslashRunsOfEveryLengthReadAsEscapes) {
  const std::vector<std::string> tails = {"\"", "u0041\"", "n\"", "x\"", "", "\\"};
  Document doc;
  for (size_t lead = 0; lead < 3; lead++) {
    for (size_t run = 0; run <= 40; run++) {
      for (const auto& tail : tails) {
        const std::string text = "\"" + std::string(lead, 'a') + std::string(run, '\\') + tail;
        auto want = json::Parse(text);
        auto got = doc.Parse(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        std::string out;
        auto compacted = rawjson::AppendCompact(out, text);
        ASSERT_EQ(compacted.has_value(), want.has_value()) << text;
        if (want) {
          EXPECT_EQ(doc.Root().String(), want->get<std::string>()) << text;
          EXPECT_EQ(out, text) << text;
        } else {
          EXPECT_EQ(compacted.error().message, got.error().message) << text;
        }
      }
    }
  }
}

TEST(RawJSON, RewriteStringsTouchesValuesNotKeys) {
  auto upper = [](const std::string& s) -> std::optional<std::string> {
    if (s.find("secret") == std::string::npos) return std::nullopt;
    return std::string("<gone>");
  };
  auto r = rawjson::RewriteStrings(R"({"secret":"a secret", "list":["ok", "secret\u0021"], "n":1})", upper);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, R"({"secret":"\u003cgone\u003e", "list":["ok", "\u003cgone\u003e"], "n":1})");
  auto same = rawjson::RewriteStrings(R"({"a":"fine"})", upper);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_FALSE(rawjson::RewriteStrings("{", upper));
}

TEST(Lines, CutAtLineFeedsWithinALimit) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\nx\n", {"", "", "x"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(lines::ForEach(c.data, 8, [&](std::string_view l) { got.emplace_back(l); }));
    EXPECT_EQ(got, c.want) << c.data;
  }
  EXPECT_TRUE(lines::ForEach("12345678\n", 8, [](std::string_view) {}));
  EXPECT_FALSE(lines::ForEach("ok\n123456789\n", 8, [](std::string_view) {}));
  // The "\r" of a CRLF pair is no part of the line's length.
  EXPECT_TRUE(lines::ForEach("12345678\r\n12345678\r", 8, [](std::string_view) {}));
  EXPECT_FALSE(lines::ForEach("123456789\r\n", 8, [](std::string_view) {}));
}

TEST(Lines, FileReaderMatchesTheInMemoryCutAndHoldsOnlyALine) {
  test::TempHome home;
  std::string path = home.Tmp() + "/lines.txt";
  // Lines longer than the first buffer, a CRLF pair split across reads, no final line feed.
  std::string data = std::string(100000, 'a') + "\r\n" + "short\n\n" + std::string(70000, 'b') + "\nlast";
  test::WriteFile(path, data);
  std::vector<std::string> want;
  ASSERT_TRUE(lines::ForEach(data, 200000, [&](std::string_view l) { want.emplace_back(l); }));
  std::string seen;
  auto reader = lines::FileReader::Open(path, 200000, [&](std::string_view chunk) { seen += chunk; });
  ASSERT_TRUE(reader);
  std::vector<std::string> got;
  while (true) {
    auto l = reader->Next();
    ASSERT_TRUE(l) << l.error().message;
    if (!*l) break;
    got.emplace_back(**l);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(seen, data);
  EXPECT_EQ(reader->BytesRead(), data.size());

  auto tight = lines::FileReader::Open(path, 99999);
  ASSERT_TRUE(tight);
  auto first = tight->Next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "line longer than 99999 bytes");

  auto missing = lines::FileReader::Open(home.Tmp() + "/nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + home.Tmp() + "/nope: no such file or directory");
}

// A line of exactly the limit reads the same whether it ends in LF or CR LF, at the end of the
// file too; one byte more fails either way.
TEST(Lines, FileReaderCountsALineWithoutItsCarriageReturn) {
  test::TempHome home;
  constexpr size_t kMax = 100000;
  const std::string full(kMax, 'a');
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {full + "\n" + full, true},
      {full + "\r\n" + full + "\r\n", true},
      {full + "\r\n" + full + "\r", true},
      {full + "a\r\n", false},
      {full + "a\r", false},
      {full + "\r\r\n", false},
  };
  for (const auto& c : cases) {
    std::string path = home.Tmp() + "/crlf.txt";
    test::WriteFile(path, c.data);
    auto reader = lines::FileReader::Open(path, kMax);
    ASSERT_TRUE(reader);
    size_t n = 0;
    Status failed;
    while (true) {
      auto l = reader->Next();
      if (!l) {
        failed = Fail(l.error());
        break;
      }
      if (!*l) break;
      EXPECT_EQ(**l, full);
      n++;
    }
    EXPECT_EQ(static_cast<bool>(failed), c.ok) << c.data.size();
    if (c.ok) {
      EXPECT_EQ(n, 2u);
    }
  }
}

// Only a regular file is read, never blocking on what is not one, and only as far as it reached
// when it was opened.
TEST(Lines, FileReaderReadsRegularFilesUpToTheirSizeAtTheOpen) {
  test::TempHome home;
  const std::string fifo = home.Tmp() + "/pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = home.Tmp() + "/random.jsonl";
  ASSERT_EQ(::symlink("/dev/urandom", link.c_str()), 0);
  for (const std::string& path : {fifo, link, home.Tmp()}) {
    auto r = lines::FileReader::Open(path, 10);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "open " + path + ": not a regular file");
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotRegular));
  }

  const std::string path = home.Tmp() + "/growing.jsonl";
  test::WriteFile(path, "one\ntwo");
  auto reader = lines::FileReader::Open(path, 100);
  ASSERT_TRUE(reader);
  {
    std::FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("three\nfour\n", f);
    std::fclose(f);
  }
  std::vector<std::string> got;
  while (true) {
    auto l = reader->Next();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.emplace_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reader->BytesRead(), 7u);
}

namespace {

// The peak resident memory of this process in kB, from its reset when that is allowed.
long peakKB(bool reset) {
  if (reset) {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
      std::fputs("5", f);
      std::fclose(f);
    }
  }
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

}  // namespace

// After a line over the limit, the reader reads on past it without holding it: the lines around
// it come back, every byte is seen, and memory grows by the buffer, never by the line.
TEST(Lines, FileReaderSkipsALineOverTheLimitInItsBuffer) {
  test::TempHome home;
  const std::string path = home.Tmp() + "/long.txt";
  constexpr size_t kMax = 1000;
  struct Case {
    std::string data;
    std::vector<std::string> want;  // "!" marks a line skipped
  } cases[] = {
      {"a\n" + std::string(kMax + 1, 'x') + "\nb\n", {"a", "!", "b"}},
      {std::string(70000, 'x') + "\r\n" + std::string(kMax, 'y') + "\r\n", {"!", std::string(kMax, 'y')}},
      {"a\n" + std::string(kMax + 2, 'x'), {"a", "!"}},
      {std::string(kMax + 1, 'x') + "\n" + std::string(kMax + 1, 'x') + "\n\nz", {"!", "!", "", "z"}},
  };
  for (const auto& c : cases) {
    test::WriteFile(path, c.data);
    std::string seen;
    auto reader = lines::FileReader::Open(path, kMax, [&](std::string_view chunk) { seen += chunk; });
    ASSERT_TRUE(reader);
    std::vector<std::string> got;
    while (true) {
      auto l = reader->Next();
      if (!l) {
        ASSERT_TRUE(l.error().Is(ErrorKind::kTooLarge)) << l.error().message;
        ASSERT_TRUE(reader->SkipLine());
        got.emplace_back("!");
        continue;
      }
      if (!*l) break;
      got.emplace_back(**l);
    }
    EXPECT_EQ(got, c.want) << c.data.size();
    EXPECT_EQ(seen, c.data);
  }

  // 256 MiB without a line feed between two short lines; sparse, so nothing is written.
  constexpr off_t kHuge = off_t{256} << 20;
  test::WriteFile(path, "first\n");
  ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
  {
    std::FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("\nlast\n", f);
    std::fclose(f);
  }
  const long before = peakKB(true);
  auto reader = lines::FileReader::Open(path, 4 << 20);
  ASSERT_TRUE(reader);
  std::vector<std::string> got;
  while (true) {
    auto l = reader->Next();
    if (!l) {
      ASSERT_TRUE(reader->SkipLine());
      got.emplace_back("!");
      continue;
    }
    if (!*l) break;
    got.emplace_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "!", "last"}));
  EXPECT_LT(peakKB(false) - before, 64 * 1024);
}

TEST(Crypto, StreamedDigestEqualsTheWholeOne) {
  std::string data(300000, 'x');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  crypto::Sha256Stream s;
  for (size_t i = 0; i < data.size(); i += 4099) s.Update(std::string_view(data).substr(i, 4099));
  EXPECT_EQ(s.Hex(), crypto::Sha256Hex(data));
  crypto::Sha256Stream empty;
  EXPECT_EQ(empty.Hex(), crypto::Sha256Hex(""));
}
