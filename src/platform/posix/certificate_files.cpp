#include "platform/posix/certificate_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/mutex.hpp"
#include "common/text.hpp"
#include "platform/posix/certificate_gost_engine.hpp"
#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kPkcs12Extensions = {".p12", ".pfx"};
constexpr std::array<std::string_view, 3> kCertificateExtensions = {".pem", ".crt", ".cer"};

bool has_extension(const fs::path& file, std::span<const std::string_view> extensions) {
  const std::string extension = to_lower_ascii(file.extension().string());
  return std::ranges::find(extensions, extension) != extensions.end();
}

// Refuses every password request: a protected key is not usable, and OpenSSL must never prompt on
// the terminal.
int refuse_password(char*, int, int, void*) { return -1; }

// Held while certificate and key files are decoded. With the GOST engine registered, decoding in
// libcrypto is not safe from two threads at once: two store reads (the signer's announcement and a
// diagnostic check) were seen sharing a block that one of them had allocated, and losing an object
// of libcrypto's to the race. Store reads are rare and short; one at a time costs nothing.
Mutex& decoding_mutex() {
  static Mutex mutex;
  return mutex;
}

openssl::Bio memory_bio(const std::string& bytes) {
  return openssl::Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

openssl::X509Stack new_stack() { return openssl::X509Stack(sk_X509_new_null()); }

// Every certificate of `bytes`: the PEM certificates in it, else the one DER certificate it is.
// The error is OpenSSL's reason when there is none.
std::expected<openssl::X509Stack, std::string> read_certificates(const std::string& bytes) {
  openssl::X509Stack certificates = new_stack();
  if (!certificates) return std::unexpected(openssl::take_error_text());
  {
    openssl::Bio bio = memory_bio(bytes);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refuse_password, nullptr)) {
      if (sk_X509_push(certificates.get(), certificate) <= 0) {
        X509_free(certificate);
        return std::unexpected(openssl::take_error_text());
      }
    }
  }
  if (sk_X509_num(certificates.get()) == 0) {
    ERR_clear_error();
    openssl::Bio bio = memory_bio(bytes);
    X509* certificate = d2i_X509_bio(bio.get(), nullptr);
    if (certificate == nullptr) return std::unexpected(openssl::take_error_text());
    if (sk_X509_push(certificates.get(), certificate) <= 0) {
      X509_free(certificate);
      return std::unexpected(openssl::take_error_text());
    }
  }
  ERR_clear_error();  // the PEM reader ends on "no start line"
  return certificates;
}

// Why a private key file may not be used for its permissions, as ssh refuses one: a key that the
// group or others may read (or replace) is not the user's alone, whatever made the file and
// whatever the umask was then. None when only its owner has access.
std::optional<std::string> too_open(const fs::path& file) {
  std::error_code ec;
  const fs::perms permissions = fs::status(file, ec).permissions();
  if (ec) {
    return fmt::format("the permissions of '{}' cannot be read: {}", file.string(), ec.message());
  }
  constexpr fs::perms kOtherUsers = fs::perms::group_all | fs::perms::others_all;
  if ((permissions & kOtherUsers) == fs::perms::none) return std::nullopt;
  return fmt::format(
      "permissions {:04o} for '{}' are too open: a private key file must not be accessible by "
      "the group or others (chmod 600); its key is not used",
      static_cast<unsigned>(permissions & fs::perms::mask), file.string());
}

// True when the key file `file` may be used; traces why not otherwise.
bool private_to_user(const fs::path& file) {
  const auto refused = too_open(file);
  if (refused) trace(fmt::format("certificate store: {}", *refused));
  return !refused;
}

bool holds_pem_private_key(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos &&
         text.find("PRIVATE KEY-----") != std::string_view::npos;
}

// The usable key of `certificate` in PEM `text`; null (with the reason traced) when there is none.
openssl::PKey read_pem_key(const std::string& text, const X509* certificate,
                           std::string_view file_name) {
  openssl::Bio bio = memory_bio(text);
  openssl::PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr));
  if (!key) {
    ERR_clear_error();
    trace(fmt::format("certificate store: the key of {} is protected or unreadable", file_name));
    return nullptr;
  }
  if (X509_check_private_key(certificate, key.get()) != 1) {
    ERR_clear_error();
    trace(
        fmt::format("certificate store: the key of {} does not match its certificate", file_name));
    return nullptr;
  }
  return key;
}

std::expected<StoredCertificate, std::string> read_pem_pair(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  auto certificates = read_certificates(*text);
  if (!certificates) return std::unexpected(certificates.error());
  StoredCertificate stored{.file_name = file.filename().string()};
  stored.certificate.reset(sk_X509_shift(certificates->get()));
  stored.companions = std::move(*certificates);

  if (holds_pem_private_key(*text)) {
    if (private_to_user(file)) {
      stored.key = read_pem_key(*text, stored.certificate.get(), stored.file_name);
    }
    return stored;
  }
  fs::path key_file = file;
  key_file.replace_extension(".key");
  if (!exists_as_regular_file(key_file) || !private_to_user(key_file)) return stored;
  auto key_text = read_file(key_file);
  if (!key_text) {
    trace(fmt::format("certificate store: cannot read {}: {}", key_file.filename().string(),
                      key_text.error()));
    return stored;
  }
  stored.key = read_pem_key(*key_text, stored.certificate.get(), stored.file_name);
  return stored;
}

// The certificates a password-protected PKCS#12 file keeps in plain bags (its key stays closed):
// the one that names a key (a local key id), else the first, and the others as its companions.
void read_plain_certificates(PKCS12* p12, StoredCertificate& stored) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) return;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    if (!PKCS7_type_is_data(safe)) continue;
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
    if (bags == nullptr) continue;
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag ||
          PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
        continue;
      }
      openssl::X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
      if (!certificate) continue;
      const bool names_key = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr;
      if (stored.certificate && !names_key) {
        if (sk_X509_push(stored.companions.get(), certificate.get()) > 0) {
          (void)certificate.release();
        }
        continue;
      }
      if (stored.certificate &&
          sk_X509_push(stored.companions.get(), stored.certificate.get()) > 0) {
        (void)stored.certificate.release();
      }
      stored.certificate = std::move(certificate);
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
}

std::expected<StoredCertificate, std::string> read_pkcs12(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  // A PKCS#12 file is a key file, whether or not its key needs a password; its certificates are
  // read either way.
  const bool key_allowed = private_to_user(file);
  StoredCertificate stored{.file_name = file.filename().string()};
  openssl::Bio bio = memory_bio(*bytes);
  openssl::Pkcs12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) return std::unexpected(openssl::take_error_text());

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), "", &key, &certificate, &chain) == 1) {
    stored.key.reset(key);
    if (!key_allowed) stored.key.reset();
    stored.certificate.reset(certificate);
    if (chain != nullptr) stored.companions.reset(chain);
    if (!stored.companions) stored.companions = new_stack();
    if (!stored.companions) return std::unexpected(openssl::take_error_text());
    if (!stored.certificate && sk_X509_num(stored.companions.get()) > 0) {
      stored.certificate.reset(sk_X509_shift(stored.companions.get()));
    }
    if (!stored.certificate) return std::unexpected("the file holds no certificate");
    if (stored.key && X509_check_private_key(stored.certificate.get(), stored.key.get()) != 1) {
      trace(fmt::format("certificate store: the key of {} does not match its certificate",
                        stored.file_name));
      stored.key.reset();
    }
    ERR_clear_error();
    return stored;
  }
  ERR_clear_error();
  stored.companions = new_stack();
  if (!stored.companions) return std::unexpected(openssl::take_error_text());
  read_plain_certificates(p12.get(), stored);
  ERR_clear_error();
  if (!stored.certificate) return std::unexpected("the file is protected by a password");
  if (key_allowed) {
    trace(fmt::format("certificate store: the key of {} is protected by a password",
                      stored.file_name));
  }
  return stored;
}

}  // namespace

std::expected<std::vector<fs::path>, ComError> list_store_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  if (!fs::exists(folder, ec) && !ec) return files;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    if (has_extension(path, kPkcs12Extensions) || has_extension(path, kCertificateExtensions)) {
      files.push_back(path);
    }
  }
  if (ec) {
    const std::uint32_t hresult =
        ec == std::errc::permission_denied ? kHresultAccessDenied : kHresultFail;
    return std::unexpected(
        ComError{fmt::format("Open: {} (0x{:08X})", ec.message(), hresult), hresult, ""});
  }
  std::ranges::sort(files);
  return files;
}

std::expected<StoredCertificate, std::string> read_store_file(const fs::path& file) {
  (void)enable_gost_engine();
  MutexLock decoding(decoding_mutex());
  auto stored = has_extension(file, kPkcs12Extensions) ? read_pkcs12(file) : read_pem_pair(file);
  if (!stored) return stored;
  stored->thumbprint = openssl::thumbprint_of(stored->certificate.get());
  if (stored->thumbprint.empty()) return std::unexpected(openssl::take_error_text());
  return stored;
}

std::expected<std::vector<StoredCertificate>, ComError> read_store(const fs::path& folder) {
  auto files = list_store_files(folder);
  if (!files) return std::unexpected(files.error());
  std::vector<StoredCertificate> certificates;
  certificates.reserve(files->size());
  for (const fs::path& file : *files) {
    auto stored = read_store_file(file);
    if (!stored) {
      trace(fmt::format("certificate store: skipped {}: {}", file.filename().string(),
                        stored.error()));
      continue;
    }
    const auto copy =
        std::ranges::find(certificates, stored->thumbprint, &StoredCertificate::thumbprint);
    if (copy == certificates.end()) {
      certificates.push_back(std::move(*stored));
      continue;
    }
    // Another copy of a certificate already read: its key serves if the first copies had none,
    // and its companions join theirs.
    if (!copy->key && stored->key) {
      copy->key = std::move(stored->key);
      copy->file_name = std::move(stored->file_name);
    }
    while (X509* companion = sk_X509_shift(stored->companions.get())) {
      if (sk_X509_push(copy->companions.get(), companion) <= 0) X509_free(companion);
    }
  }
  return certificates;
}

openssl::X509Stack read_certificate_folder(const fs::path& folder) {
  openssl::X509Stack certificates = new_stack();
  std::error_code ec;
  if (!certificates || !fs::is_directory(folder, ec)) return certificates;
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    if (it->is_regular_file(type_error) && has_extension(it->path(), kCertificateExtensions)) {
      files.push_back(it->path());
    }
  }
  if (ec) {
    trace(fmt::format("certificate store: cannot list {}: {}", folder.string(), ec.message()));
  }
  std::ranges::sort(files);
  for (const fs::path& file : files) {
    const auto bytes = read_file(file);
    MutexLock decoding(decoding_mutex());
    auto read = bytes ? read_certificates(*bytes) : std::unexpected(bytes.error());
    if (!read) {
      trace(fmt::format("certificate store: skipped {}: {}", file.string(), read.error()));
      continue;
    }
    while (X509* certificate = sk_X509_shift(read->get())) {
      if (sk_X509_push(certificates.get(), certificate) <= 0) X509_free(certificate);
    }
  }
  return certificates;
}

}  // namespace orvik::platform
