/*
 * Small helpers over OpenSSL that turn error-queue entries, memory BIO contents and SHA-1
 * thumbprints into strings.
 */
#include "platform/posix/certificate_openssl.hpp"

#include <openssl/err.h>

#include <fmt/format.h>
#include <array>

namespace orvik::platform::openssl {

std::string take_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  // ERR_error_string_n truncates the text to the buffer and always terminates it.
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory is not NUL-terminated, so exactly size bytes are copied.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string thumbprint_of(const X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest.data(), &length) != 1) return {};
  std::string text;
  // SHA-1 gives 20 bytes, hence 40 hex characters.
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02X}", digest[i]);
  return text;
}

}  // namespace orvik::platform::openssl
