/*
 * Reads the certificates kept in a folder, lists those usable for signing, reports every one, and
 * signs data with a chosen certificate in CAdES-BES form. Each public call reads the folder again
 * through read_store, so the store keeps no certificate between calls. The only state it holds is
 * an optional fixed folder. Without one, the folder comes from ASSISTANT_CERT_STORE, then
 * LOCALAPPDATA, then the platform's local application data folder. Signing checks the input size,
 * finds the certificate by normalized thumbprint, checks its validity and key, builds a checked
 * chain, and only then signs.
 */
#include "platform/certificate_store.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/posix/certificate_cades.hpp"
#include "platform/posix/certificate_chain.hpp"
#include "platform/posix/certificate_files.hpp"
#include "platform/posix/certificate_folder_store.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A closed interval: both the start and the end instants count as inside.
struct Validity {
  system_clock::time_point from;
  system_clock::time_point to;

  // Inclusive at both ends, so a certificate still counts as valid at the exact second of its
  // notAfter time.
  [[nodiscard]] bool contains(system_clock::time_point now) const {
    return from <= now && now <= to;
  }
};

// ASN1_TIME_to_tm fills the fields in UTC, so the time point is built from calendar fields rather
// than through mktime, which would apply the local time zone. The error names the field it was
// reading, e.g. "ValidToDate: the date cannot be read".
std::expected<system_clock::time_point, ComError> read_time(const ASN1_TIME* time,
                                                            std::string_view member) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    // Empties OpenSSL's error queue so this failure is not picked up by a later, unrelated OpenSSL
    // call.
    ERR_clear_error();
    return std::unexpected(
        ComError{fmt::format("{}: the date cannot be read (0x{:08X})", member, kHresultFail),
                 kHresultFail, ""});
  }
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 becomes month 1.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  // The sum is in seconds and is cast to the clock's own duration, so the result has whole-second
  // precision.
  return time_point_cast<system_clock::duration>(day + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                                 seconds{tm.tm_sec});
}

// The start is read first and the first failure is returned, so a certificate with both dates
// unreadable reports ValidFromDate.
std::expected<Validity, ComError> read_validity(const X509* certificate) {
  auto from = read_time(X509_get0_notBefore(certificate), "ValidFromDate");
  if (!from) return std::unexpected(from.error());
  auto to = read_time(X509_get0_notAfter(certificate), "ValidToDate");
  if (!to) return std::unexpected(to.error());
  return Validity{*from, *to};
}

// Attribute types of Russian qualified certificates, named as the Windows certificate store names
// them, so a subject reads the same on both and a certificate's label shows words, not numbers.
struct NamedType {
  std::string_view object_identifier;
  std::string_view name;
};
// Looked up by exact dotted text only after the switch in attribute_type finds no name for the
// NID.
constexpr std::array<NamedType, 5> kRussianTypes = {{
    {"1.2.643.3.131.1.1", "ИНН"},
    {"1.2.643.100.1", "ОГРН"},
    {"1.2.643.100.5", "ОГРНИП"},
    {"1.2.643.100.3", "СНИЛС"},
    {"1.2.643.100.4", "ИНН ЮЛ"},
}};

// The name of an attribute type: its RFC 2253 keyword when it has one; the Windows store's name
// for the holder's surname, given name and title ("SN", "G", "T") and for the Russian attributes
// above; else its dotted object identifier (OpenSSL's own short names such as "GN" or "SNILS" mean
// nothing to other readers).
std::string attribute_type(const ASN1_OBJECT* object) {
  // Types with a known NID get a fixed short name; every other type falls through to its dotted
  // identifier.
  switch (OBJ_obj2nid(object)) {
    case NID_commonName:
      return "CN";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "ST";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_countryName:
      return "C";
    case NID_streetAddress:
      return "STREET";
    case NID_domainComponent:
      return "DC";
    case NID_userId:
      return "UID";
    case NID_surname:
      return "SN";
    case NID_givenName:
      return "G";
    case NID_title:
      return "T";
    default:
      break;
  }
  std::array<char, 128> text{};
  // The last argument 1 forces the dotted numeric form even when OpenSSL knows a name. OBJ_obj2txt
  // returns the full length it needed, so a length at or above 128 means the text was cut, and "?"
  // is returned instead of a truncated identifier.
  const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return "?";
  const std::string_view dotted(text.data(), static_cast<std::size_t>(length));
  const auto russian = std::ranges::find(kRussianTypes, dotted, &NamedType::object_identifier);
  if (russian != kRussianTypes.end()) return std::string(russian->name);
  return std::string(dotted);
}

// RFC 2253 text (last RDN first, values escaped) with UTF-8 kept as it is, its attribute types
// named as above.
std::string subject_of(const X509* certificate) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  // A missing name or a failed BIO gives an empty subject rather than an error.
  if (!bio || name == nullptr) return {};
  // Dropping ESC_MSB stops bytes above 0x7F from being escaped as hex, so UTF-8 values stay
  // readable.
  const unsigned long value_flags = ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  int previous_set = -1;
  // Entries are walked from last to first, the order RFC 2253 prints them in.
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Entries that share a set index form one multi-valued RDN and are joined with "+". For
    // example, sets 0, 1, 1 are read as i=2 (set 1, no separator), then i=1 ("+"), then i=0 (","),
    // giving "X=..+Y=..,Z=..".
    const int set = X509_NAME_ENTRY_set(entry);
    if (previous_set != -1) BIO_puts(bio.get(), set == previous_set ? "+" : ",");
    previous_set = set;
    BIO_puts(bio.get(), attribute_type(X509_NAME_ENTRY_get_object(entry)).c_str());
    BIO_puts(bio.get(), "=");
    // One value that cannot be printed makes the whole subject empty, not just that part.
    if (ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), value_flags) < 0) {
      return {};
    }
  }
  return openssl::bio_text(bio.get());
}

// Formats as day.month.year in the process's local time zone. A failed conversion gives an empty
// string.
std::string local_date(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%d.%m.%Y", &local);
  return std::string(text.data(), length);
}

std::expected<fs::path, ComError> store_folder() {
  const Environment& environment = Environment::process();
  // A variable that is set but empty counts as unset, and so does one that Environment drops as
  // invalid UTF-8.
  if (auto folder = environment.variable("ASSISTANT_CERT_STORE"); folder && !folder->empty()) {
    return fs::path(*folder);
  }
  if (auto base = environment.variable("LOCALAPPDATA"); base && !base->empty()) {
    return fs::path(*base) / "orvik" / "certificates";
  }
  if (auto base = Paths::system().local_app_data(environment)) {
    return *base / "orvik" / "certificates";
  }
  return std::unexpected(ComError{
      fmt::format("Open: the certificate store folder is unknown (0x{:08X})", kHresultFail),
      kHresultFail, ""});
}

// An error that carries only its message text; the second field is value-initialized and the third
// is empty.
ComError own_message(std::string_view message) { return ComError{std::string(message), {}, ""}; }

class PosixCertificateStore final : public CertificateStore {
 public:
  // Without a folder, the current user's folder is resolved at every call.
  explicit PosixCertificateStore(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

  // Only certificates that have a private key and are valid at the one instant taken here are
  // listed. One certificate with unreadable dates fails the whole listing instead of being
  // skipped.
  std::expected<std::vector<CertificateListing>, ComError> list_certificates() const override {
    auto store = open_store();
    if (!store) return std::unexpected(store.error());
    const auto now = system_clock::now();
    std::vector<CertificateListing> listings;
    for (const StoredCertificate& stored : *store) {
      auto validity = read_validity(stored.certificate.get());
      if (!validity) return std::unexpected(validity.error());
      if (!stored.key || !validity->contains(now)) continue;
      listings.push_back({.thumbprint = stored.thumbprint,
                          .subject = subject_of(stored.certificate.get()),
                          .valid_to = local_date(validity->to)});
    }
    return listings;
  }

  // Unlike list_certificates, every certificate is reported, including ones without a key or
  // outside their validity, each with both facts.
  std::expected<std::vector<InventoryEntry>, ComError> inventory() const override {
    auto store = open_store();
    if (!store) return std::unexpected(store.error());
    const auto now = system_clock::now();
    std::vector<InventoryEntry> entries;
    for (const StoredCertificate& stored : *store) {
      auto validity = read_validity(stored.certificate.get());
      if (!validity) return std::unexpected(validity.error());
      entries.push_back({.thumbprint = stored.thumbprint,
                         .has_private_key = stored.key != nullptr,
                         .valid_now = validity->contains(now)});
    }
    return entries;
  }

  std::expected<std::string, ComError> sign_binary(std::span<const std::uint8_t> data,
                                                   std::string_view thumbprint,
                                                   bool detached) const override {
    return sign(data, thumbprint, detached);
  }

  std::expected<std::string, ComError> sign_text(std::string_view text, std::string_view thumbprint,
                                                 bool detached) const override {
    // The text's bytes are signed as they are, with no encoding change and no terminating null.
    return sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, thumbprint,
                detached);
  }

 private:
  // Without a fixed folder, the folder is resolved again on every call, so environment changes
  // apply to the next call.
  std::expected<fs::path, ComError> folder() const {
    if (folder_) return *folder_;
    return store_folder();
  }

  std::expected<std::vector<StoredCertificate>, ComError> open_store() const {
    auto folder = this->folder();
    if (!folder) return std::unexpected(folder.error());
    return read_store(*folder);
  }

  // The checks run in a fixed order, and that order decides which error the caller sees. For
  // example, an expired certificate without a key reports kCertificateNotValidNow, not
  // kNoPrivateKey.
  std::expected<std::string, ComError> sign(std::span<const std::uint8_t> data,
                                            std::string_view thumbprint, bool detached) const {
    // Size is checked before any disk access, so empty or oversized input fails even when the
    // store cannot be opened.
    if (data.empty() || data.size() > kMaxSignedBytes) {
      return std::unexpected(own_message(kBadDocumentSize));
    }
    // The folder is resolved once and passed to both read_store and checked_chain, so the
    // certificate and its chain come from the same folder.
    auto folder = this->folder();
    if (!folder) return std::unexpected(folder.error());
    auto store = read_store(*folder);
    if (!store) return std::unexpected(store.error());
    const std::string wanted = normalize_thumbprint(thumbprint);
    const auto stored = std::ranges::find(*store, wanted, &StoredCertificate::thumbprint);
    // An empty normalized thumbprint is rejected even if some stored entry has an empty
    // thumbprint.
    if (wanted.empty() || stored == store->end()) {
      return std::unexpected(own_message(kCertificateNotFound));
    }
    auto validity = read_validity(stored->certificate.get());
    if (!validity) return std::unexpected(validity.error());
    if (!validity->contains(system_clock::now())) {
      return std::unexpected(own_message(kCertificateNotValidNow));
    }
    if (!stored->key) return std::unexpected(own_message(kNoPrivateKey));
    // The chain is built from the certificate, the companions read with it, and the same folder.
    auto chain = checked_chain(stored->certificate.get(), stored->companions.get(), *folder);
    if (!chain) return std::unexpected(chain.error());
    return sign_cades_bes(stored->certificate.get(), stored->key.get(), chain->get(), data,
                          detached);
  }

  const std::optional<fs::path> folder_;  // constant after construction
};

}  // namespace

// A function-local static, built on the first call and shared after that. It has no fixed folder,
// so the folder is resolved on every call.
const CertificateStore& CertificateStore::system() {
  static const PosixCertificateStore store(std::nullopt);
  return store;
}

// Each call makes a separate store that always reads the given folder.
std::unique_ptr<CertificateStore> make_folder_certificate_store(fs::path folder) {
  return std::make_unique<PosixCertificateStore>(std::move(folder));
}

}  // namespace orvik::platform
