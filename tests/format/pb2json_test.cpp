/*
 * Tests pb2json, which maps protobuf messages to and from JSON objects through reflection, keyed
 * by field name. Json2Message reads fields in declaration order and converts each JSON value by
 * field kind. Values of the wrong JSON kind are mostly skipped, and values that do not fit are
 * refused. The first refusal returns false and stops the whole conversion, nested messages
 * included. Message2Json writes into an existing object and keeps the keys it does not own. The
 * enum flag switches to names only for the top-level message. Fixtures come from generated test
 * types and from a proto2 type built at run time.
 */
#include "format/pb2json.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "format/pb2json_test.pb.h"

namespace {

using Json = pb2json::Json;
using pbjsontest::AllTypes;
using pbjsontest::Inner;
using pbjsontest::Node;
using pbjsontest::Ordered;

// Two starting points with different non-default values everywhere, so that
// "left unchanged" cannot be mistaken for "set to the expected value".
AllTypes BaseA() {
  AllTypes m;
  m.set_dblvalue(2.5);
  m.set_fltvalue(0.5f);
  m.set_i64value(-7);
  m.set_sf64value(-8);
  m.set_si64value(-9);
  m.set_u64value(7);
  m.set_f64value(8);
  m.set_i32value(-3);
  m.set_sf32value(-4);
  m.set_si32value(-5);
  m.set_u32value(3);
  m.set_f32value(4);
  m.set_flag(true);
  m.set_text("keep");
  m.set_raw("keepraw");
  m.set_color(pbjsontest::colorBlue);
  return m;
}

// Differs from BaseA in every field, so each singular case runs from two bases. Its colorBack
// writes as −3, where BaseA's colorBlue writes as 5.
AllTypes BaseB() {
  AllTypes m;
  m.set_dblvalue(-1.25);
  m.set_fltvalue(4.0f);
  m.set_i64value(70);
  m.set_sf64value(80);
  m.set_si64value(90);
  m.set_u64value(77);
  m.set_f64value(88);
  m.set_i32value(33);
  m.set_sf32value(44);
  m.set_si32value(55);
  m.set_u32value(66);
  m.set_f32value(99);
  m.set_flag(false);
  m.set_text("other");
  m.set_raw("rawB");
  m.set_color(pbjsontest::colorBack);
  return m;
}

// Writes into a fresh, null Json, so the result holds only the keys Message2Json produced. Enums
// are written as numbers unless enum2str is set.
Json Written(const google::protobuf::Message& m, bool enum2str = false) {
  Json j;
  pb2json::Message2Json(m, j, enum2str);
  return j;
}

// Sentinels compared by pointer, not by text, in the loop below, so cases must name these
// constants rather than spell out the words.
constexpr const char* kUnchanged = "unchanged";
constexpr const char* kRefused = "refused";

struct SingularCase {
  const char* field;
  const char* input;     // JSON text of the value given for the field
  const char* expected;  // JSON text of the field's value afterwards, or kUnchanged / kRefused
};

TEST(Pb2JsonRead, ConvertsSingularValuesByFieldKindAndRefusesWhatDoesNotFit) {
  // Integer fields take JSON integers, integral doubles and strings. A string counts from optional
  // leading whitespace and sign up to the first non-digit, so " \t+12abc" gives 12, while "abc",
  // "" and "-" give 0. A value outside the field's range is refused rather than wrapped:
  // 4294967297 would be 1 in 32 bits, but i32Value refuses it, and u32Value refuses -1. Fractions
  // such as 3.5 are refused. Booleans, arrays, objects and null leave an integer field unchanged
  // and still return true.
  const std::vector<SingularCase> cases = {
      // signed 32
      {"i32Value", "42", "42"},
      {"i32Value", "\"-17\"", "-17"},
      {"i32Value", "\" \\t+12abc\"", "12"},
      {"i32Value", "\"abc\"", "0"},
      {"i32Value", "\"\"", "0"},
      {"i32Value", "\"-\"", "0"},
      {"i32Value", "12.0", "12"},
      {"i32Value", "1e3", "1000"},
      {"i32Value", "-0.0", "0"},
      {"i32Value", "2147483647", "2147483647"},
      {"i32Value", "-2147483648", "-2147483648"},
      {"i32Value", "\"-2147483648\"", "-2147483648"},
      {"i32Value", "true", kUnchanged},
      {"i32Value", "[1]", kUnchanged},
      {"i32Value", "{}", kUnchanged},
      {"i32Value", "null", kUnchanged},
      {"i32Value", "12.9", kRefused},
      {"i32Value", "3.5", kRefused},
      {"i32Value", "2147483648", kRefused},
      {"i32Value", "-2147483649", kRefused},
      {"i32Value", "4294967297", kRefused},
      {"i32Value", "1e10", kRefused},
      {"i32Value", "\"2147483648\"", kRefused},
      {"i32Value", "\"4294967297\"", kRefused},
      {"i32Value", "\"99999999999999999999999\"", kRefused},
      {"sf32Value", "\"-2147483648x\"", "-2147483648"},
      {"sf32Value", "4294967297", kRefused},
      {"si32Value", "-2147483648", "-2147483648"},
      {"si32Value", "-2147483649", kRefused},
      {"si32Value", "0.5", kRefused},
      // unsigned 32
      {"u32Value", "4294967295", "4294967295"},
      {"u32Value", "\"4294967295\"", "4294967295"},
      {"u32Value", "\"  42\"", "42"},
      {"u32Value", "\"-0\"", "0"},
      {"u32Value", "4294967296", kRefused},
      {"u32Value", "4294967297", kRefused},
      {"u32Value", "-1", kRefused},
      {"u32Value", "\"-1\"", kRefused},
      {"u32Value", "\"4294967297\"", kRefused},
      {"u32Value", "3.5", kRefused},
      {"f32Value", "4294967295", "4294967295"},
      {"f32Value", "-1", kRefused},
      {"f32Value", "\"4294967296\"", kRefused},
      // signed 64
      {"i64Value", "9223372036854775807", "9223372036854775807"},
      {"i64Value", "-9223372036854775808", "-9223372036854775808"},
      {"i64Value", "\"9223372036854775807\"", "9223372036854775807"},
      {"i64Value", "\"-9223372036854775808\"", "-9223372036854775808"},
      {"i64Value", "9.2e18", "9200000000000000000"},
      {"i64Value", "-9.223372036854775808e18", "-9223372036854775808"},
      {"i64Value", "9223372036854775808", kRefused},
      {"i64Value", "\"9223372036854775808\"", kRefused},
      {"i64Value", "\"-9223372036854775809\"", kRefused},
      {"i64Value", "9.3e18", kRefused},
      {"i64Value", "1.5", kRefused},
      {"sf64Value", "-9223372036854775808", "-9223372036854775808"},
      {"sf64Value", "18446744073709551615", kRefused},
      {"si64Value", "\"-42\"", "-42"},
      {"si64Value", "-1e19", kRefused},
      // unsigned 64
      {"u64Value", "18446744073709551615", "18446744073709551615"},
      {"u64Value", "\"18446744073709551615\"", "18446744073709551615"},
      {"u64Value", "18446744073709551616", kRefused},
      {"u64Value", "\"18446744073709551616\"", kRefused},
      {"u64Value", "-1", kRefused},
      {"u64Value", "\"-1\"", kRefused},
      {"u64Value", "0.5", kRefused},
      {"f64Value", "\"123\"", "123"},
      {"f64Value", "-9223372036854775808", kRefused},
      // double and float
      {"dblValue", "1.5", "1.5"},
      {"dblValue", "3", "3.0"},
      {"dblValue", "-18446744073709551615", "-18446744073709551615.0"},
      {"dblValue", "\"1.5\"", kUnchanged},
      {"dblValue", "true", kUnchanged},
      {"fltValue", "0.1", "0.10000000149011612"},
      {"fltValue", "7", "7.0"},
      {"fltValue", "3.4028235e38", "3.4028234663852886e38"},
      {"fltValue", "\"1\"", kUnchanged},
      {"fltValue", "1e39", kRefused},
      {"fltValue", "-1e39", kRefused},
      // bool
      {"flag", "true", "true"},
      {"flag", "false", "false"},
      {"flag", "1", "true"},
      {"flag", "0", "false"},
      {"flag", "-2", "true"},
      {"flag", "4294967296", "true"},
      {"flag", "\"TRUE\"", "true"},
      {"flag", "\"tRuE\"", "true"},
      {"flag", "\"False\"", "false"},
      {"flag", "\"1\"", "true"},
      {"flag", "\"0\"", "false"},
      {"flag", "\"yes\"", kUnchanged},
      {"flag", "\" true\"", kUnchanged},
      {"flag", "1.0", kUnchanged},
      {"flag", "1e0", kUnchanged},
      {"flag", "{}", kUnchanged},
      // text
      {"text", "\"007\"", "\"007\""},
      {"text", "15", "\"15\""},
      {"text", "-3", "\"-3\""},
      {"text", "1.5", "\"1.5\""},
      {"text", "\"\"", "\"\""},
      {"text", "true", kUnchanged},
      {"text", "[\"a\"]", kUnchanged},
      {"raw", "\"AAE=\"", "\"AAE=\""},
      {"raw", "\"\\u00e9\"", "\"\xc3\xa9\""},
      // enum, by number
      {"color", "5", "5"},
      {"color", "-3", "-3"},
      {"color", "0", "0"},
      {"color", "true", "1"},
      {"color", "false", "0"},
      {"color", "5.0", "5"},
      {"color", "2", kUnchanged},
      {"color", "2147483647", kUnchanged},
      {"color", "1.5", kRefused},
      {"color", "4294967297", kRefused},
      {"color", "4294967301", kRefused},
      {"color", "-4294967291", kRefused},
  };

  // Bool fields take any integer, with non-zero as true (-2, 4294967296), and the strings "1", "0"
  // and true/false in any letter case; 1.0, "yes" and " true" leave the field unchanged. Text
  // fields take numbers as their JSON text. Enum fields take integral numbers and booleans. An
  // undeclared number such as 2 leaves the field unchanged, and 4294967301, which is 5 plus 2^32,
  // is refused rather than wrapped to colorBlue.
  for (const SingularCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
    // Running from both bases means an expected value that equals one base's own value cannot pass
    // just because the field was left alone.
    for (const AllTypes& base : {BaseA(), BaseB()}) {
      AllTypes m = base;
      const Json in = {{c.field, Json::parse(c.input)}};
      const bool ok = pb2json::Json2Message(in, m, false);
      // Compares the written JSON rather than getters, so every kind is checked the same way. That
      // is why the float cases expect the widened double, 0.1 as 0.10000000149011612, while 1e39
      // is refused as beyond float range and double fields ignore strings.
      const Json got = Written(m).at(c.field);
      const Json before = Written(base).at(c.field);
      // A refusal returns false and leaves the field at its base value; kUnchanged returns true
      // with the same result.
      if (c.expected == kRefused) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(got, before);
      } else if (c.expected == kUnchanged) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, before);
      } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, Json::parse(c.expected)) << got.dump();
      }
    }
  }
}

// NaN and ±infinity are refused for integer and enum fields rather than converted, and the base
// value stays.
TEST(Pb2JsonRead, RefusesNanAndInfinityForIntegerAndEnumFields) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  for (const char* field : {"i32Value", "u32Value", "i64Value", "u64Value", "sf64Value", "color"}) {
    for (double bad : {kNan, kInf, -kInf}) {
      SCOPED_TRACE(std::string(field) + " <- " + std::to_string(bad));
      AllTypes m = BaseA();
      EXPECT_FALSE(pb2json::Json2Message(Json{{field, bad}}, m, false));
      EXPECT_EQ(Written(m).at(field), Written(BaseA()).at(field));
    }
  }
  // In a list, the elements before the refused one stay appended: [1, NaN] leaves [1].
  for (const char* field : {"i32List", "u64List", "colorList"}) {
    SCOPED_TRACE(field);
    AllTypes m;
    EXPECT_FALSE(pb2json::Json2Message(Json{{field, Json::array({1, kNan})}}, m, false));
    EXPECT_EQ(Written(m).at(field), Json::array({1}));
  }

  // Floating-point fields hold them as they are.
  AllTypes m;
  // Floating-point fields store them as given and report success.
  EXPECT_TRUE(pb2json::Json2Message(Json{{"dblValue", kNan}, {"fltValue", -kInf}}, m, false));
  EXPECT_TRUE(std::isnan(m.dblvalue()));
  EXPECT_EQ(m.fltvalue(), -std::numeric_limits<float>::infinity());
}

struct RepeatedCase {
  const char* field;
  const char* input;     // JSON array given for the field
  bool ok;               // what the conversion returns
  const char* expected;  // JSON array held afterwards ("[]" = left empty)
};

// List elements are stricter than singular values. An element of the wrong kind is skipped,
// including strings in integer lists: "5" is skipped in i32List, while a singular i32Value accepts
// "-17". An out-of-range or fractional element refuses the field, but the elements appended before
// it stay. In colorList the undeclared 2 is skipped and true becomes 1. A message element that is
// not an object is skipped, while one whose own conversion fails stays appended and is written as
// null.
TEST(Pb2JsonRead, AppendsRepeatedElementsOfTheRightKindAndRefusesWhatDoesNotFit) {
  const std::vector<RepeatedCase> cases = {
      {"i32List", "[\"5\", 7, true, null, 8]", true, "[7, 8]"},
      {"i32List", "[2.0, -2147483648]", true, "[2, -2147483648]"},
      {"i32List", "[1, 4294967297, 3]", false, "[1]"},
      {"i32List", "[1.5]", false, "[]"},
      {"sf32List", "[2147483648]", false, "[]"},
      {"si32List", "[-2147483649]", false, "[]"},
      {"u32List", "[4294967295, \"1\"]", true, "[4294967295]"},
      {"u32List", "[-1]", false, "[]"},
      {"f32List", "[4294967296]", false, "[]"},
      {"i64List", "[9223372036854775807, -9223372036854775808]", true,
       "[9223372036854775807, -9223372036854775808]"},
      {"i64List", "[9223372036854775808]", false, "[]"},
      {"sf64List", "[1e19]", false, "[]"},
      {"si64List", "[-1, 0.25]", false, "[-1]"},
      {"u64List", "[18446744073709551615]", true, "[18446744073709551615]"},
      {"u64List", "[-1]", false, "[]"},
      {"f64List", "[18446744073709551616]", false, "[]"},
      {"dblList", "[1.5, \"2\", 3, false]", true, "[1.5, 3.0]"},
      {"fltList", "[0.5, 1e39]", false, "[0.5]"},
      {"flagList", "[\"true\", \"false\", 1, 0, \"TRUE\"]", true, "[true, false, true, false]"},
      {"flagList", "[\"1\", \"0\", 1.0, true, 4294967296]", true, "[true, true]"},
      {"textList", "[\"a\", 5, null, \"007\"]", true, "[\"a\", \"007\"]"},
      {"rawList", "[\"AAE=\", {}]", true, "[\"AAE=\"]"},
      {"colorList", "[1, 5, 2, -3, true]", true, "[1, 5, -3, 1]"},
      {"colorList", "[1, 4294967297]", false, "[1]"},
      {"colorList", "[1.5]", false, "[]"},
      {"innerList", "[{\"num\": 1}, 5, \"x\", {\"text\": \"t\"}]", true,
       "[{\"num\": 1, \"text\": \"\", \"color\": 0}, {\"num\": 0, \"text\": \"t\", \"color\": 0}]"},
      {"innerList", "[{\"num\": 1}, {\"num\": 4294967297}]", false,
       "[{\"num\": 1, \"text\": \"\", \"color\": 0}, null]"},
      {"innerList", "[{\"nums\": 5}]", false, "[null]"},
  };

  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
    AllTypes m;
    EXPECT_EQ(pb2json::Json2Message(Json{{c.field, Json::parse(c.input)}}, m, false), c.ok);
    const Json written = Written(m);
    const Json expected = Json::parse(c.expected);
    // "[]" stands for a field left empty, which Message2Json does not write at all.
    if (expected.empty()) {
      EXPECT_FALSE(written.contains(c.field)) << written.dump();
    } else {
      EXPECT_EQ(written.value(c.field, Json()), expected) << written.dump();
    }
  }
}

// A non-array returns false without touching the list, and null returns true and also leaves it.
// An array appends after the existing 9.
TEST(Pb2JsonRead, RepeatedFieldGivenAnythingButAnArrayFailsWhileNullLeavesItAlone) {
  for (const char* input : {"\"1,2\"", "5", "{}", "true"}) {
    SCOPED_TRACE(input);
    AllTypes m;
    m.add_i32list(9);
    EXPECT_FALSE(pb2json::Json2Message(Json{{"i32List", Json::parse(input)}}, m, false));
    EXPECT_EQ(m.i32list_size(), 1);
  }
  AllTypes m;
  m.add_i32list(9);
  EXPECT_TRUE(pb2json::Json2Message(Json{{"i32List", nullptr}}, m, false));
  EXPECT_EQ(m.i32list_size(), 1);
  // Elements are appended, never replacing what the field held.
  EXPECT_TRUE(pb2json::Json2Message(Json{{"i32List", {1, 2}}}, m, false));
  EXPECT_EQ(Written(m).at("i32List"), Json::parse("[9, 1, 2]"));
}

// Fields are read in declaration order, not in the order of the JSON keys. zeta and alphab are set
// before midList fails on a string, so inner and alphaZ are never reached.
TEST(Pb2JsonRead, StopsAtTheFirstFailingFieldInDeclarationOrder) {
  // Declaration order: zeta, alphab, midList, inner, alphaZ.
  {
    Ordered m;
    const Json in = Json::parse(
        R"({"alphaZ": "z", "inner": {"num": 3}, "midList": "oops", "alphab": "b", "zeta": 1})");
    EXPECT_FALSE(pb2json::Json2Message(in, m, false));
    EXPECT_EQ(m.zeta(), 1);
    EXPECT_EQ(m.alphab(), "b");
    EXPECT_FALSE(m.has_inner());
    EXPECT_EQ(m.alphaz(), "");
  }
  {
    // A refusal inside a nested message stops the outer conversion too.
    Ordered m;
    const Json in = Json::parse(
        R"({"zeta": 1, "midList": [2], "inner": {"num": 1.5, "text": "t"}, "alphaZ": "z"})");
    EXPECT_FALSE(pb2json::Json2Message(in, m, false));
    EXPECT_EQ(m.midlist_size(), 1);
    // The nested message exists once its object is met, even though its conversion failed.
    EXPECT_TRUE(m.has_inner());
    EXPECT_EQ(m.inner().num(), 0);
    EXPECT_EQ(m.inner().text(), "");
    EXPECT_EQ(m.alphaz(), "");
  }
  {
    // So does a nested repeated field given a non-array.
    Ordered m;
    const Json in = Json::parse(R"({"inner": {"nums": "1"}, "alphaZ": "z"})");
    EXPECT_FALSE(pb2json::Json2Message(in, m, false));
    EXPECT_EQ(m.alphaz(), "");
  }
}

// Keys must match field names exactly, so "Zeta" and "zeta " are ignored just like "unknown".
TEST(Pb2JsonRead, IgnoresUnknownKeysAndNonObjectInput) {
  Ordered m;
  EXPECT_TRUE(pb2json::Json2Message(
      Json::parse(R"({"Zeta": 5, "zeta ": 6, "unknown": [1], "zeta": 7})"), m, false));
  EXPECT_EQ(m.zeta(), 7);

  // Anything but an object returns true and changes nothing.
  for (const char* input : {"[{\"zeta\": 1}]", "\"zeta\"", "3", "null"}) {
    SCOPED_TRACE(input);
    Ordered o;
    o.set_zeta(4);
    EXPECT_TRUE(pb2json::Json2Message(Json::parse(input), o, false));
    EXPECT_EQ(o.zeta(), 4);
  }
}

// A non-object leaves a message field absent, and {} creates it empty. Inside, "12" is read into
// the singular num, but the string "2" is skipped in the nums list, which leaves two elements.
TEST(Pb2JsonRead, CreatesNestedMessagesOnlyFromObjects) {
  AllTypes m;
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(R"({"inner": 5})"), m, false));
  EXPECT_FALSE(m.has_inner());
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(R"({"inner": {}})"), m, false));
  EXPECT_TRUE(m.has_inner());
  EXPECT_TRUE(pb2json::Json2Message(
      Json::parse(R"({"inner": {"num": "12", "nums": [1, "2", 3], "color": 1}})"), m, false));
  EXPECT_EQ(m.inner().num(), 12);
  EXPECT_EQ(m.inner().nums_size(), 2);
  EXPECT_EQ(m.inner().color(), pbjsontest::colorRed);
}

// Enums are the exception to skipping. A string where a number is expected, or a null in an enum
// list, throws the JSON library's type_error out of Json2Message instead of returning false, and
// the field keeps its value. With enum2str set, a number throws the same way.
TEST(Pb2JsonRead, EnumOfTheWrongJsonKindThrowsTheJsonTypeError) {
  {
    AllTypes m = BaseA();
    EXPECT_THROW(pb2json::Json2Message(Json{{"color", "colorRed"}}, m, false), Json::type_error);
    EXPECT_EQ(m.color(), pbjsontest::colorBlue);
  }
  {
    AllTypes m;
    EXPECT_THROW(pb2json::Json2Message(Json{{"colorList", {1, "colorRed"}}}, m, false),
                 Json::type_error);
    EXPECT_THROW(pb2json::Json2Message(Json{{"colorList", {1, nullptr}}}, m, false),
                 Json::type_error);
  }
  {
    AllTypes m;
    try {
      pb2json::Json2Message(Json{{"color", 5}}, m, true);
      ADD_FAILURE() << "no exception";
    } catch (const Json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find("type must be string, but is number"),
                std::string::npos)
          << e.what();
    }
  }
}

// With enum2str set, top-level enums are read by name. An unknown name is skipped in a list and
// leaves a singular field unchanged, so [colorBlue, nope, colorRed] writes as [5, 1].
TEST(Pb2JsonRead, ReadsEnumNamesOnlyForTheTopLevelMessage) {
  AllTypes m;
  EXPECT_TRUE(pb2json::Json2Message(
      Json::parse(R"({"color": "colorBack", "colorList": ["colorBlue", "nope", "colorRed"]})"), m,
      true));
  EXPECT_EQ(m.color(), pbjsontest::colorBack);
  EXPECT_EQ(Written(m).at("colorList"), Json::parse("[5, 1]"));

  m.set_color(pbjsontest::colorRed);
  EXPECT_TRUE(pb2json::Json2Message(Json{{"color", "colorPink"}}, m, true));
  EXPECT_EQ(m.color(), pbjsontest::colorRed);

  // Nested messages read enums by number whatever the flag says.
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(R"({"inner": {"color": 5}})"), m, true));
  EXPECT_EQ(m.inner().color(), pbjsontest::colorBlue);
  EXPECT_THROW(pb2json::Json2Message(Json::parse(R"({"inner": {"color": "colorRed"}})"), m, true),
               Json::type_error);
}

// JSON text with depth levels of {"value": 1, "child": …} around {}. Depth 2 gives {"value": 1,
// "child": {"value": 1, "child": {}}}, a chain of two has_child links.
std::string NestedNodes(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"value\": 1, \"child\": ";
  text += "{}";
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

// The same depth reached through a repeated message field: each level is an object whose children
// list holds the next.
std::string NestedNodeLists(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"children\": [";
  text += "{}";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text;
}

// 99 levels convert, while 101 and 5000 are refused with false, whether the nesting runs through
// singular or repeated message fields.
TEST(Pb2JsonRead, RefusesNestingDeeperThanTheParserLimit) {
  {
    Node n;
    EXPECT_TRUE(pb2json::Json2Message(Json::parse(NestedNodes(99)), n, false));
    int depth = 0;
    for (const Node* p = &n; p->has_child(); p = &p->child()) ++depth;
    EXPECT_EQ(depth, 99);
  }
  for (const std::string& text : {NestedNodes(101), NestedNodes(5000), NestedNodeLists(101),
                                  NestedNodeLists(5000)}) {
    Node n;
    EXPECT_FALSE(pb2json::Json2Message(Json::parse(text), n, false));
  }
  Node n;
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(NestedNodeLists(99)), n, false));
}

// Appends to the named list and skips elements of the wrong kind, such as 1 in textList. It
// returns false without change for a non-array, a singular field, a field of another message type
// or a null field.
TEST(Pb2JsonRead, Json2RepeatedMessageAppendsAndChecksItsArguments) {
  AllTypes m;
  m.add_textlist("x");
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  EXPECT_TRUE(pb2json::Json2RepeatedMessage(Json{"a", 1, "b"}, m, d->FindFieldByName("textList"),
                                            r, false));
  EXPECT_EQ(Written(m).at("textList"), Json::parse(R"(["x", "a", "b"])"));

  EXPECT_FALSE(pb2json::Json2RepeatedMessage(Json("a"), m, d->FindFieldByName("textList"), r,
                                             false));
  EXPECT_FALSE(pb2json::Json2RepeatedMessage(Json{"a"}, m, d->FindFieldByName("text"), r, false));
  EXPECT_FALSE(pb2json::Json2RepeatedMessage(
      Json{1}, m, Inner::descriptor()->FindFieldByName("nums"), r, false));
  EXPECT_FALSE(pb2json::Json2RepeatedMessage(Json{1}, m, nullptr, r, false));
  EXPECT_EQ(m.textlist_size(), 3);
  EXPECT_EQ(m.text(), "");

  // With str2enum the elements are names.
  EXPECT_TRUE(pb2json::Json2RepeatedMessage(Json{"colorBlue", "nope"}, m,
                                            d->FindFieldByName("colorList"), r, true));
  EXPECT_EQ(Written(m).at("colorList"), Json::parse("[5]"));
}

// Every singular scalar is written, even at its default, while an empty nested message and empty
// lists are left out. 64-bit integers stay JSON integers and doubles stay floats, even at 0.
TEST(Pb2JsonWrite, WritesEverySingularScalarAtItsDefaultAndLeavesOutEmptyParts) {
  AllTypes m;
  m.mutable_inner();  // present, but serialises to nothing
  const Json expected = Json::parse(R"({
      "color": 0, "dblValue": 0.0, "f32Value": 0, "f64Value": 0, "flag": false,
      "fltValue": 0.0, "i32Value": 0, "i64Value": 0, "raw": "", "sf32Value": 0,
      "sf64Value": 0, "si32Value": 0, "si64Value": 0, "text": "", "u32Value": 0,
      "u64Value": 0})");
  const Json written = Written(m);
  EXPECT_EQ(written, expected) << written.dump();
  EXPECT_TRUE(written.at("i64Value").is_number_integer());
  EXPECT_TRUE(written.at("dblValue").is_number_float());

  // An inner message with any non-default field is written, with its own
  // defaults.
  m.mutable_inner()->add_nums(0);
  EXPECT_EQ(Written(m).at("inner"), Json::parse(R"({"num": 0, "text": "", "color": 0, "nums": [0]})"));
}

// Keys come out in byte order of the names, which puts "alphaZ" before "alphab" because 'Z' (0x5A)
// sorts before 'b' (0x62). The nested object follows the same order.
TEST(Pb2JsonWrite, ListsKeysInByteOrderOfTheFieldNames) {
  Ordered m;
  m.set_zeta(2);
  m.set_alphab("b");
  m.add_midlist(1);
  m.set_alphaz("z");
  m.mutable_inner()->set_num(-1);
  EXPECT_EQ(Written(m).dump(),
            R"({"alphaZ":"z","alphab":"b","inner":{"color":0,"num":-1,"text":""},"midList":[1],"zeta":2})");
}

// Writing into an existing object replaces the keys it writes, lists included, so [7, 8] becomes
// [5]. It keeps the rest: "extra", and also "inner", which m leaves empty and therefore does not
// write.
TEST(Pb2JsonWrite, KeepsForeignKeysAndReplacesTheOnesItWrites) {
  Ordered m;
  m.set_zeta(3);
  m.add_midlist(5);
  Json j = Json::parse(R"({"extra": 1, "zeta": "old", "midList": [7, 8], "inner": {"stale": 1}})");
  pb2json::Message2Json(m, j, false);
  EXPECT_EQ(j, Json::parse(
                   R"({"extra": 1, "zeta": 3, "midList": [5], "inner": {"stale": 1},
                       "alphab": "", "alphaZ": ""})"));
}

// A list element equal to a default message is written as null, even one whose fields were set to
// default values. The last element has a list entry and is written in full.
TEST(Pb2JsonWrite, WritesEmptyElementsOfMessageListsAsNull) {
  AllTypes m;
  m.add_innerlist()->set_num(1);
  m.add_innerlist();
  Inner* zero = m.add_innerlist();
  zero->set_num(0);
  zero->set_text("");
  m.add_innerlist()->add_nums(0);
  EXPECT_EQ(Written(m).at("innerList"),
            Json::parse(R"([{"color": 0, "num": 1, "text": ""}, null, null,
                            {"color": 0, "num": 0, "text": "", "nums": [0]}])"));
}

// Written as exact integers rather than through double. Neither 2^53 + 1 = 9007199254740993 nor
// 2^63 + 1 = 9223372036854775809 has a double form, so a path through double would change their
// digits.
TEST(Pb2JsonWrite, Writes64BitExtremesAsExactJsonNumbers) {
  AllTypes m;
  m.set_i64value(std::numeric_limits<int64_t>::min());
  m.set_sf64value(std::numeric_limits<int64_t>::max());
  m.set_si64value((int64_t{1} << 53) + 1);
  m.set_u64value(std::numeric_limits<uint64_t>::max());
  m.set_f64value((uint64_t{1} << 63) + 1);
  m.set_u32value(std::numeric_limits<uint32_t>::max());
  m.set_si32value(std::numeric_limits<int32_t>::min());
  m.add_i64list(std::numeric_limits<int64_t>::max());
  m.add_u64list(std::numeric_limits<uint64_t>::max());
  const std::string text = Written(m).dump();
  for (const char* needle :
       {"\"i64Value\":-9223372036854775808", "\"sf64Value\":9223372036854775807",
        "\"si64Value\":9007199254740993", "\"u64Value\":18446744073709551615",
        "\"f64Value\":9223372036854775809", "\"u32Value\":4294967295",
        "\"si32Value\":-2147483648", "\"i64List\":[9223372036854775807]",
        "\"u64List\":[18446744073709551615]"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << " in " << text;
  }

  // And they come back unchanged.
  AllTypes back;
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(text), back, false));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back));
}

TEST(Pb2JsonWrite, WritesFloatsWidenedToDouble) {
  AllTypes m;
  m.set_fltvalue(0.1f);
  m.add_fltlist(0.1f);
  const Json j = Written(m);
  EXPECT_EQ(j.at("fltValue").get<double>(), static_cast<double>(0.1f));
  // Checks the number right after the key by requiring both searches to find the same first
  // position.
  EXPECT_EQ(j.dump().find("\"fltValue\":0.10000000149011612"), j.dump().find("\"fltValue\""));
  EXPECT_EQ(j.at("fltList"), Json::parse("[0.10000000149011612]"));
}

// Bytes go into the JSON string unchanged, with no Base64 step, so "AAE=" stays the text it was.
TEST(Pb2JsonWrite, CarriesBytesAsRawStringBytes) {
  AllTypes m;
  m.set_raw(std::string("\x00\xff\x01", 3));
  m.add_rawlist("AAE=");
  const Json j = Written(m);
  EXPECT_EQ(j.at("raw").get<std::string>(), std::string("\x00\xff\x01", 3));
  EXPECT_EQ(j.at("rawList"), Json::parse(R"(["AAE="])"));
  // Not UTF-8: the JSON library's default dump refuses; callers that may meet
  // such bytes dump with a replacing handler.
  EXPECT_THROW(j.dump(), Json::type_error);
  EXPECT_NE(j.dump(-1, ' ', false, Json::error_handler_t::replace).find("\"raw\":\"\\u0000"),
            std::string::npos);
}

// Names are written for top-level enums only. The undeclared 7 stays a number, and nested enums
// are numbers (colorRed 1, colorBlue 5).
TEST(Pb2JsonWrite, WritesEnumNamesOnlyForTheTopLevelMessageWhenAsked) {
  AllTypes m;
  m.set_color(pbjsontest::colorBack);
  m.add_colorlist(pbjsontest::colorBlue);
  m.add_colorlist(static_cast<pbjsontest::Color>(7));  // not declared
  m.mutable_inner()->set_color(pbjsontest::colorRed);
  m.add_innerlist()->set_color(pbjsontest::colorBlue);

  const Json names = Written(m, true);
  EXPECT_EQ(names.at("color"), "colorBack");
  EXPECT_EQ(names.at("colorList"), Json::parse(R"(["colorBlue", 7])"));
  EXPECT_EQ(names.at("inner").at("color"), 1);
  EXPECT_EQ(names.at("innerList").at(0).at("color"), 5);

  const Json numbers = Written(m, false);
  EXPECT_EQ(numbers.at("color"), -3);
  EXPECT_EQ(numbers.at("colorList"), Json::parse("[5, 7]"));
}

// Appends the field's elements to the given array; a null Json becomes an array, and a singular
// field leaves the target null.
TEST(Pb2JsonWrite, RepeatedMessage2JsonAppendsToTheGivenArray) {
  AllTypes m;
  m.add_textlist("a");
  m.add_textlist("b");
  const auto* field = m.GetDescriptor()->FindFieldByName("textList");
  Json j = Json::array({"z"});
  pb2json::RepeatedMessage2Json(m, field, m.GetReflection(), j, false);
  EXPECT_EQ(j, Json::parse(R"(["z", "a", "b"])"));

  Json fresh;
  pb2json::RepeatedMessage2Json(m, field, m.GetReflection(), fresh, false);
  EXPECT_EQ(fresh, Json::parse(R"(["a", "b"])"));

  Json untouched;
  pb2json::RepeatedMessage2Json(m, m.GetDescriptor()->FindFieldByName("text"), m.GetReflection(),
                                untouched, false);
  EXPECT_TRUE(untouched.is_null());
}

// A message with every kind set, singular and repeated, converts back from its dumped text into an
// equal message.
TEST(Pb2Json, FullMessageSurvivesARoundTrip) {
  AllTypes m = BaseB();
  m.mutable_inner()->set_num(4);
  m.mutable_inner()->add_nums(-1);
  m.add_dbllist(0.25);
  m.add_fltlist(-2.5f);
  m.add_i64list(-1);
  m.add_sf64list(2);
  m.add_si64list(-3);
  m.add_u64list(4);
  m.add_f64list(5);
  m.add_i32list(-6);
  m.add_sf32list(7);
  m.add_si32list(-8);
  m.add_u32list(9);
  m.add_f32list(10);
  m.add_flaglist(true);
  m.add_flaglist(false);
  m.add_textlist("");
  m.add_textlist("t");
  m.add_rawlist("r");
  m.add_colorlist(pbjsontest::colorBack);
  m.add_innerlist()->set_text("i");

  const std::string text = Written(m).dump();
  AllTypes back;
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(text), back, false));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back)) << text;
}

// Groups cannot be declared in proto3; build a proto2 type holding them at
// run time to check that the mapping refuses the kind it does not support.
class Pb2JsonUnsupported : public ::testing::Test {
 protected:
  // Builds a proto2 file in a private pool with groups placed between plain fields, a(1) grp(2)
  // b(4) grps(5) c(7), so the tests can see where conversion stops.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
      name: "pb2json_groups.proto"
      syntax: "proto2"
      message_type {
        name: "WithGroup"
        field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
        field { name: "grp" number: 2 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: ".WithGroup.Grp" }
        field { name: "b" number: 4 label: LABEL_OPTIONAL type: TYPE_INT32 }
        field { name: "grps" number: 5 label: LABEL_REPEATED type: TYPE_GROUP type_name: ".WithGroup.Grps" }
        field { name: "c" number: 7 label: LABEL_OPTIONAL type: TYPE_INT32 }
        nested_type { name: "Grp" field { name: "x" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 } }
        nested_type { name: "Grps" field { name: "y" number: 6 label: LABEL_OPTIONAL type: TYPE_INT32 } }
      }
    )pb", &file));
    const google::protobuf::FileDescriptor* fd = pool_.BuildFile(file);
    ASSERT_NE(fd, nullptr);
    type_ = fd->FindMessageTypeByName("WithGroup");
    ASSERT_NE(type_, nullptr);
  }

  // Each message comes from the dynamic factory's prototype for WithGroup. factory_ is declared
  // after pool_, so the pool is built first and destroyed last.
  std::unique_ptr<google::protobuf::Message> New() {
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(type_)->New());
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  const google::protobuf::Descriptor* type_ = nullptr;
};

// Without groups in the input every plain field converts, and the written output leaves the groups
// out.
TEST_F(Pb2JsonUnsupported, ReadingAGroupFailsAtThatFieldAndWritingLeavesItOut) {
  auto m = New();
  EXPECT_TRUE(pb2json::Json2Message(Json::parse(R"({"a": 1, "b": 2, "c": 3})"), *m, false));
  EXPECT_EQ(Written(*m), Json::parse(R"({"a": 1, "b": 2, "c": 3})"));

  // Reading stops at grp: a is set, while b and c keep 0.
  auto g = New();
  EXPECT_FALSE(pb2json::Json2Message(Json::parse(R"({"a": 1, "grp": {"x": 1}, "b": 2})"), *g, false));
  EXPECT_EQ(Written(*g), Json::parse(R"({"a": 1, "b": 0, "c": 0})"));

  // The repeated group behaves the same: b is set before grps fails, and c is never set.
  auto r = New();
  EXPECT_FALSE(
      pb2json::Json2Message(Json::parse(R"({"b": 2, "grps": [{"y": 1}], "c": 3})"), *r, false));
  EXPECT_EQ(Written(*r), Json::parse(R"({"a": 0, "b": 2, "c": 0})"));

  // Groups that hold data are still not written.
  auto full = New();
  const auto* refl = full->GetReflection();
  google::protobuf::Message* grp = refl->MutableMessage(full.get(), type_->FindFieldByName("grp"));
  grp->GetReflection()->SetInt32(grp, grp->GetDescriptor()->FindFieldByName("x"), 5);
  refl->AddMessage(full.get(), type_->FindFieldByName("grps"));
  EXPECT_EQ(Written(*full), Json::parse(R"({"a": 0, "b": 0, "c": 0})"));
  // A repeated group leaves the target null.
  Json list;
  pb2json::RepeatedMessage2Json(*full, type_->FindFieldByName("grps"), refl, list, false);
  EXPECT_TRUE(list.is_null());
}

}  // namespace
