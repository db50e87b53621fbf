/*
 * Checks JSON writing, parsing and reading into structs against exact texts, down to the wording
 * of the Russian errors. Values are built from literals and written, or parsed from text and
 * looked into; Decode goes one step further and fills a struct through its Read overload. Failures
 * come back as a Result whose error text gives the reason and, for a bad member, the field.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace zm {
namespace {

using json::Object;
using json::Value;

TEST(Json, EscapesLikeTheWireFormat) {
  Value v = Object{{"a", "<b>&\"\\\n\t\x01 é ✓"}, {"ls", "\u2028"}};
  EXPECT_EQ(json::Write(v), R"({"a":"\u003cb\u003e\u0026\"\\\n\t\u0001 é ✓","ls":"\u2028"})");
  // Broken UTF-8 becomes the replacement character.
  EXPECT_EQ(json::Write(Value("a\xff")), R"("a\ufffd")");
}

TEST(Json, BrokenUTF8IsReadAsReplacementCharacters) {
  struct Case {
    std::string text, want;
  };
  // Each maximal invalid subpart becomes one U+FFFD.
  const Case cases[] = {
      {"a\xff", "a\uFFFD"},
      {"\xe2\x82", "\uFFFD"},                 // a cut three-byte sequence
      {"\xe2\x82" "A", "\uFFFDA"},               // cut short by a letter
      {"\xf0\x9f\x98", "\uFFFD"},             // a cut emoji
      {"\xc0\xaf", "\uFFFD\uFFFD"},           // an overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},           // stray continuation bytes
      {"Этикетка ✓ 😀", "Этикетка ✓ 😀"},      // valid text is kept
  };
  for (const auto& c : cases) {
    // The broken bytes go into an array element and a plain member, and a stray \xff into the key,
    // so repair is checked in each of these places.
    std::string text = "{\"k\xff\":[\"" + c.text + "\"],\"ok\":\"" + c.text + "\"}";
    auto v = json::Parse(text);
    // Fatal, because v is dereferenced below; a broken byte must not make the whole text fail.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    const auto& o = v->as_object();
    ASSERT_TRUE(o.contains("k\uFFFD")) << c.text;
    EXPECT_EQ(std::string(o.at("k\uFFFD").as_array().at(0).as_string()), c.want) << c.text;
    EXPECT_EQ(std::string(o.at("ok").as_string()), c.want) << c.text;
  }
  // The literal is split before "b" because a hex escape takes in as many hex digits as follow,
  // and b is one.
  EXPECT_EQ(json::Write(Value("a\xe2\x82" "b")), R"("a\ufffdb")");
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    Value v;
    const char* want;
  };
  // The initialiser's type picks the kind of number stored. The last case is the largest uint64_t,
  // which neither int64_t nor a double can hold exactly.
  const Case cases[] = {{58.0, "58"},          {2.5, "2.5"},     {0.1, "0.1"},   {-1.3, "-1.3"},
                        {1e21, "1e+21"},       {1e-7, "1e-7"},   {123456789.0, "123456789"},
                        {int64_t(-7), "-7"},   {uint64_t(18446744073709551615ULL), "18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.v), c.want);
}

TEST(Json, IndentedKeepsInsertionOrderAndCompactEmpties) {
  // The keys are deliberately not in alphabetical order, so a writer that sorted them would fail
  // here.
  Value v = Object{{"z", 1}, {"a", json::Array{1, 2}}, {"e", Object{}}, {"l", json::Array{}}, {"n", nullptr}};
  EXPECT_EQ(json::Write(v, 2), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"l\": [],\n  \"n\": null\n}");
}

// The optional tells an absent or null list (no value) from an empty one (a value with no
// elements).
struct Rec {
  std::string name;
  int count = 0;
  std::optional<std::vector<std::string>> tags;
};

// Found by json::Decode through argument-dependent lookup on Rec, so it has to live in the same
// namespace as Rec. Errors met by the chained Field calls come out of Finish.
Result<void> Read(const Value& v, Rec& r) {
  return json::ObjectReader(v).Field("name", r.name).Field("count", r.count).Field("tags", r.tags).Finish();
}

TEST(Json, ReaderIgnoresUnknownAndKeepsMissing) {
  Rec r;
  // A non-zero start shows that a missing field is left alone and not reset to 0.
  r.count = 5;
  ASSERT_TRUE(json::Decode(R"({"name":"x","other":[1,2],"tags":null})", r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 5);
  EXPECT_FALSE(r.tags.has_value());
  // The same record is reused: tags goes from no value to an empty list, while the other fields
  // are not mentioned.
  ASSERT_TRUE(json::Decode(R"({"tags":[]})", r));
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_TRUE(r.tags->empty());
}

TEST(Json, ReaderErrorsNameTheField) {
  struct Case {
    const char* text;
    const char* want;
  };
  // 9999999999 is a whole number but above 2147483647, the largest 32-bit int, so it gets the
  // range message and not the type message.
  const Case cases[] = {
      {R"({"count":"7"})", "поле «count»: ожидалось: целое число, получено: строка"},
      {R"({"count":2.5})", "поле «count»: ожидалось: целое число, получено: число"},
      {R"({"count":9999999999})", "поле «count»: число 9999999999 вне допустимого диапазона"},
      {R"({"tags":[1]})", "поле «tags»: элемент 0: ожидалось: строка, получено: число"},
      {R"([1])", "ожидалось: объект, получено: список"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = json::Decode(c.text, r);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().Text(), c.want);
  }
}

// Text that is not JSON is named in Russian, whatever the parser's reason.
TEST(Json, NotJSONSaysWhyInRussian) {
  // Must outlive the cases, which hold only a view of it. With 100000 open brackets the parser has
  // to stop at its depth limit and report that, not the missing end.
  const std::string deep(100000, '[');
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"{\"name\":", "неверный JSON: текст оборвался"},
      {"{\"name\" 1}", "неверный JSON: ошибка в записи"},
      {"{} {}", "неверный JSON: лишний текст после значения"},
      {"\"\\ud800\\u0041\"", "неверный JSON: неверная запись символа \\u"},
      {"\"\\uzz\"", "неверный JSON: неверная запись символа \\u"},
      {"1e9999999999999999999", "неверный JSON: слишком большое число"},
      {deep, "неверный JSON: слишком глубокая вложенность"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    // Only the first 20 bytes are printed, or the deep case would flood the output.
    ASSERT_FALSE(v) << c.text.substr(0, 20);
    EXPECT_EQ(v.error().Text(), c.want) << c.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace zm
