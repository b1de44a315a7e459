// A box's label, printed at most once by accident: every attempt is recorded before anything is
// printed ('claimed'), marked 'printing' before the image goes to the printer, then 'spooled' or
// 'uncertain'. A job found 'printing' or 'uncertain' is never printed again here; the backend hears
// that it is uncertain, and only a new reprint request (a new job) prints the label once more.

#include <fmt/format.h>

#include <span>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/fault_point.hpp"
#include "scanner/intake.hpp"
#include "scanner/print_jobs.hpp"
#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxLabelBytes = 4'194'304;

// A member of the label answer as text: a string as it is, anything else empty.
std::string text_member(const json& answer, std::string_view name) {
  if (!answer.is_object()) return {};
  const auto member = answer.find(name);
  return member != answer.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

std::expected<void, ScannerError> ScannerRuntime::acknowledge_print(const std::string& path,
                                                                    const json& body) {
  auto sent = backend_("POST", path, body);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<void, ScannerError> ScannerRuntime::print_box_label(
    const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint) {
  MutexLock delivery(delivery_mutex_);
  const std::string key = reprint ? fmt::format("reprint:{}", *reprint) : std::string(box);
  const std::string label_path =
      fmt::format("/api/scanning/boxes/{}/{}", box, reprint ? "reprint" : "label");
  const std::string ack_path =
      fmt::format("/api/scanning/boxes/{}/{}", box, reprint ? "reprint-ack" : "print-ack");

  const auto current = identity();
  if (!current) return std::unexpected(current.error());
  if (*current != job.identity) return std::unexpected(request_error(kCabinetChangedBeforePrint));

  auto found = find_print_job(database_, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    const std::string delivery_id = reprint ? std::string(*reprint) : new_reading_id();
    if (auto claimed = claim_print_job(database_, key, job.cabinet, *current, delivery_id);
        !claimed) {
      return std::unexpected(claimed.error());
    }
    fault_point("print:claimed");
    found = find_print_job(database_, key);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      return std::unexpected(
          ScannerError{ScannerError::Kind::kUnavailable, std::string(kPrintJobNotStored)});
    }
  }
  const PrintJob stored = **found;
  if (stored.identity != *current || stored.cabinet != job.cabinet) {
    return std::unexpected(request_error(kPrintJobOfAnotherCabinet));
  }

  json ack{{"cabinet_id", job.cabinet},
           {"delivery_id", stored.delivery},
           {"spool_id", stored.spool},
           {"status", "spooled"}};
  if (stored.state == "spooled") return acknowledge_print(ack_path, ack);
  if (stored.state != "claimed") {
    // 'printing' (the program ended while the printer had it) or 'uncertain': it may have come out.
    ack["status"] = "uncertain";
    if (auto sent = acknowledge_print(ack_path, ack); !sent) return sent;
    if (reprint) return std::unexpected(request_error(kMayHavePrinted));
    return {};
  }

  auto label = backend_("POST", label_path,
                        json{{"cabinet_id", job.cabinet}, {"delivery_id", stored.delivery}});
  if (!label) return std::unexpected(label.error());
  const json identity_fields = json::parse(*current, nullptr, /*allow_exceptions=*/false);
  if (text_member(*label, "thumbprint") != text_member(identity_fields, "thumbprint") ||
      text_member(*label, "contour") != text_member(identity_fields, "contour")) {
    return std::unexpected(request_error(kLabelOfAnotherCertificate));
  }
  const auto png = base64_decode_strict(text_member(*label, "png_base64"));
  const std::string sha256 = text_member(*label, "sha256");
  if (!png || png->size() > kMaxLabelBytes || sha256_hex(*png) != sha256) {
    return std::unexpected(request_error(kLabelChecksum));
  }
  const auto again = identity();
  if (!again) return std::unexpected(again.error());
  if (*again != job.identity) return std::unexpected(request_error(kCabinetChangedBeforePrinter));

  auto entered = enter_printing(database_, key, sha256);
  if (!entered) return std::unexpected(entered.error());
  if (!*entered) return {};  // another attempt has taken the job
  fault_point("print:printing");

  std::string printer_name = text_member(*label, "printer");
  if (printer_name.empty()) printer_name = settings_text(current_settings(), "printer");
  if (printer_name.empty()) {
    if (auto back = return_to_claimed(database_, key); !back) return back;
    return std::unexpected(request_error(kChooseLabelPrinter));
  }

  const auto bytes = std::as_bytes(std::span(*png));
  auto printed = printer_->print(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), printer_name,
      text_member(*label, "label_size"), fmt::format("orvik-{}", key));
  if (printed) {
    fault_point("print:printed");
    if (auto spooled = mark_spooled(database_, key, *printed); !spooled) return spooled;
    fault_point("print:spooled");
    trace("label spooled as job {}", *printed);
    ack["spool_id"] = *printed;
    return acknowledge_print(ack_path, ack);
  }
  if (auto uncertain = mark_uncertain(database_, key); !uncertain) return uncertain;
  fault_point("print:uncertain");
  trace("label print failed: {}", printed.error().message);
  ack["status"] = "uncertain";
  if (auto sent = acknowledge_print(ack_path, ack); !sent) return sent;
  return std::unexpected(scanner_error_of(printed.error()));
}

}  // namespace orvik::scanner
