#include "signer/job_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::signer {
namespace {

using nlohmann::json;

// Long enough to be lifted out of the text before the rest is read.
const std::string kLong(300, 'A');
const std::string kLongCyrillic = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "ж";
  return text;
}();

// Every answer is read as the JSON library reads it into a tree: the same texts refused, the same
// value, a repeated member's last value standing; only the top-level "data" string is apart.
TEST(JobAnswerTest, ReadsWhatTheTreeParserReads) {
  const std::vector<std::string> texts = {
      // Lifted, and not.
      R"({"type": "sign", "data": ")" + kLong + R"(", "detached": true})",
      R"({"data": "aGVsbG8=", "id": 7})",
      R"({"data": ")" + kLongCyrillic + R"("})",
      R"({"data": ")" + kLong + R"(\/)" + kLong + R"("})",  // an escape: the lexer's
      R"({"data": "a\"b", "x": ")" + kLong + R"("})",       // an escaped quote before a long string
      [] {  // the same before a long run between strings that is no string
        std::string text = R"(["\"")";
        for (int i = 0; i < 150; ++i) text += ", 1";
        return text + R"(, "x"])";
      }(),
      R"({"id": ")" + kLong + R"(", ")" + kLong + R"(": [")" + kLong + R"("]})",  // long keys too
      "{\"data\": \"" + kLong + "\x7F\"}",          // DEL stands in a string as it is
      "\xEF\xBB\xBF{\"data\": \"" + kLong + "\"}",  // a byte order mark
      // A repeated "data": the last one counts, whatever its type.
      R"({"data": ")" + kLong + R"(", "data": 5})",
      R"({"data": 5, "data": ")" + kLong + R"("})",
      R"({"data": ")" + kLong + R"(", "data": "short"})",
      R"({"data": ")" + kLong + R"(", "data": {"data": ")" + kLong + R"("}})",
      R"({"data": [")" + kLong + R"("], "data": null})",
      // "data" below the top level is an ordinary member.
      R"({"job": {"data": ")" + kLong + R"("}})",
      R"([{"data": ")" + kLong + R"("}, "data"])",
      R"(")" + kLong + R"(")",
      // Numbers beyond 64 bits, and beyond a double.
      R"({"byte_length": 18446744073709551616, "data": ")" + kLong + R"("})",
      R"({"byte_length": -9223372036854775809})",
      R"({"byte_length": 1e400, "data": ")" + kLong + R"("})",
      // Refused: strings the lexer would not take, and texts that are no JSON after a long string.
      "{\"data\": \"" + kLong + "\n" + kLong + "\"}",        // a raw line break
      "{\"data\": \"" + kLong + "\xC0\x80\"}",               // an overlong form
      "{\"data\": \"" + kLong + "\xED\xA0\x80\"}",           // a surrogate
      "{\"data\": \"" + kLong + "\x80\"}",                   // a lone continuation byte
      "{\"data\": \"" + kLong + "\xF4\x90\x80\x80\"}",       // beyond U+10FFFF
      R"({"data": ")" + kLong,                               // no closing quote
      R"({"data": ")" + kLong + R"(\)",                      // a backslash at the end
      R"({"data": ")" + kLong + R"(", })",                   // a trailing comma
      R"({"data": ")" + kLong + R"("} x)",                   // something after the value
      R"({"data": ")" + kLong + R"(" ")" + kLong + R"("})",  // two strings in a row
      R"({")" + kLong + R"("})",                             // a key without a value
      R"({"a": "\u12", "data": ")" + kLong + R"("})",        // a broken escape before a long string
      "",
      "  ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto read = read_job_answer(text);
    ASSERT_EQ(read.has_value(), !tree.is_discarded());
    if (!read) continue;
    const auto data = tree.is_object() ? tree.find("data") : tree.end();
    if (tree.is_object() && data != tree.end() && data->is_string()) {
      ASSERT_TRUE(read->data);
      EXPECT_EQ(*read->data, data->get_ref<const std::string&>());
      EXPECT_FALSE(read->value.contains("data"));
      json whole = read->value;
      whole["data"] = *read->data;
      EXPECT_EQ(whole, tree);
    } else {
      EXPECT_FALSE(read->data);
      EXPECT_EQ(read->value, tree);
    }
  }
}

}  // namespace
}  // namespace orvik::signer
