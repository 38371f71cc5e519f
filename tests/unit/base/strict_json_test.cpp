#include "corvel/strict_json.h"

#include <gtest/gtest.h>

#include "support/hostile_input.h"

namespace corvel::json {
namespace {

using test::nested_arrays;
using test::nested_objects;

std::string object_of(size_t members) {
  std::string out = "{";
  for (size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

TEST(StrictJson, RefusesWhatTheLibraryWouldLetThrough) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ReadFault> fault;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"one value with white space", " {\"a\":[1,2,{\"b\":null}]}\n", std::nullopt},
      {"a scalar", "\"x\"", std::nullopt},
      {"empty", "", ReadFault::NotJson},
      {"two values", "{}{}", ReadFault::NotJson},
      {"text after the value", "[1] x", ReadFault::NotJson},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadFault::NotJson},
      {"NUL after the value", std::string("{}\0", 3), ReadFault::NotJson},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), ReadFault::NotJson},
      {"duplicate key", R"({"a":1,"a":2})", ReadFault::Duplicate},
      {"duplicate nested key", R"({"a":[{"b":1,"c":2,"b":3}]})", ReadFault::Duplicate},
      {"equal keys in sibling objects", R"([{"a":1},{"a":2}])", std::nullopt},
      {"64 levels", nested_arrays(kMaxDepth), std::nullopt},
      {"65 levels", nested_arrays(kMaxDepth + 1), ReadFault::TooDeep},
      {"65 levels of objects", nested_objects(kMaxDepth + 1), ReadFault::TooDeep},
      {"100,000 levels", nested_arrays(100'000), ReadFault::TooDeep},
      {"100,000 levels unclosed", std::string(100'000, '['), ReadFault::TooDeep},
      {"the most keys", object_of(kMaxMembers), std::nullopt},
      {"one key too many", object_of(kMaxMembers + 1), ReadFault::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_strict(c.text);
    if (!c.fault) {
      EXPECT_TRUE(parsed.has_value());
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().fault, *c.fault);
  }
  EXPECT_EQ(parse_strict(R"({"a":{"key":1,"key":2}})").error().key, "key");
}

TEST(StrictJson, DuplicateRuleSeesWhereEachObjectLies) {
  std::vector<std::string> seen;
  const DuplicateRule rule = [&](Place place) {
    std::string text = "/";
    for (const auto& step : place) text += (step ? *step : "[]") + "/";
    seen.push_back(text);
    return place.size() == 1 && !place[0];  // only the elements of the top array
  };
  const auto parsed = parse_strict(R"([{"o":{"x":1,"x":2},"t":[{"y":1,"y":2}]},3])", rule);
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"/[]/", "/[]/o/", "/[]/t/[]/"}));
  EXPECT_EQ(parse_strict(R"([{"a":1,"a":1}])", rule).error().fault, ReadFault::Duplicate);
}

TEST(StrictJson, TypedGettersNameTheFieldAndWhatWasWrong) {
  const Json object = Json::parse(R"({"s":"t","b":true,"n":7,"neg":-1,"f":1.5,"big":4294967296})");
  EXPECT_EQ(string_field(object, "s"), "t");
  EXPECT_EQ(bool_field(object, "b"), true);
  EXPECT_EQ(unsigned_field(object, "n", 7), 7u);
  EXPECT_EQ(find(object, "none"), nullptr);
  EXPECT_EQ(find(Json::array(), "s"), nullptr);
  const std::vector<std::pair<FieldError, std::string>> errors = {
      {string_field(object, "none").error(), "missing field `none`"},
      {string_field(object, "b").error(), "invalid type for `b`, expected a string"},
      {bool_field(object, "s").error(), "invalid type for `s`, expected a boolean"},
      {unsigned_field(object, "neg", 10).error(), "invalid type for `neg`, expected an unsigned integer"},
      {unsigned_field(object, "f", 10).error(), "invalid type for `f`, expected an unsigned integer"},
      {unsigned_field(object, "big", 4294967295u).error(), "invalid value for `big`, out of range"},
  };
  for (const auto& [error, message] : errors) EXPECT_EQ(error.message(), message);
  EXPECT_EQ(string_field(object, "n").error().type_name, "number");
}

}  // namespace
}  // namespace corvel::json
