/*
 * Ties the scan store, backend, label printer and serial ports into one runtime per workstation.
 * create prepares the store and starts a sender thread; shutdown stops scanning and joins the
 * sender and any serial reader. start checks the session against the backend and the printer list,
 * then installs the port and the active session under nested locks and starts a reader for serial
 * input. read queues codes for the active session only while the current identity is the one that
 * started it. Settings live both in memory and in a file and change only with no session active.
 * ScannerSlot makes the runtime on first use and refuses to after its shutdown.
 */
#include "scanner/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_numbers.hpp"
#include "platform/files.hpp"
#include "platform/serial_ports.hpp"
#include "platform/thread.hpp"
#include "scanner/identity.hpp"
#include "scanner/intake.hpp"
#include "scanner/settings.hpp"
#include "scanner/sqlite.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

// A member that is a JSON integer fitting a signed 64-bit value.
std::optional<std::int64_t> int64_member(const json& body, std::string_view name) {
  // Nullopt when the member is missing or json_int64 does not accept its value.
  const auto member = body.find(name);
  if (member == body.end()) return std::nullopt;
  return json_int64(*member);
}

bool is_session_id(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Upper-case hex is refused here, unlike in request ids.
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A session's saved printer must be one this workstation has, unless the session sets its head
// first (it prints nothing yet).
bool session_printer_available(const json& status, const printer::LabelPrinter& printers) {
  const auto settings = status.is_object() ? status.find("settings") : status.end();
  // A non-object status, or missing or non-object settings, refuses the session.
  if (settings == status.end() || !settings->is_object()) return false;
  if (settings->value("mode", json()) == "set_head_first") return true;
  // Compared exactly with each listed printer's name.
  const std::string wanted = settings_text(*settings, "printer");
  return std::ranges::any_of(printers.list(), [&wanted](const printer::PrinterEntry& entry) {
    return entry.name == wanted;
  });
}

}  // namespace

std::expected<std::unique_ptr<ScannerRuntime>, ScannerError> ScannerRuntime::create(
    RuntimeFacts facts) {
  // Any error from init_store or from opening the store ends creation before a runtime or thread
  // exists.
  auto key = init_store(facts.folder, facts.protection);
  if (!key) return std::unexpected(key.error());
  KeptStore intake_store(facts.folder / kDatabaseFileName);
  if (auto opened = intake_store.connection(); !opened) return std::unexpected(opened.error());
  json settings = read_scanner_settings(facts.folder);
  std::unique_ptr<ScannerRuntime> runtime(new ScannerRuntime(
      std::move(facts), std::move(*key), std::move(intake_store), std::move(settings)));
  // The thread holds a reference to the heap object, which the returned unique_ptr keeps at the
  // same address.
  ScannerRuntime& self = *runtime;
  try {
    runtime->sender_ =
        start_thread("orvik-scanner", [&self](std::stop_token stop) { self.run_sender(stop); });
  } catch (const std::system_error& error) {
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, error.what()});
  }
  trace("scanner ready");
  return runtime;
}

ScannerRuntime::ScannerRuntime(RuntimeFacts facts, OutboxKey key, KeptStore intake_store,
                               json settings)
    : folder_(std::move(facts.folder)),
      database_(folder_ / kDatabaseFileName),
      backend_(std::move(facts.backend)),
      identity_source_(std::move(facts.identity)),
      login_(std::move(facts.login)),
      post_as_(std::move(facts.post_as)),
      printer_(facts.printer ? std::move(facts.printer)
                             : std::make_unique<printer::NoPrinters>()),
      ports_(facts.ports),
      key_(std::move(key)),
      settings_(std::move(settings)),
      intake_store_(std::move(intake_store)) {}

// A second shutdown is harmless: stopping_ skips stop_scanning, and threads already joined are no
// longer joinable.
ScannerRuntime::~ScannerRuntime() { shutdown(); }

void ScannerRuntime::shutdown() {
  {
    // After a start in progress, so that no session begins once the scanner has stopped.
    MutexLock start_lock(start_mutex_);
    // The result is ignored, since shutdown proceeds whether or not scanning stopped cleanly.
    if (!stopping_.load()) (void)stop_scanning();
    stopping_.store(true);
  }
  // Joined outside start_mutex_, so a thread wait does not hold up the lock while it stops.
  if (sender_.joinable()) {
    sender_.request_stop();
    sender_.join();
  }
  // Held so that a start cannot replace reader_ while it is being joined.
  MutexLock lock(reader_mutex_);
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

std::shared_ptr<const ScanSession> ScannerRuntime::active_session() const {
  MutexLock lock(session_mutex_);
  // Returns a shared copy, so a caller keeps its session alive after another replaces it.
  return session_;
}

json ScannerRuntime::current_settings() const {
  MutexLock lock(settings_mutex_);
  return settings_;
}

std::expected<std::string, ScannerError> ScannerRuntime::identity() const {
  // Recomputed on each call, so a change of identity is seen at once by read and state.
  return compute_identity(identity_source_());
}

std::expected<json, ScannerError> ScannerRuntime::enqueue(
    const ScanSession& session, std::string_view code,
    std::optional<std::string_view> reading_id) {
  return enqueue_scan(Outbox{.database = database_,
                             .key = key_,
                             .intake_lock = intake_mutex_,
                             .store = &intake_store_},
                      session, code, reading_id);
}

std::expected<json, ScannerError> ScannerRuntime::start(const json& body) {
  const auto cabinet = int64_member(body, "cabinet_id");
  const auto id = body.find("session_id");
  // The session id must be 32 lower-case hex digits, and cabinet_id must be a JSON integer.
  if (!cabinet || id == body.end() || !is_session_id(*id)) {
    return std::unexpected(request_error(kBadSession));
  }
  // Held for the whole start, so shutdown waits for it and a start after shutdown is refused.
  MutexLock start_lock(start_mutex_);
  if (stopping_.load()) {
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, std::string(kScannerStopped)});
  }
  auto current = identity();
  if (!current) return std::unexpected(current.error());
  auto status = fetch_session_status(backend_, id->get<std::string>(), *cabinet);
  if (!status) return std::unexpected(status.error());
  // Only a literal true pauses; a missing or non-boolean value does not.
  if (status->is_object() && status->value("paused", json()) == true) {
    return std::unexpected(request_error(kSessionPaused));
  }
  if (!session_printer_available(*status, *printer_)) {
    return std::unexpected(request_error(kSessionPrinterMissing));
  }
  // Any running session and its port are stopped before the new one is installed.
  if (auto stopped = stop_scanning(); !stopped) return std::unexpected(stopped.error());

  auto session = std::make_shared<const ScanSession>(
      ScanSession{.id = id->get<std::string>(), .identity = *current, .cabinet = *cabinet});
  const json settings = current_settings();
  std::unique_ptr<platform::SerialPort> port;
  if (settings.value("source", json()) == "serial") {
    const std::string name = settings_text(settings, "port");
    const auto baud_rate = int64_member(settings, "baudrate");
    // A missing baud rate, or one ≤ 0 or above int's range, falls back to 9600. For example,
    // 115200 is kept and 0 becomes 9600.
    auto opened = ports_.open(name, baud_rate && *baud_rate > 0 &&
                                            *baud_rate <= std::numeric_limits<int>::max()
                                        ? static_cast<int>(*baud_rate)
                                        : 9600);
    if (!opened) {
      trace("scanner port not opened: {}", opened.error());
      return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable,
                                          fmt::format(fmt::runtime(kPortNotOpened), name)});
    }
    port = std::move(*opened);
  }
  // Read before the port is moved into serial_ below.
  const bool serial = port != nullptr;
  {
    // The port goes in and the session becomes active under one hold of the serial lock: a stop
    // waits for both, and never finds the one without the other.
    MutexLock lock(serial_mutex_);
    // If leftovers cannot be settled, the new port is dropped and no session is installed.
    if (auto settled = settle_leftovers(); !settled) return std::unexpected(settled.error());
    serial_.port = std::move(port);
    serial_.owner = session;
    // The intake lock stays held from here until the session is set and watched, so nothing is
    // queued in between.
    MutexLock intake(intake_mutex_);
    {
      MutexLock session_lock(session_mutex_);
      session_ = session;
    }
    if (auto watched = watch_session(database_, *session); !watched) {
      return std::unexpected(watched.error());
    }
  }
  if (serial) {
    MutexLock lock(reader_mutex_);
    // A previous reader is stopped and joined before the new one replaces it.
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    try {
      reader_ = start_thread("", [this, session](std::stop_token stop) { read_port(session, stop); });
    } catch (const std::system_error& error) {
      (void)stop_scanning();
      return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, error.what()});
    }
  }
  trace("scanning session started ({})", serial ? "serial" : "keyboard");
  return status_view(*current);
}

std::expected<json, ScannerError> ScannerRuntime::read(const json& body) {
  const auto session = active_session();
  const auto current = identity();
  // Refuses when no session is active, when the identity cannot be computed, or when it differs
  // from the one that started the session.
  if (!session || !current || *current != session->identity) {
    return std::unexpected(request_error(kScanningOff));
  }
  const auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return std::unexpected(request_error(kBadCode));
  std::optional<std::string_view> reading_id;
  // A missing, null or empty reading_id means none, while any other non-string is rejected.
  if (const auto id = body.find("reading_id"); id != body.end() && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(request_error(kBadReadingId));
    if (!id->get_ref<const std::string&>().empty()) reading_id = id->get_ref<const std::string&>();
  }
  return enqueue(*session, code->get_ref<const std::string&>(), reading_id);
}

std::expected<json, ScannerError> ScannerRuntime::state() {
  auto current = identity();
  if (!current) return std::unexpected(current.error());
  return status_view(*current);
}

std::expected<json, ScannerError> ScannerRuntime::status_view(const std::string& identity) const {
  const auto session = active_session();
  // With no session, the view asks for an empty session id and cabinet 0 and still reports pending
  // and print rows for the identity.
  const ScanSession shown{.id = session ? session->id : std::string(),
                          .identity = identity,
                          .cabinet = session ? session->cabinet : 0};
  auto readings = recent_readings(database_, shown);
  if (!readings) return std::unexpected(readings.error());
  auto pending = pending_count_of(database_, identity);
  if (!pending) return std::unexpected(pending.error());
  auto printing = open_print_jobs(database_, identity);
  if (!printing) return std::unexpected(printing.error());
  json rows = json::array();
  for (const ReadingStatus& reading : *readings) {
    rows.push_back({{"id", reading.id}, {"message", reading.message}, {"state", reading.state}});
  }
  json jobs = json::array();
  for (const auto& [box, state] : *printing) jobs.push_back({{"box", box}, {"state", state}});
  return json{{"active", session != nullptr},
              {"last_error", last_error()},
              {"pending", *pending},
              {"print_uncertain", std::move(jobs)},
              {"readings", std::move(rows)},
              {"session", session ? json(session->id) : json()}};
}

json ScannerRuntime::devices() const {
  json printers = json::array();
  for (const printer::PrinterEntry& entry : printer_->list()) {
    printers.push_back({{"name", entry.name}, {"port", entry.port}, {"virtual", entry.is_virtual}});
  }
  json ports = json::array();
  for (const platform::SerialPortEntry& entry : platform::list_serial_ports(ports_)) {
    ports.push_back({{"name", entry.name}, {"port", entry.port}});
  }
  return json{{"ports", std::move(ports)},
              {"printers", std::move(printers)},
              {"serial_available", true},
              {"settings", current_settings()}};
}

std::expected<json, ScannerError> ScannerRuntime::change_settings(const json& body) {
  // Refused while a session is active, so the settings in force do not change under it.
  if (active_session()) return std::unexpected(request_error(kPauseBeforeSettings));
  const PortRule port_rule = [this](std::string_view name) { return ports_.check_port_name(name); };
  {
    // One change at a time, so that the file and the settings in force never tell apart.
    MutexLock change(settings_change_mutex_);
    // The file is saved before memory is updated, so a failed save leaves the in-memory settings
    // as they were.
    auto changed = changed_scanner_settings(current_settings(), body, port_rule, *printer_);
    if (!changed) return std::unexpected(changed.error());
    if (auto saved = save_scanner_settings(folder_, *changed); !saved) {
      return std::unexpected(saved.error());
    }
    // settings_mutex_ guards only the swap, so current_settings readers are not held up during the
    // file write.
    MutexLock lock(settings_mutex_);
    settings_ = std::move(*changed);
  }
  return devices();
}

std::expected<json, ScannerError> ScannerRuntime::reprint(const json& body) {
  const auto request_id = body.find("request_id");
  // The request id must pass is_uuid_text before anything is fetched.
  if (request_id == body.end() || !request_id->is_string() ||
      !is_uuid_text(request_id->get_ref<const std::string&>())) {
    return std::unexpected(request_error(kBadReprintId));
  }
  const auto cabinet = int64_member(body, "cabinet_id");
  if (!cabinet) return std::unexpected(request_error(kBadSession));
  const std::string session = settings_text(body, "session_id");
  const json box_id = body.value("box_id", json());
  auto status = fetch_session_status(backend_, session, *cabinet);
  if (!status) return std::unexpected(status.error());
  const json boxes = status->is_object() ? status->value("boxes", json()) : json();
  // Compares box ids as JSON values, so 5 and "5" do not match. The box must also be in state
  // "done".
  const bool found = boxes.is_array() && std::ranges::any_of(boxes, [&box_id](const json& box) {
                       return box.is_object() && box.value("id", json()) == box_id &&
                              box.value("state", json()) == "done";
                     });
  if (!found) return std::unexpected(request_error(kBoxNotFound));
  auto current = identity();
  if (!current) return std::unexpected(current.error());
  const ScanSession job{.id = session, .identity = *current, .cabinet = *cabinet};
  // The box id passes through settings_text, the same text extraction used for settings, before
  // printing.
  if (auto printed = print_box_label(job, settings_text(json{{"id", box_id}}, "id"),
                                     request_id->get_ref<const std::string&>());
      !printed) {
    return std::unexpected(printed.error());
  }
  return json{{"message", kReprinted}, {"ok", true}, {"request_id", *request_id}};
}

std::expected<std::shared_ptr<ScannerRuntime>, ScannerError> ScannerSlot::get() {
  MutexLock lock(mutex_);
  // A failed creation is not kept, so the next get tries the factory again.
  if (runtime_) return runtime_;
  if (shut_down_) {
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, std::string(kScannerStopped)});
  }
  auto created = factory_();
  if (!created) {
    trace("scanner not ready: {}", created.error().message);
    return std::unexpected(created.error());
  }
  runtime_ = std::move(*created);
  return runtime_;
}

std::shared_ptr<ScannerRuntime> ScannerSlot::existing() const {
  MutexLock lock(mutex_);
  return runtime_;
}

void ScannerSlot::shutdown() {
  std::shared_ptr<ScannerRuntime> runtime;
  {
    MutexLock lock(mutex_);
    shut_down_ = true;
    // The runtime is taken out under the lock but shut down outside it, so get callers are not
    // held up while its threads join. Later gets then report the scanner stopped.
    runtime = std::move(runtime_);
  }
  if (runtime) runtime->shutdown();
}

}  // namespace orvik::scanner
