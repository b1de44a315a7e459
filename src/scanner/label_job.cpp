// A box's label, printed at most once by accident: every attempt is recorded before anything is
// printed ('claimed'), marked 'printing' before the image goes to the printer, then 'spooled' or
// 'uncertain'. A job found 'printing' or 'uncertain' is never printed again here; the backend hears
// that it is uncertain, and only a new reprint request (a new job) prints the label once more.

#include <fmt/format.h>

#include <span>

#include "common/fault_point.hpp"
#include "scanner/intake.hpp"
#include "scanner/label_answer.hpp"
#include "scanner/print_jobs.hpp"
#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {

using nlohmann::json;

std::expected<void, ScannerError> ScannerRuntime::print_box_label(
    const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint) {
  return attempt_label(job, box, reprint).result;
}

ScannerRuntime::LabelAttempt ScannerRuntime::attempt_label(
    const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint) {
  MutexLock delivery(delivery_mutex_);
  LabelAttempt attempt;
  attempt.result = print_label_locked(job, box, reprint, attempt.acknowledged);
  return attempt;
}

std::expected<void, ScannerError> ScannerRuntime::print_label_locked(
    const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint,
    bool& acknowledged) {
  // A reprint is keyed by its request id in one spelling, so that a retry written otherwise finds
  // the same job.
  std::optional<std::string> request_id;
  if (reprint) {
    request_id = canonical_request_id(*reprint);
    if (!request_id) return std::unexpected(request_error(kBadReprintId));
  }
  const std::string segment = path_segment(box);
  const std::string label_path =
      fmt::format("/api/scanning/boxes/{}/{}", segment, reprint ? "reprint" : "label");
  const std::string ack_path =
      fmt::format("/api/scanning/boxes/{}/{}", segment, reprint ? "reprint-ack" : "print-ack");
  const auto acknowledge = [&](const json& body) -> std::expected<void, ScannerError> {
    auto sent = backend_("POST", ack_path, body);
    if (!sent) return std::unexpected(sent.error());
    acknowledged = true;
    return {};
  };

  const auto current = identity();
  if (!current) return std::unexpected(current.error());
  if (*current != job.identity) return std::unexpected(request_error(kCabinetChangedBeforePrint));

  std::string key = request_id ? reprint_key(*request_id) : std::string(box);
  std::optional<PrintJob> found;
  if (request_id) {
    // A job an earlier version stored under another spelling of the id keeps its own key.
    auto stored = find_reprint_job(database_, *request_id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      key = std::move((*stored)->key);
      found = std::move((*stored)->job);
    }
  } else {
    auto stored = find_print_job(database_, key);
    if (!stored) return std::unexpected(stored.error());
    found = std::move(*stored);
  }
  if (!found) {
    const std::string delivery_id = request_id ? *request_id : new_reading_id();
    if (auto claimed = claim_print_job(database_, key, job.cabinet, *current, delivery_id, box);
        !claimed) {
      return std::unexpected(claimed.error());
    }
    fault_point("print:claimed");
    auto again = find_print_job(database_, key);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      return std::unexpected(
          ScannerError{ScannerError::Kind::kUnavailable, std::string(kPrintJobNotStored)});
    }
    found = std::move(*again);
  }
  const PrintJob stored = std::move(*found);
  if (stored.identity != *current || stored.cabinet != job.cabinet) {
    return std::unexpected(request_error(kPrintJobOfAnotherCabinet));
  }
  if (!stored.box.empty() && stored.box != box) {
    return std::unexpected(request_error(kReprintOfAnotherBox));
  }

  json ack{{"cabinet_id", job.cabinet},
           {"delivery_id", stored.delivery},
           {"spool_id", stored.spool},
           {"status", "spooled"}};
  if (stored.state == "spooled") return acknowledge(ack);
  if (stored.state != "claimed") {
    // 'printing' (the program ended while the printer had it) or 'uncertain': it may have come out.
    ack["status"] = "uncertain";
    if (auto sent = acknowledge(ack); !sent) return sent;
    if (reprint) return std::unexpected(request_error(kMayHavePrinted));
    return {};
  }

  auto label = backend_("POST", label_path,
                        json{{"cabinet_id", job.cabinet}, {"delivery_id", stored.delivery}});
  if (!label) return std::unexpected(label.error());
  const json identity_fields = json::parse(*current, nullptr, /*allow_exceptions=*/false);
  if (answer_text(*label, "thumbprint") != answer_text(identity_fields, "thumbprint") ||
      answer_text(*label, "contour") != answer_text(identity_fields, "contour")) {
    return std::unexpected(request_error(kLabelOfAnotherCertificate));
  }
  const auto png = label_image(*label);
  if (!png) {
    trace("label refused: {}", refusal_text(png.error()));
    return std::unexpected(request_error(kLabelChecksum));
  }
  const std::string sha256 = answer_text(*label, "sha256");
  const auto again = identity();
  if (!again) return std::unexpected(again.error());
  if (*again != job.identity) return std::unexpected(request_error(kCabinetChangedBeforePrinter));

  auto entered = enter_printing(database_, key, sha256);
  if (!entered) return std::unexpected(entered.error());
  if (!*entered) return {};  // another attempt has taken the job
  fault_point("print:printing");

  std::string printer_name = answer_text(*label, "printer");
  if (printer_name.empty()) printer_name = settings_text(current_settings(), "printer");
  if (printer_name.empty()) {
    if (auto back = return_to_claimed(database_, key); !back) return back;
    return std::unexpected(request_error(kChooseLabelPrinter));
  }

  const auto bytes = std::as_bytes(std::span(*png));
  auto printed = printer_->print(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), printer_name,
      answer_text(*label, "label_size"), fmt::format("orvik-{}", key));
  if (printed) {
    fault_point("print:printed");
    if (auto spooled = mark_spooled(database_, key, *printed); !spooled) return spooled;
    fault_point("print:spooled");
    trace("label spooled as job {}", *printed);
    ack["spool_id"] = *printed;
    return acknowledge(ack);
  }
  if (auto uncertain = mark_uncertain(database_, key); !uncertain) return uncertain;
  fault_point("print:uncertain");
  trace("label print failed: {}", printed.error().message);
  ack["status"] = "uncertain";
  if (auto sent = acknowledge(ack); !sent) return sent;
  return std::unexpected(scanner_error_of(printed.error()));
}

}  // namespace orvik::scanner
