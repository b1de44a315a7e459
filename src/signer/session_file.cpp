/*
 * Keeps the signer session id in a file sealed through UserDataProtection. store_signer_session
 * seals the id's bytes and replaces the file with the blob. load_signer_session reads the blob,
 * unseals it, and accepts the result only as a short id. Load failures give an empty string and
 * store failures give false.
 */
#include "signer/session_file.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/user_data_protection.hpp"
#include "trace/trace.hpp"

namespace orvik::signer {
namespace {

// Longest id accepted on load; a longer one counts as nothing stored.
constexpr std::size_t kMaxStoredId = 128;

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string load_signer_session(const std::filesystem::path& file,
                                const platform::UserDataProtection& protection) {
  // Not a regular file (a FIFO would hold the thread): nothing stored.
  if (!exists_as_regular_file(file)) return {};
  const auto blob = read_file(file);
  if (!blob) {
    trace("signer: the stored session cannot be read: {}", blob.error());
    return {};
  }
  const auto data = protection.unprotect(
      std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
  if (!data) {
    trace("signer: the stored session cannot be opened: {}", data.error());
    return {};
  }
  std::string id(data->begin(), data->end());
  // An id too long or holding any other character is dropped silently, unlike a read or unseal
  // failure, which is traced.
  if (!is_valid_utf8(id) || id.size() > kMaxStoredId || !std::ranges::all_of(id, is_id_character)) {
    return {};
  }
  return id;
}

bool store_signer_session(const std::filesystem::path& file, std::string_view id,
                          const platform::UserDataProtection& protection) {
  const auto blob = protection.protect(
      std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), kSessionDescription);
  if (!blob) {
    trace("signer: the session cannot be sealed: {}", blob.error());
    return false;
  }
  // The sealed bytes are written as they are, not as text.
  const auto written = platform::replace_private_file(
      file, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  if (!written) trace("signer: the session cannot be kept: {}", written.error());
  return written.has_value();
}

}  // namespace orvik::signer
