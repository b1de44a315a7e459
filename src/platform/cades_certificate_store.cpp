/*
 * Lists, inventories and signs with the certificates of the current user's store "My" through
 * CAdESCOM automation objects that the given runtime creates. Each public operation opens the
 * store afresh and walks the certificates through the small converters above, which turn a value
 * of the wrong kind into a type-mismatch or plain-message ComError. Apart from the Find and
 * by-value fallbacks in signing, the first failed call ends the operation and its ComError is
 * returned unchanged. Signing runs in a fixed order: size check, thumbprint search, validity and
 * key checks, then CPSigner and CadesSignedData setup and the SignCades call. The store's only
 * state is the runtime reference and the clock, both fixed at construction.
 */
#include "platform/cades_certificate_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "common/base64.hpp"

namespace orvik::platform {
namespace {

using Object = std::shared_ptr<AutomationObject>;

// Names given to runtime_.create; a signing creates them in this order: store, signer, signed
// data.
constexpr std::string_view kStoreProgId = "CAdESCOM.Store";
constexpr std::string_view kSignerProgId = "CAdESCOM.CPSigner";
constexpr std::string_view kSignedDataProgId = "CAdESCOM.CadesSignedData";

// The arguments of the calls, as the component numbers them.
constexpr std::int64_t kCurrentUserStore = 2;
constexpr std::int64_t kMaximumAllowed = 2;
constexpr std::int64_t kFindBySha1Hash = 0;
constexpr std::int64_t kSignerIncludesWholeChain = 1;
constexpr std::int64_t kContentIsBase64OfBinary = 1;
constexpr std::int64_t kCadesBes = 1;
constexpr std::int64_t kEncodeBase64 = 0;

// A refusal of this code's own: the message alone, with an empty HRESULT and an empty third field.
ComError own_message(std::string_view message) { return ComError{std::string(message), {}, ""}; }

// Gives messages such as "ValidToDate: the value is not a date (0x80020005)" and carries the
// HRESULT as well.
ComError type_mismatch(std::string_view member, std::string_view what) {
  return ComError{fmt::format("{}: {} (0x{:08X})", member, what, kHresultTypeMismatch),
                  kHresultTypeMismatch, ""};
}

// Takes the value by value so the shared_ptr can be moved out. A variant holding a null pointer
// counts as "not an object", and that error has no HRESULT.
std::expected<Object, ComError> as_object(AutomationValue value, std::string_view member) {
  if (auto* object = std::get_if<Object>(&value); object != nullptr && *object) {
    return std::move(*object);
  }
  return std::unexpected(ComError{fmt::format("{}: CAdESCOM вернул не объект.", member), {}, ""});
}

std::expected<std::string, ComError> as_text(const AutomationValue& value,
                                             std::string_view member) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::unexpected(type_mismatch(member, "the value is not text"));
}

// Accepts an integer, or a finite double truncated toward zero (3.9 gives 3). NaN, infinity and
// every other kind are a type mismatch.
std::expected<std::int64_t, ComError> as_count(const AutomationValue& value,
                                               std::string_view member) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* number = std::get_if<double>(&value); number && std::isfinite(*number)) {
    return static_cast<std::int64_t>(*number);
  }
  return std::unexpected(type_mismatch(member, "the value is not a number"));
}

// A finite plain double is taken as an automation day count, so 46365.75 is accepted like a date
// value.
std::expected<AutomationDate, ComError> as_date(const AutomationValue& value,
                                                std::string_view member) {
  if (const auto* date = std::get_if<AutomationDate>(&value)) return *date;
  if (const auto* number = std::get_if<double>(&value); number && std::isfinite(*number)) {
    return AutomationDate{*number};
  }
  return std::unexpected(type_mismatch(member, "the value is not a date"));
}

// A boolean as the component may give it; anything that does not convert counts as false.
bool as_flag(const AutomationValue& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer != 0;
  if (const auto* number = std::get_if<double>(&value)) return *number != 0;
  // Text is lower-cased for ASCII letters only, so "True" matches while any non-ASCII text such as
  // "ключ" stays unchanged and counts as false.
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string lower;
    for (char c : *text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return lower == "true" || lower == "-1" || lower == "1";
  }
  return false;
}

// The range is inclusive at both ends, so a certificate whose ValidToDate equals now still counts
// as valid.
struct Validity {
  AutomationDate from;
  AutomationDate to;
  [[nodiscard]] bool contains(AutomationDate now) const {
    return from.days <= now.days && now.days <= to.days;
  }
};

// Reads ValidFromDate first; if it fails, ValidToDate is never read.
std::expected<Validity, ComError> read_validity(AutomationObject& certificate) {
  auto from = certificate.get("ValidFromDate");
  if (!from) return std::unexpected(std::move(from.error()));
  auto from_date = as_date(*from, "ValidFromDate");
  if (!from_date) return std::unexpected(std::move(from_date.error()));
  auto to = certificate.get("ValidToDate");
  if (!to) return std::unexpected(std::move(to.error()));
  auto to_date = as_date(*to, "ValidToDate");
  if (!to_date) return std::unexpected(std::move(to_date.error()));
  return Validity{*from_date, *to_date};
}

// HasPrivateKey is called as a method. An answer of an odd kind becomes false through as_flag, so
// it means "no key" rather than an error; only a failed call is an error.
std::expected<bool, ComError> has_private_key(AutomationObject& certificate) {
  auto answer = certificate.call("HasPrivateKey", {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return as_flag(*answer);
}

std::expected<std::string, ComError> text_member(AutomationObject& object,
                                                 std::string_view member) {
  auto value = object.get(member);
  if (!value) return std::unexpected(std::move(value.error()));
  return as_text(*value, member);
}

// Count goes through as_count, so a double count is accepted and truncated.
std::expected<std::int64_t, ComError> count_of(AutomationObject& collection) {
  auto count = collection.get("Count");
  if (!count) return std::unexpected(std::move(count.error()));
  return as_count(*count, "Count");
}

// Indexes are 1-based, as items and find_certificate both count them.
std::expected<Object, ComError> item_of(AutomationObject& collection, std::int64_t index) {
  const AutomationValue arguments[] = {index};
  auto item = collection.call("Item", arguments);
  if (!item) return std::unexpected(std::move(item.error()));
  return as_object(std::move(*item), "Item");
}

// Drops ASCII white space only. The signature text can arrive broken into lines, and the caller
// gets it as a single run.
void remove_white_space(std::string& text) {
  std::erase_if(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

// Holds no per-call state. Each operation builds its own automation objects, so certificates are
// never cached between calls.
class CadesCertificateStore final : public CertificateStore {
 public:
  CadesCertificateStore(const AutomationRuntime& runtime, std::function<AutomationDate()> now)
      : runtime_(runtime), now_(std::move(now)) {}

  // now_ is read once, so every certificate is judged against the same instant. Validity and key
  // are read first, and Thumbprint and SubjectName only for certificates that are kept, so a
  // skipped certificate's text members are never touched.
  std::expected<std::vector<CertificateListing>, ComError> list_certificates() const override {
    auto certificates = open_certificates();
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    const AutomationDate now = now_();
    std::vector<CertificateListing> listings;
    for (const Object& certificate : *certificates) {
      auto validity = read_validity(*certificate);
      if (!validity) return std::unexpected(std::move(validity.error()));
      auto key = has_private_key(*certificate);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key || !validity->contains(now)) continue;
      auto thumbprint = text_member(*certificate, "Thumbprint");
      if (!thumbprint) return std::unexpected(std::move(thumbprint.error()));
      auto subject = text_member(*certificate, "SubjectName");
      if (!subject) return std::unexpected(std::move(subject.error()));
      // valid_to can be empty when the date falls outside what automation_date_text accepts.
      listings.push_back({.thumbprint = normalize_thumbprint(*thumbprint),
                          .subject = std::move(*subject),
                          .valid_to = automation_date_text(validity->to)});
    }
    return listings;
  }

  // Lists every certificate, whatever its key or validity. SubjectName is never read here, so a
  // failing SubjectName cannot fail the inventory.
  std::expected<std::vector<InventoryEntry>, ComError> inventory() const override {
    auto certificates = open_certificates();
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    const AutomationDate now = now_();
    std::vector<InventoryEntry> entries;
    for (const Object& certificate : *certificates) {
      auto validity = read_validity(*certificate);
      if (!validity) return std::unexpected(std::move(validity.error()));
      auto thumbprint = text_member(*certificate, "Thumbprint");
      if (!thumbprint) return std::unexpected(std::move(thumbprint.error()));
      auto key = has_private_key(*certificate);
      if (!key) return std::unexpected(std::move(key.error()));
      entries.push_back({.thumbprint = normalize_thumbprint(*thumbprint),
                         .has_private_key = *key,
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
    // The text's bytes are signed exactly as stored, with no change of encoding.
    return sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, thumbprint,
                detached);
  }

 private:
  // The second argument is the message used when the component cannot be created; that error
  // carries no HRESULT.
  std::expected<Object, ComError> create(std::string_view prog_id) const {
    return runtime_.create(prog_id, kCadesComponentMissing);
  }

  // The current user's store "My", opened with the most access allowed: its collection of
  // certificates.
  std::expected<Object, ComError> open_collection() const {
    auto store = create(kStoreProgId);
    if (!store) return std::unexpected(std::move(store.error()));
    // Store location, store name and open mode, in the order the Open call takes them.
    const AutomationValue arguments[] = {kCurrentUserStore, std::string("My"), kMaximumAllowed};
    if (auto opened = (*store)->call("Open", arguments); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    auto certificates = (*store)->get("Certificates");
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    return as_object(std::move(*certificates), "Certificates");
  }

  // Every certificate of the store, in store order.
  std::expected<std::vector<Object>, ComError> open_certificates() const {
    auto collection = open_collection();
    if (!collection) return std::unexpected(std::move(collection.error()));
    return items(**collection);
  }

  // A Count of zero or below gives an empty vector. Any failed Item ends the whole read.
  static std::expected<std::vector<Object>, ComError> items(AutomationObject& collection) {
    auto count = count_of(collection);
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<Object> result;
    for (std::int64_t index = 1; index <= *count; ++index) {
      auto item = item_of(collection, index);
      if (!item) return std::unexpected(std::move(item.error()));
      result.push_back(std::move(*item));
    }
    return result;
  }

  // The certificate with the normal thumbprint `wanted`: by "Find", else by reading every
  // thumbprint; none when the store has no such certificate.
  static std::expected<std::optional<Object>, ComError> find_certificate(
      AutomationObject& collection, const std::string& wanted) {
    // The thumbprint is passed in its normalised form.
    const AutomationValue arguments[] = {kFindBySha1Hash, wanted};
    // A failed Find, or a Find that returns no object, falls through silently to the full scan. An
    // error from Count or Item on the found collection, by contrast, is returned.
    if (auto found = collection.call("Find", arguments); found) {
      if (auto found_collection = as_object(std::move(*found), "Find"); found_collection) {
        auto count = count_of(**found_collection);
        if (!count) return std::unexpected(std::move(count.error()));
        // A Find with zero matches also falls through, so a miss is only reported after every
        // thumbprint has been read.
        if (*count >= 1) {
          auto item = item_of(**found_collection, 1);
          if (!item) return std::unexpected(std::move(item.error()));
          return std::optional<Object>(std::move(*item));
        }
      }
    }
    auto count = count_of(collection);
    if (!count) return std::unexpected(std::move(count.error()));
    for (std::int64_t index = 1; index <= *count; ++index) {
      auto item = item_of(collection, index);
      if (!item) return std::unexpected(std::move(item.error()));
      auto thumbprint = text_member(**item, "Thumbprint");
      if (!thumbprint) return std::unexpected(std::move(thumbprint.error()));
      // The first certificate whose normalised thumbprint is equal wins. Returning *item copies
      // the shared_ptr.
      if (normalize_thumbprint(*thumbprint) == wanted) return std::optional<Object>(*item);
    }
    return std::optional<Object>();
  }

  std::expected<std::string, ComError> sign(std::span<const std::uint8_t> data,
                                            std::string_view thumbprint, bool detached) const {
    // Checked before any object is created, so a refused size never reaches the component.
    if (data.empty() || data.size() > kMaxSignedBytes) {
      return std::unexpected(own_message(kBadDocumentSize));
    }
    auto collection = open_collection();
    if (!collection) return std::unexpected(std::move(collection.error()));
    // Normalised once, so Find and the scan both compare against the same form.
    const std::string wanted = normalize_thumbprint(thumbprint);
    auto found = find_certificate(**collection, wanted);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(own_message(kCertificateNotFound));
    const Object certificate = std::move(**found);

    // Validity and key are checked before the signer exists: an unusable certificate costs only
    // the store object.
    auto validity = read_validity(*certificate);
    if (!validity) return std::unexpected(std::move(validity.error()));
    if (!validity->contains(now_())) return std::unexpected(own_message(kCertificateNotValidNow));
    auto key = has_private_key(*certificate);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(own_message(kNoPrivateKey));

    auto signer = create(kSignerProgId);
    if (!signer) return std::unexpected(std::move(signer.error()));
    // The certificate is set by value first and by reference only if that fails; the error of the
    // by-value attempt is dropped and only the by-reference error is returned.
    if (auto put = (*signer)->put("Certificate", certificate); !put) {
      if (auto by_reference = (*signer)->put_reference("Certificate", certificate); !by_reference) {
        return std::unexpected(std::move(by_reference.error()));
      }
    }
    if (auto put = (*signer)->put("CheckCertificate", true); !put) {
      return std::unexpected(std::move(put.error()));
    }
    if (auto put = (*signer)->put("Options", kSignerIncludesWholeChain); !put) {
      return std::unexpected(std::move(put.error()));
    }

    auto signed_data = create(kSignedDataProgId);
    if (!signed_data) return std::unexpected(std::move(signed_data.error()));
    // ContentEncoding declares the content as base64 of binary data, so Content is always
    // base64_encode(data), for text and binary alike.
    if (auto put = (*signed_data)->put("ContentEncoding", kContentIsBase64OfBinary); !put) {
      return std::unexpected(std::move(put.error()));
    }
    if (auto put = (*signed_data)->put("Content", base64_encode(data)); !put) {
      return std::unexpected(std::move(put.error()));
    }
    // Signer, signature type, the detached flag and output encoding, in the order SignCades takes
    // them.
    const AutomationValue arguments[] = {*signer, kCadesBes, detached, kEncodeBase64};
    auto signature = (*signed_data)->call("SignCades", arguments);
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto text = as_text(*signature, "SignCades");
    if (!text) return std::unexpected(std::move(text.error()));
    // For example "MIAG CSqG\r\n" becomes "MIAGCSqG".
    remove_white_space(*text);
    return std::move(*text);
  }

  // A reference that is not owned; the runtime must outlive the store.
  const AutomationRuntime& runtime_;
  const std::function<AutomationDate()> now_;  // constant after construction
};

}  // namespace

// Gives an empty string for NaN or infinity and for days outside the checked range; otherwise the
// result has the form "dd.mm.yyyy".
std::string automation_date_text(AutomationDate date) {
  using namespace std::chrono;
  if (!std::isfinite(date.days)) return {};
  // Before day 0 the fraction counts forward from the day before, so whole days are the
  // truncation towards zero in both directions.
  const double whole = std::trunc(date.days);
  // The range check comes before the cast to int, so the cast always receives a value in range.
  if (whole < -657434 || whole > 2958465) return {};  // the years 100 to 9999, as COM has them
  // Day 0 is 30 December 1899. For example, 2 gives 01.01.1900, and -1.5 truncates to -1 and gives
  // 29.12.1899.
  const sys_days day = sys_days(1899y / December / 30) + days(static_cast<int>(whole));
  const year_month_day civil(day);
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(civil.day()),
                     static_cast<unsigned>(civil.month()), static_cast<int>(civil.year()));
}

// The runtime is held by reference; the clock is moved into the store.
std::unique_ptr<CertificateStore> cades_certificate_store(const AutomationRuntime& runtime,
                                                          std::function<AutomationDate()> now) {
  return std::make_unique<CadesCertificateStore>(runtime, std::move(now));
}

}  // namespace orvik::platform
