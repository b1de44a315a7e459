#include "signer/job_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace orvik::signer {
namespace {

using nlohmann::json;

// Strings at least this long are lifted out of the text when they can be: the lexer handles a
// short one as fast.
constexpr std::size_t kLiftedLength = 256;

// A string of the text, lifted out before the rest was read: the `token`-th string of the text
// (keys and values counted alike, from 0), whose characters are the `size` bytes at `offset`.
struct LiftedString {
  std::size_t token = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The text with its lifted strings replaced by "".
struct Skeleton {
  std::string text;
  std::vector<LiftedString> lifted;
};

// The number of bytes at the start of `text` that a JSON string holds as they are (any but '"',
// '\\' and the control characters below 0x20), tested eight at a time; `ascii` says whether they
// are all below 0x80.
std::size_t plain_prefix(std::string_view text, bool& ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // The high bit of a byte set where `word` has a byte below `n` (n at most 0x80); it may mark
  // more bytes after the first such byte, never none when there is one.
  const auto below = [](std::uint64_t word, std::uint64_t n) {
    return (word - kOnes * n) & ~word & kHighs;
  };
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    // A byte equal to c is a zero byte of word ^ c.
    if ((below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) | below(word, 0x20)) !=
        0) {
      break;  // the byte loop below finds which byte it is
    }
    seen |= word;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen |= c;
  }
  ascii = (seen & kHighs) == 0;
  return i;
}

// The end of the string token that begins at the quote `quote`, just after its closing quote
// (the text's size when it has none): the first '"' that no backslash escapes.
std::size_t string_token_end(std::string_view text, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// Lifts out every string of at least kLiftedLength bytes that holds neither an escape nor a
// control character, and is valid UTF-8: what the lexer would have made of it is its bytes as they
// are. Every other byte of the text stays for the lexer, which accepts or refuses the skeleton
// exactly where it would the text: up to the first lifted string the two are the same, and each
// lifted string is one that it would have accepted as a string token.
Skeleton lift_long_strings(std::string_view text) {
  Skeleton skeleton;
  std::size_t tokens = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) {
      skeleton.text.append(text.substr(i));
      break;
    }
    skeleton.text.append(text.substr(i, quote - i));
    const std::size_t begin = quote + 1;
    bool ascii = true;
    const std::size_t size = plain_prefix(text.substr(begin), ascii);
    const std::size_t end = begin + size;
    if (size >= kLiftedLength && end < text.size() && text[end] == '"' &&
        (ascii || is_valid_utf8(text.substr(begin, size)))) {
      skeleton.lifted.push_back({.token = tokens, .offset = begin, .size = size});
      skeleton.text.append("\"\"");
      i = end + 1;
    } else {
      i = string_token_end(text, quote);
      skeleton.text.append(text.substr(quote, i - quote));
    }
    ++tokens;
  }
  return skeleton;
}

// Builds the answer's value from the parser's events as the library's own tree builder does (a
// repeated key's last value stands), takes each lifted string back from the text, and holds an
// object answer's "data" string apart.
class AnswerBuilder {
 public:
  AnswerBuilder(std::string_view text, const std::vector<LiftedString>& lifted)
      : text_(text), lifted_(lifted) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
  bool binary(json::binary_t& value) { return add(std::move(value)); }

  bool string(json::string_t& value) {
    const LiftedString* lifted = next_token();
    if (std::exchange(at_data_, false)) {
      // Held apart; its place in the tree stays null until the end, when it is removed.
      data_ = lifted != nullptr ? Data{.lifted = lifted} : Data{.text = std::move(value)};
      return true;
    }
    if (lifted != nullptr) return add(std::string(text_.substr(lifted->offset, lifted->size)));
    return add(std::move(value));
  }

  bool key(json::string_t& name) {
    const LiftedString* lifted = next_token();
    if (lifted != nullptr) name.assign(text_.substr(lifted->offset, lifted->size));
    slot_ = &(*stack_.back())[name];
    at_data_ = stack_.size() == 1 && name == "data";
    return true;
  }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  // The answer, once the events are over; `text` is the text they were read from, and is taken
  // for the document when that was lifted.
  [[nodiscard]] JobAnswer finish(std::string&& text) && {
    JobAnswer answer{.value = std::move(root_)};
    if (data_) {
      answer.value.erase("data");
      answer.data = data_->lifted != nullptr
                        ? substring(std::move(text), data_->lifted->offset, data_->lifted->size)
                        : std::move(data_->text);
    }
    return answer;
  }

 private:
  // The top-level "data" string: lifted, or as the lexer made it.
  struct Data {
    const LiftedString* lifted = nullptr;
    std::string text;
  };

  // `text` cut down to `size` bytes from `offset`, in its own buffer: a 13 MB document is moved,
  // not copied into new memory.
  static std::string substring(std::string&& text, std::size_t offset, std::size_t size) {
    std::string kept = std::move(text);
    kept.resize(offset + size);
    kept.erase(0, offset);
    return kept;
  }

  // The lifted string of the next string token, or none when the lexer read it.
  const LiftedString* next_token() {
    const std::size_t token = tokens_++;
    if (next_lifted_ < lifted_.size() && lifted_[next_lifted_].token == token) {
      return &lifted_[next_lifted_++];
    }
    return nullptr;
  }

  template <class Value>
  bool add(Value&& value) {
    (void)place(json(std::forward<Value>(value)));
    return true;
  }

  bool open(json::value_t type) {
    stack_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Puts `value` where the next value goes: the root, the end of the open array, or the slot of
  // the last key. A value other than a string under the top-level "data" replaces a string held
  // apart before.
  json* place(json&& value) {
    if (std::exchange(at_data_, false)) data_.reset();
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      return &stack_.back()->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  std::string_view text_;
  const std::vector<LiftedString>& lifted_;
  std::size_t tokens_ = 0;
  std::size_t next_lifted_ = 0;
  json root_;
  std::vector<json*> stack_;  // the open arrays and objects, innermost last
  json* slot_ = nullptr;      // the value of the last key
  bool at_data_ = false;      // the next value is the top-level "data" member's
  std::optional<Data> data_;
};

}  // namespace

std::optional<JobAnswer> read_job_answer(std::string body) {
  const Skeleton skeleton = lift_long_strings(body);
  AnswerBuilder builder(body, skeleton.lifted);
  try {
    if (!json::sax_parse(skeleton.text, &builder)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return std::move(builder).finish(std::move(body));
}

}  // namespace orvik::signer
