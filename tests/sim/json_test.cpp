// The JSON writer: nesting, commas and strings that read back as written.
#include <gtest/gtest.h>

#include "json_writer.h"
#include "json_parse.h"

namespace {

TEST(JsonWriter, NestedValuesReadBackAsWritten) {
    // The NUL is added as a char because a string literal converted to std::string would end
    // there. The space after \xff matters too: a hex escape takes every hex digit that follows, so
    // it would swallow the "e" of "end".
    const std::string odd = std::string("quote \" back \\ line\n tab\t nul ") + '\0' + " \x01 \x7f \xff end";
    fota_json::JsonWriter j;
    j.begin_object();
    j.key("name").value(odd);
    j.key("empty").begin_array().end_array();
    j.key("items").begin_array().value(1).value(uint64_t{18446744073709551615u}).value(-7).value(true).null();
    j.begin_object().key("x").value(0.25).end_object().end_array();
    j.key("inner").begin_object().end_object();
    j.end_object();
    JsonValue v = JsonReader::parse(j.text());
    EXPECT_EQ(v["name"].s, odd);
    EXPECT_TRUE(v["empty"].items.empty());
    ASSERT_EQ(v["items"].items.size(), 6u);
    EXPECT_EQ(v["items"][0].n, 1);
    // Compared as floating point: 2^64 - 1 has no exact double and rounds to 2^64, so this cannot
    // notice an error in the last digits.
    EXPECT_EQ(v["items"][1].n, 18446744073709551615.0);
    EXPECT_EQ(v["items"][2].n, -7);
    EXPECT_TRUE(v["items"][3].b);
    EXPECT_EQ(v["items"][4].kind, JsonValue::null);
    EXPECT_EQ(v["items"][5]["x"].n, 0.25);
    EXPECT_EQ(v["inner"].kind, JsonValue::object);
}

TEST(JsonReader, RefusesWhatIsNotOneValue) {
    // In order: no value, an unclosed object, a trailing comma, a missing comma, a second value
    // after the first, an unclosed string, a repeated key and a cut-off null.
    for (const char* bad : {"", "{", "{\"a\":1,}", "[1 2]", "{\"a\":1}{}", "\"cut", "{\"a\":1,\"a\":2}", "nul"})
        EXPECT_THROW(JsonReader::parse(bad), std::runtime_error) << bad;
}

}  // namespace
