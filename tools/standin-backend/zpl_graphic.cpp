/*
 * Decodes a ZPL ~DG download graphic into rows of dots and turns them into a grey PNG.
 * decode_zpl_graphic reads the name, total byte count and bytes-per-row fields. It then walks the
 * hex data, expanding repeat counts and row shorthands into rows of hex characters, which dots_of
 * turns into four dots each. zpl_print_width reads the ^PW width separately, and zpl_graphic_png
 * crops each row to that width when it is smaller than the graphic.
 */
#include "zpl_graphic.hpp"

#include <charconv>
#include <cstdint>

#include "label_image.hpp"

namespace orvik::standin {
namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The next comma-ended field of `text`, which loses it and the comma.
std::optional<std::string_view> take_field(std::string_view& text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto field = text.substr(0, comma);
  text.remove_prefix(comma + 1);
  return field;
}

// The whole field must parse as an int: "812" gives 812, while "", "8a" and a missing field give
// nullopt.
std::optional<int> number(std::optional<std::string_view> field) {
  int value = 0;
  if (!field || field->empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return value;
}

// Every character here is a hex digit, since rows hold only the data's hex characters and the '0'
// and 'F' fills; each gives four dots, most significant bit first, so 'A' gives black, white,
// black, white.
std::vector<bool> dots_of(const std::string& hex) {
  std::vector<bool> dots;
  for (const char c : hex) {
    const int value = *hex_value(c);
    for (int bit = 3; bit >= 0; --bit) dots.push_back(((value >> bit) & 1) != 0);
  }
  return dots;
}

}  // namespace

std::optional<ZplGraphic> decode_zpl_graphic(std::string_view zpl) {
  const auto start = zpl.find("~DG");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = zpl.substr(start + 3);
  const auto name = take_field(rest);
  const auto total = number(take_field(rest));
  const auto bytes_per_row = number(take_field(rest));
  // With ~DGR:LOGO.GRF,8,2, there are 8 / 2 = 4 rows of 2 bytes, 4 hex characters each; a total
  // that is not a multiple of the row length is refused.
  if (!name || !total || !bytes_per_row || *bytes_per_row <= 0 || *total % *bytes_per_row != 0) {
    return std::nullopt;
  }
  // The data runs to the next ^ or ~ command, or to the end of the job.
  const auto end = rest.find_first_of("^~");
  const std::string_view data = rest.substr(0, end);

  const std::size_t row_chars = static_cast<std::size_t>(*bytes_per_row) * 2;
  ZplGraphic graphic{.bytes_per_row = *bytes_per_row};
  std::string row;
  std::string previous;
  int repeat = 0;
  const auto finish_row = [&] {
    previous = row;
    graphic.rows.push_back(dots_of(row));
    row.clear();
  };
  for (const char c : data) {
    if (c == '\r' || c == '\n' || c == ' ') continue;
    // Repeat letters add up until a hex digit uses them: G to Y count 1 to 19 and g to z count 20
    // to 400, so "gHF" writes 20 + 2 = 22 F characters.
    if (c >= 'G' && c <= 'Y') {
      repeat += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      repeat += (c - 'g' + 1) * 20;
    } else if (hex_value(c)) {
      row.append(repeat > 0 ? static_cast<std::size_t>(repeat) : 1, c);
      repeat = 0;
      // A run that overshoots the row is refused rather than carried into the next row.
      if (row.size() > row_chars) return std::nullopt;
      if (row.size() == row_chars) finish_row();
    } else if (c == ',' || c == '!') {
      // With 4 characters a row, "A," gives the row "A000" and "A!" gives "AFFF".
      row.resize(row_chars, c == ',' ? '0' : 'F');
      finish_row();
    } else if (c == ':') {
      // ':' must start a row and needs an earlier row to copy.
      if (!row.empty() || graphic.rows.empty()) return std::nullopt;
      row = previous;
      finish_row();
    } else {
      return std::nullopt;
    }
  }
  // A trailing partial row, or a row count other than total / bytes_per_row, makes the whole
  // graphic fail.
  if (!row.empty() || graphic.height() != *total / *bytes_per_row) return std::nullopt;
  return graphic;
}

std::optional<int> zpl_print_width(std::string_view zpl) {
  const auto start = zpl.find("^PW");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = zpl.substr(start + 3);
  // Only the digits right after ^PW count: "^PW812^LL" gives 812, and ^PW followed by a non-digit
  // gives nullopt.
  const auto end = rest.find_first_not_of("0123456789");
  return number(rest.substr(0, end));
}

std::expected<PrintedImage, std::string> zpl_graphic_png(const ZplGraphic& graphic, int width) {
  const int dots = graphic.bytes_per_row * 8;
  // With 104 bytes a row the graphic is 832 dots wide: width 812 crops 20 dots from the right of
  // each row, while 0 or 900 keep all 832.
  if (width <= 0 || width > dots) width = dots;
  PrintedImage image{.width = width, .height = graphic.height()};
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(image.height));
  for (const auto& row : graphic.rows) {
    // Black dots become grey value 0 and white dots 255.
    for (int x = 0; x < width; ++x) pixels.push_back(row[static_cast<std::size_t>(x)] ? 0 : 255);
  }
  auto png = encode_grey_png(image.width, image.height, pixels);
  // An encoding error is passed on as the text given by encode_grey_png.
  if (!png) return std::unexpected(png.error());
  image.png = std::move(*png);
  return image;
}

}  // namespace orvik::standin
