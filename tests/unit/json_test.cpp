/*
 * Unit tests for the JSON layer. parse_json returns a result holding either a JsonValue or an
 * error with a message, get_json_member and insert_json_member read and change object members, and
 * write_json_text serializes a value. The acceptance cases run as one parameterized suite, and
 * each case supplies its own test name through PrintTo and the name generator. Several tests write
 * a value and parse the text back, so one test covers both directions. Expected outputs are exact
 * byte strings, so they fix key order, escaping and number format as well as validity.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tolvek {
namespace {

// Builds depth opening brackets followed by depth closing ones; depth 2 gives "[[]]", so the
// innermost array sits exactly depth levels down.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps a 1 in depth objects that are all keyed "a"; depth 2 gives {"a":{"a":1}}, the object
// counterpart of nested_arrays.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// The name doubles as the gtest test name, so it may hold only letters, digits and underscores.
// accepted says whether parse_json must succeed on text.
struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
};

// gtest prints only the case name, which keeps raw texts with NUL bytes or hundreds of brackets
// out of the log.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseAcceptance : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAcceptance, AcceptsOnlyOneValueWithTrailingWhitespace) {
    const auto& c = GetParam();
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << c.name;
    // A rejected text must also carry a non-empty message, so no failure path may return a bare
    // error.
    if (!parsed) {
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

// Cases built with std::string(ptr, len) keep embedded NUL bytes that a plain literal would cut
// off. A form feed is not JSON whitespace, 1e400 is rejected although its syntax is valid, and
// each _at_limit/_past_limit pair tests JSON_NESTING_LIMIT from both sides.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAcceptance,
    testing::Values(
        ParseCase{"plain_object", R"({"a":1})", true},
        ParseCase{"trailing_whitespace", "{\"a\":1} \t\r\n", true},
        ParseCase{"leading_whitespace", " \n[1]", true}, ParseCase{"scalar", "42", true},
        ParseCase{"trailing_garbage", R"({"a":1}x)", false},
        ParseCase{"second_value", "[1] [2]", false},
        ParseCase{"trailing_nul", std::string("[1]\0", 4), false},
        ParseCase{"garbage_after_nul", std::string("[1] \0x", 6), false},
        ParseCase{"nul_inside", std::string("[1\0]", 4), false},
        ParseCase{"trailing_form_feed", "[1]\f", false}, ParseCase{"trailing_comma", "[1,]", false},
        ParseCase{"comment", "[1] // note", false}, ParseCase{"empty", "", false},
        ParseCase{"only_whitespace", "  ", false}, ParseCase{"unclosed", "[1,2", false},
        ParseCase{"leading_zero", "01", false}, ParseCase{"invalid_utf8", "\"a\xff\"", false},
        ParseCase{"overlong_utf8", "\"\xc0\xaf\"", false},
        ParseCase{"lone_surrogate_escape", R"("\ud800")", false},
        ParseCase{"number_overflow", "1e400", false},
        ParseCase{"depth_at_limit", nested_arrays(JSON_NESTING_LIMIT), true},
        ParseCase{"objects_at_limit", nested_objects(JSON_NESTING_LIMIT), true},
        ParseCase{"depth_past_limit", nested_arrays(JSON_NESTING_LIMIT + 1), false},
        ParseCase{"objects_past_limit", nested_objects(JSON_NESTING_LIMIT + 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Depth 100000 in four shapes: open arrays, closed arrays, open objects and closed objects. The
// unclosed inputs could also fail at end of input, so requiring "nesting" in the message means the
// depth error must be reported, and each input must be rejected within 500 ms.
TEST(ParseJson, NestingBombIsRefusedQuickly) {
    const std::size_t depth = 100'000;
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    const std::string bombs[] = {std::string(depth, '['), nested_arrays(depth), objects,
                                 nested_objects(depth)};
    for (const auto& bomb : bombs) {
        auto started = std::chrono::steady_clock::now();
        auto parsed = parse_json(bomb);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message.find("nesting"), std::string::npos)
            << parsed.error().message;
        EXPECT_LT(took, std::chrono::milliseconds(500));
    }
}

TEST(ParseJson, ErrorsNameTheBytePosition) {
    auto parsed = parse_json("[1,]");
    ASSERT_FALSE(parsed.ok());
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. Byte positions count
    // from 1, so in "[1,]" the stray ] is byte 4.
    EXPECT_EQ(parsed.error().message.rfind("at byte 4: ", 0), 0u) << parsed.error().message;
    // format_json_error must return the stored message unchanged.
    EXPECT_EQ(format_json_error(parsed.error()), parsed.error().message);

    auto deep = parse_json(" " + nested_arrays(JSON_NESTING_LIMIT + 1));
    ASSERT_FALSE(deep.ok());
    // The space is byte 1 and the 129 brackets fill bytes 2 to 130, so the bracket at byte 130 is
    // the first one past the limit. The expected text sets that limit at 128.
    EXPECT_EQ(deep.error().message, "at byte 130: nesting deeper than 128 levels");
}

TEST(ParseJson, ErrorTextDoesNotEchoInvalidInput) {
    auto parsed = parse_json("\"a\xff\"");
    ASSERT_FALSE(parsed.ok());
    // The message must not copy the rejected 0xFF byte, so the error text does not repeat the
    // invalid input.
    EXPECT_EQ(parsed.error().message.find('\xff'), std::string::npos);
}

TEST(ParseJson, BuildsValuesOfEveryKind) {
    auto parsed = parse_json(
        R"({"s":"a\"b\\c\n\u00e9\ud83d\ude00","t":true,"n":null,"a":[1,-2,1.5],"o":{}})");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const JsonValue& value = *parsed;
    ASSERT_NE(get_json_member(value, "s"), nullptr);
    EXPECT_EQ(*get_json_member(value, "s")->as_string(), "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*get_json_member(value, "t"), JsonValue(true));
    EXPECT_TRUE(get_json_member(value, "n")->is_null());
    EXPECT_EQ(*get_json_member(value, "a"), JsonValue(JsonValue::Array{1, -2, 1.5}));
    EXPECT_EQ(*get_json_member(value, "o"), JsonValue::object());
}

TEST(ParseJson, LaterDuplicateKeyWins) {
    // The second "a" replaces the first even though the types differ, an array and then a number.
    auto parsed = parse_json(R"({"a":[1],"a":2})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*get_json_member(*parsed, "a"), JsonValue(2));
}

// Expected views of one number. int64 or uint64 is nullopt when the text is not an integer within
// that type's range, and as_double is always present.
struct NumberCase {
    const char* text;
    std::optional<std::int64_t> int64;
    std::optional<std::uint64_t> uint64;
    double as_double;
};

TEST(ParseJson, NumbersKeepTheirKind) {
    // 2e3 is integral but yields no integer view, so the integer views depend on the written form
    // and not only on the value. The literal 18446744073709551615.0 rounds to 2^64, the nearest
    // double.
    const NumberCase cases[] = {
        {"0", 0, 0u, 0.0},
        {"-5", -5, std::nullopt, -5.0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u,
         9223372036854775807.0},
        {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max(),
         18446744073709551615.0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt,
         -9223372036854775808.0},
        {"1.5", std::nullopt, std::nullopt, 1.5},
        {"2e3", std::nullopt, std::nullopt, 2000.0},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_TRUE(parsed->is_number()) << c.text;
        EXPECT_EQ(parsed->as_int64(), c.int64) << c.text;
        EXPECT_EQ(parsed->as_uint64(), c.uint64) << c.text;
        EXPECT_EQ(parsed->as_double(), c.as_double) << c.text;
    }
    // A string that holds digits is not a number and gives no numeric view.
    EXPECT_FALSE(JsonValue("1").is_number());
    EXPECT_EQ(JsonValue("1").as_double(), std::nullopt);
}

TEST(ParseJson, ParsedIntegerEqualsBuiltOne) {
    // Equality goes by value, so a parsed integer equals one built from a C++ int or uint64_t.
    EXPECT_EQ(*parse_json("7"), JsonValue(7));
    EXPECT_EQ(*parse_json("18446744073709551615"),
              JsonValue(std::numeric_limits<std::uint64_t>::max()));
}

TEST(JsonMembers, AccessOnNonObjectsGivesNothing) {
    // Null, bool, number, string and an array that contains "a" all give nullptr, as does an empty
    // object, so a lookup needs no type check first.
    const JsonValue values[] = {JsonValue(), JsonValue(true), JsonValue(1), JsonValue("a"),
                                JsonValue(JsonValue::Array{JsonValue("a")})};
    for (const auto& value : values) EXPECT_EQ(get_json_member(value, "a"), nullptr);
    EXPECT_EQ(get_json_member(JsonValue::object(), "a"), nullptr);
}

TEST(JsonMembers, InsertReplacesAndIgnoresNonObjects) {
    JsonValue object = JsonValue::object();
    insert_json_member(object, "tags", JsonValue(1));
    // A second insert under an existing key overwrites the old value.
    insert_json_member(object, "tags", make_json_string_array({"a", "b"}));
    EXPECT_EQ(write_json_text(object), R"({"tags":["a","b"]})");

    JsonValue array = JsonValue(JsonValue::Array{});
    // Inserting into a non-object leaves the target unchanged instead of converting it.
    insert_json_member(array, "a", JsonValue(1));
    EXPECT_EQ(array, JsonValue(JsonValue::Array{}));
}

TEST(WriteJson, ObjectKeysComeInByteOrder) {
    JsonValue object = JsonValue::object();
    // The values are passed as plain C++ literals rather than JsonValue.
    insert_json_member(object, "windows", "enabled");
    insert_json_member(object, "ok", true);
    insert_json_member(object, "kind", "test");
    insert_json_member(object, "error", nullptr);
    EXPECT_EQ(write_json_text(object),
              R"({"error":null,"kind":"test","ok":true,"windows":"enabled"})");

    JsonValue mixed = JsonValue::object();
    insert_json_member(mixed, "b", 1);
    insert_json_member(mixed, "\xc3\xa9", 2);
    insert_json_member(mixed, "B", 3);
    insert_json_member(mixed, "a", 4);
    // Keys sort by raw byte: B (0x42) comes before a (0x61), then b, and é is last because its
    // first byte is 0xC3.
    EXPECT_EQ(write_json_text(mixed), "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
}

struct WriteCase {
    const char* name;
    JsonValue value;
    std::string expected;
};

TEST(WriteJson, WritesCompactStandardText) {
    const WriteCase cases[] = {
        {"quotes_and_backslashes", JsonValue("say \"hi\" C:\\dir"), R"("say \"hi\" C:\\dir")"},
        {"line_breaks_and_tabs", JsonValue("a\nb\r\tc"), R"("a\nb\r\tc")"},
        {"other_controls", JsonValue(std::string("\b\f\x01\x1f\0", 5)),
         R"("\b\f\u0001\u001f\u0000")"},
        {"slash_and_del_as_is", JsonValue("/\x7f"), "\"/\x7f\""},
        {"non_ascii_as_is", JsonValue("\xd0\xa2\xd0\xbe \xe2\x80\x94 \xf0\x9f\x98\x80"),
         "\"\xd0\xa2\xd0\xbe \xe2\x80\x94 \xf0\x9f\x98\x80\""},
        {"nested",
         JsonValue(JsonValue::Array{JsonValue::object(), JsonValue(JsonValue::Array{}),
                                    JsonValue(false)}),
         "[{},[],false]"},
        {"integers", JsonValue(JsonValue::Array{JsonValue(-3), JsonValue(std::uint64_t{1} << 63)}),
         "[-3,9223372036854775808]"},
        {"short_doubles", JsonValue(JsonValue::Array{0.1, 1.5, 3.0, 1e100, -2.5e-8}),
         "[0.1,1.5,3.0,1e+100,-2.5e-08]"},
        {"non_finite_as_null",
         JsonValue(JsonValue::Array{std::nan(""), std::numeric_limits<double>::infinity()}),
         "[null,null]"},
        {"string_array", make_json_string_array({"a", "", "c"}), R"(["a","","c"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json_text(c.value), c.expected) << c.name;
}

TEST(WriteJson, DoublesRoundTrip) {
    // Covers a repeating fraction, a value that needs many digits, the smallest subnormal and the
    // largest finite double; each written text must parse back to the same double.
    const double values[] = {0.1, 1.0 / 3.0, 123456789.123456789, 5e-324, 1.7976931348623157e308,
                             -0.0};
    for (double value : values) {
        auto parsed = parse_json(write_json_text(JsonValue(value)));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->as_double(), value) << write_json_text(JsonValue(value));
    }
}

TEST(WriteJson, JsonTextCarriedAsString) {
    JsonValue hotkey = JsonValue::object();
    insert_json_member(hotkey, "registered", true);
    insert_json_member(hotkey, "combo", "Ctrl+Alt+S");
    JsonValue state = JsonValue::object();
    insert_json_member(state, "toggleMain", hotkey);
    const std::string state_text = write_json_text(state);
    // Keys come out sorted, combo before registered, whatever the insertion order.
    ASSERT_EQ(state_text, R"({"toggleMain":{"combo":"Ctrl+Alt+S","registered":true}})");

    JsonValue body = JsonValue::object();
    insert_json_member(body, "state", state_text);
    const std::string body_text = write_json_text(body);
    // The nested text becomes one string value with every inner quote escaped.
    EXPECT_EQ(body_text,
              R"({"state":"{\"toggleMain\":{\"combo\":\"Ctrl+Alt+S\",\"registered\":true}}"})");

    auto parsed = parse_json(body_text);
    ASSERT_TRUE(parsed.ok());
    const JsonValue* carried = get_json_member(*parsed, "state");
    ASSERT_NE(carried, nullptr);
    ASSERT_NE(carried->as_string(), nullptr);
    EXPECT_EQ(*carried->as_string(), state_text);
    // Parsing the carried string must give a value equal to state, so nothing is lost in the trip
    // through a string.
    EXPECT_EQ(*parse_json(*carried->as_string()), state);
}

TEST(WriteJson, InvalidUtf8IsReplacedNotFatal) {
    const std::string replacement = "\xef\xbf\xbd";
    // An invalid byte becomes U+FFFD (EF BF BD) instead of making the write fail.
    EXPECT_EQ(write_json_text(JsonValue("a\xff"
                                        "b")),
              "\"a" + replacement + "b\"");
    // A sequence cut off at the end of the string gives one replacement.
    EXPECT_EQ(write_json_text(JsonValue("end\xe2\x82")), "\"end" + replacement + "\"");

    JsonValue object = JsonValue::object();
    // The key holds an overlong encoding, and the value holds an encoded surrogate and a stray
    // continuation byte; all three are invalid UTF-8.
    insert_json_member(object, "k\xc0\xaf", JsonValue("\xed\xa0\x80z\x80"));
    const std::string text = write_json_text(object);
    // Whatever the count of replacements, the output is valid JSON and UTF-8.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const auto& members = *parsed->as_object();
    ASSERT_EQ(members.size(), 1u);
    // Only the key's prefix and the surviving z are checked, because the number of replacements
    // for each bad run is not fixed.
    EXPECT_EQ(members.begin()->first.rfind("k" + replacement, 0), 0u);
    EXPECT_NE(members.begin()->second.as_string()->find('z'), std::string::npos);
}

}  // namespace
}  // namespace tolvek
