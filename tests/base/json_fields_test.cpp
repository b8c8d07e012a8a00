/*
 * Checks field tables that map struct members to JSON keys, in both directions. The tables for the
 * nested types are handed to the one for Doc, whose Write builds an ordered JSON value that is
 * compared as encoded text and whose Read turns parsed JSON back into a struct or an error.
 * Comparing text also checks key order and which keys are left out. The last test needs no table:
 * it drives the string writer directly with awkward bytes at shifting positions.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vorn::base::json;

namespace {

struct Item {
  std::string Name;
  int64_t Count = 0;
};

struct Head {
  std::string Kind;
};

struct Doc {
  std::string ID;
  std::string Note;
  std::optional<std::string> Label;
  std::optional<int64_t> Limit;
  double Score = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::vector<Item> Items;
  std::vector<Item> Later;
  Item Main;
  std::optional<Item> Extra;
  std::map<std::string, std::string> Meta;
  Head Top;
};

// Must stand before kDoc, which takes it as the table for its nested Item members.
constexpr auto kItem =
    Declare<Item>("pkg.Item", Always("name", &Item::Name), OmitEmpty("count", &Item::Count));
constexpr auto kHead = Declare<Head>("pkg.Head", Always("kind", &Head::Kind));
// The order here is the order of keys in the output and also decides which error is reported
// first. Embed puts the members of Top beside the others, so "kind" appears at the outer level and
// not inside an object of its own.
constexpr auto kDoc = Declare<Doc>(
    "pkg.Doc", Always("id", &Doc::ID), OmitEmpty("note", &Doc::Note), OmitEmpty("label", &Doc::Label),
    NullEmpty("limit", &Doc::Limit), OmitEmpty("score", &Doc::Score), Always("flag", &Doc::Flag),
    Always("tags", &Doc::Tags), OmitEmpty("items", &Doc::Items, kItem),
    NullEmpty("later", &Doc::Later, kItem), Always("main", &Doc::Main, kItem),
    OmitEmpty("extra", &Doc::Extra, kItem), OmitEmpty("meta", &Doc::Meta), Embed(&Doc::Top, kHead));

std::string Text(const OJson& o) { return *Encode(o); }

TEST(JSONFields, EmptyValuesAreWrittenLeftOutOrNullAsDeclared) {
  // A default Doc shows the three treatments: "tags" stays as [], "limit" and "later" become null,
  // and "note", "score" and "items" vanish. "main" is still written, but its zero count is left
  // out by its own table.
  EXPECT_EQ(Text(kDoc.Write(Doc{})),
            R"({"id":"","limit":null,"flag":false,"tags":[],"later":null,"main":{"name":""},"kind":""})");

  Doc d;
  d.ID = "a";
  d.Note = "n";
  d.Label = "";  // present, so written although empty
  // For an optional, empty means absent, so a held 0 is written as 0 and not as null.
  d.Limit = 0;
  d.Score = 0.5;
  d.Flag = true;
  d.Tags = {"x"};
  d.Items = {{"i", 2}};
  d.Later = {{"j", 0}};
  d.Extra = Item{};
  // std::map iterates in key order, so "b" comes out before "z" although it is given second.
  d.Meta = {{"z", "1"}, {"b", "2"}};
  d.Top.Kind = "k";
  EXPECT_EQ(Text(kDoc.Write(d)),
            R"({"id":"a","note":"n","label":"","limit":0,"score":0.5,"flag":true,"tags":["x"],)"
            R"("items":[{"name":"i","count":2}],"later":[{"name":"j"}],"main":{"name":""},)"
            R"("extra":{"name":""},"meta":{"b":"2","z":"1"},"kind":"k"})");
}

TEST(JSONFields, ReadingTakesBackWhatWasWrittenAndIgnoresTheRest) {
  Doc d;
  d.ID = "a";
  d.Label = "l";
  d.Limit = 7;
  d.Score = 1.25;
  d.Tags = {"x", "y"};
  d.Items = {{"i", 2}, {"j", 0}};
  d.Main = {"m", 1};
  d.Extra = Item{"e", 3};
  d.Meta = {{"b", "2"}};
  d.Top.Kind = "k";
  OJson written = kDoc.Write(d);
  // Read must skip a key that no table declares, so the text compared below lacks it.
  written["unknown"] = 1;
  auto back = kDoc.Read(*Parse(Text(written)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(Text(kDoc.Write(*back)), Text(kDoc.Write(d)));

  // Null and missing members read as the zero value.
  auto zero = kDoc.Read(*Parse(R"({"id":null,"main":null,"later":null,"extra":null})"));
  ASSERT_TRUE(zero) << zero.error().message;
  EXPECT_EQ(Text(kDoc.Write(*zero)), Text(kDoc.Write(Doc{})));
  EXPECT_TRUE(kDoc.Read(Json(nullptr)));
}

TEST(JSONFields, TheFirstWrongTypeIsTheError) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A wrong scalar is reported under its innermost key, "count" and not "items.count", while a
  // wrong object is reported by its type name. With {"flag":1,"id":2} the error names id, because
  // fields are checked in declared order and not in the order of the text; likewise "meta" fails
  // before the embedded "kind".
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into Go value of type pkg.Doc"},
      {R"({"id":1})", "json: cannot unmarshal number into field id of type string"},
      {R"({"items":[{"name":"i","count":"2"}]})",
       "json: cannot unmarshal string into field count of type int64"},
      {R"({"items":[3]})", "json: cannot unmarshal number into Go value of type pkg.Item"},
      {R"({"extra":"x"})", "json: cannot unmarshal string into Go value of type pkg.Item"},
      {R"({"flag":1,"id":2})", "json: cannot unmarshal number into field id of type string"},
      {R"({"kind":[],"meta":{"a":1}})", "json: cannot unmarshal number into field a of type string"},
      {R"({"kind":[]})", "json: cannot unmarshal array into field kind of type string"},
  };
  for (const auto& c : cases) {
    auto r = kDoc.Read(*Parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

// The writer copies runs of plain bytes 16 at a time: each byte that needs an escape or care, at
// every place in a string of every length around that block, is written as it must be.
TEST(JSONFields, WrittenStringsEscapeEveryByteWhereverItStands) {
  struct Special {
    std::string raw, html, plain;  // the byte or sequence, and as each mode writes it
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\t", "\\t", "\\t"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // invalid UTF-8, replaced
  };
  for (const bool html : {true, false}) {
    for (const auto& special : specials) {
      for (size_t len = 0; len <= 40; len++) {
        // The bound includes len, so the special bytes also land right before the closing quote.
        for (size_t at = 0; at <= len; at++) {
          std::string text(len, 'a');
          text.insert(at, special.raw);
          std::string written;
          TextWriter w(written, {.html_safe = html});
          w.String(text);
          const std::string want = "\"" + std::string(at, 'a') + (html ? special.html : special.plain) +
                                   std::string(len - at, 'a') + "\"";
          EXPECT_EQ(written, want) << len << " " << at;
        }
      }
    }
  }
}
}  // namespace
