#pragma once

// The scanner runtime: the one scanner of the program, made by the first scanner request (or at
// start, when readings of an earlier run wait in the store, so that they go out). It owns
// the scan store (held open while it runs) and its outbox key, the scanner settings, the active
// scanning session, the serial port with the scan being received, and two threads: the sender
// "orvik-scanner", which delivers the outbox to the backend and keeps the scanning sessions in step
// with it, and, during a serial session, the reader of the port. The window drives it through seven operations (start, stop,
// read, state, devices, settings, reprint); each answers a JSON object or a scanner error.
//
// Thread contract: every public member may run on any thread at the same time. The locks, in the
// order they may nest: the start lock (one start at a time), the serial lock (the port and the scan
// being received), the session lock (only to read or swap the active session), then the intake
// lock (every check-and-insert of a scan, on the intake's own connection, and the sender's decision
// to forget a session); the delivery lock (one reading delivery or one label print at a time) is
// never held with the intake lock. The settings, the last error and the last sweep each have a
// lock held only to read or swap. No lock but the serial lock (over one port read of at most
// 100 ms) is held while waiting, and none during a backend call; a stop waiting for the serial lock
// goes before the reader's next read, so it waits for one read at most. The runtime joins its
// threads when shut down or destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/mutex.hpp"
#include "printer/label_printer.hpp"
#include "scanner/framing.hpp"
#include "scanner/label_sweep_memory.hpp"
#include "scanner/outbox.hpp"
#include "scanner/scanner_error.hpp"
#include "scanner/scanning_backend.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"

namespace orvik::platform {
class SerialPort;
class SerialPorts;
class UserDataProtection;
}  // namespace orvik::platform

namespace orvik::scanner {

inline constexpr std::string_view kBadSession = "Неверный сеанс сканирования.";
inline constexpr std::string_view kSessionPaused = "Сначала продолжите сеанс сборки в ассистенте.";
inline constexpr std::string_view kSessionPrinterMissing =
    "Принтер сохранённого сеанса недоступен на этом рабочем месте.";
inline constexpr std::string_view kPortNotOpened =
    "Не удалось открыть порт сканера {}. Проверьте, что сканер подключён и порт не занят другой "
    "программой.";
inline constexpr std::string_view kScanningOff = "Сканирование не включено для выбранного кабинета.";
inline constexpr std::string_view kPauseBeforeSettings =
    "Сначала приостановите сканирование, затем меняйте оборудование.";
inline constexpr std::string_view kBadReprintId = "Неверный идентификатор перепечатки.";
inline constexpr std::string_view kBoxNotFound = "Готовый набор или короб не найден в этом сеансе.";
inline constexpr std::string_view kReprinted = "Этикетка повторно передана в очередь принтера.";
inline constexpr std::string_view kPortStopped = "COM-порт остановлен: {}";
inline constexpr std::string_view kPortStoppedMidScan =
    "COM-порт остановлен во время незавершённого скана. Эта марка не принята; отсканируйте её "
    "заново.";
inline constexpr std::string_view kPortStillDelivering =
    "COM-порт ещё не передал все сканы. Дождитесь сохранения буфера.";
inline constexpr std::string_view kUndecryptable = "Скан не удалось расшифровать на этом компьютере.";
inline constexpr std::string_view kScanAccepted = "Марка принята.";
inline constexpr std::string_view kScanRepeated = "Повтор марки: счётчик не изменился.";
inline constexpr std::string_view kCabinetChangedBeforePrint = "Кабинет изменился до печати.";
inline constexpr std::string_view kPrintJobNotStored = "Задание печати не сохранено.";
inline constexpr std::string_view kPrintJobOfAnotherCabinet =
    "Задание печати относится к другому кабинету.";
inline constexpr std::string_view kMayHavePrinted =
    "Принтер мог уже напечатать этикетку. Проверьте печать перед новым запросом.";
inline constexpr std::string_view kLabelOfAnotherCertificate =
    "Сертификат этикетки не совпал с выбранным кабинетом.";
inline constexpr std::string_view kLabelChecksum = "Не совпала контрольная сумма этикетки.";
inline constexpr std::string_view kCabinetChangedBeforePrinter =
    "Кабинет изменился до отправки на принтер.";
inline constexpr std::string_view kChooseLabelPrinter =
    "Выберите принтер этикеток в настройках ассистента.";
inline constexpr std::string_view kScannerStopped = "Сканер остановлен: программа завершается.";
// The sender's own texts: a cycle that failed by an exception, and the reasons a reading the
// backend keeps refusing is shown with once it has been refused kRefusalsShown times in a row.
inline constexpr std::string_view kSenderCycleFailed =
    "Сбой при отправке сканов; программа повторит попытку.";
inline constexpr std::string_view kScanRefusedStatus =
    "Сервер не принял скан (HTTP {}). Скан сохранён для повтора.";
inline constexpr std::string_view kLoginRefused =
    "Сервер не принял вход рабочего места (HTTP {}). Скан сохранён для повтора.";
inline constexpr std::string_view kSavedForRetry = "{} Скан сохранён для повтора.";
// A code framed from the serial line that could not be stored before the next session started.
inline constexpr std::string_view kSerialScanNotStored =
    "Скан с COM-порта не сохранён до начала нового сеанса. Отсканируйте эту марку заново.";

// The sender's cadence: the pause after a cycle that delivered a reading, after any other cycle,
// and the shortest time between two session sweeps while readings are being delivered. A cycle
// without a reading sweeps at once, so a label of a box scanned by hand prints as soon as the
// backend has it ready; while a backlog drains, each sweep's status fetch costs a round trip that
// no reading travels in, and at 150 ms of round trip a sweep every half second took a quarter of
// the drain's time.
inline constexpr std::chrono::milliseconds kPauseAfterDelivery{10};
inline constexpr std::chrono::milliseconds kIdlePause{150};
inline constexpr std::chrono::milliseconds kSweepInterval{5'000};
// After the backend refused a reading with an unusable answer (5xx, 401, 403, a 2xx it cannot
// read), the next post waits this long, twice as long after each further refusal, at most
// kLongestBackOff; any answer it can use ends the waiting. From the kRefusalsShown-th refusal in a
// row, the status view shows why.
inline constexpr std::chrono::milliseconds kFirstBackOff{500};
inline constexpr std::chrono::milliseconds kLongestBackOff{30'000};
inline constexpr int kRefusalsShown = 3;
// A stop reads what the port held when the stop began, for this long at most.
inline constexpr std::chrono::milliseconds kLongestDrain{2'000};

// The account status the workstation identity is computed from: {"connected", "thumbprint",
// "contour", "machine_id"}.
using IdentitySource = std::function<nlohmann::json()>;

struct RuntimeFacts {
  // The `scanner` folder of the profile.
  std::filesystem::path folder;
  BackendCall backend;
  IdentitySource identity;
  std::unique_ptr<printer::LabelPrinter> printer;
  // Outlive the runtime.
  const platform::SerialPorts& ports;
  const platform::UserDataProtection& protection;

  // The sender's view of the login (the identity and the bearer token of one snapshot) and the
  // post that carries that token.
  LoginSource login;
  TokenPost post_as;
};

class ScannerRuntime {
 public:
  // Prepares the store (folder, schema, outbox key), reads the settings and starts the sender.
  [[nodiscard]] static std::expected<std::unique_ptr<ScannerRuntime>, ScannerError> create(
      RuntimeFacts facts);
  ~ScannerRuntime();
  ScannerRuntime(const ScannerRuntime&) = delete;
  ScannerRuntime& operator=(const ScannerRuntime&) = delete;

  // {"cabinet_id", "session_id"}: the backend's session becomes the active one (the previous one
  // stopped first), with its serial port open when the settings say so. The status view.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> start(const nlohmann::json& body)
      LOCKS_EXCLUDED(start_mutex_);
  // Ends the active session; a serial port's bytes already received are stored first.
  // {"active": false}.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> stop_scanning()
      LOCKS_EXCLUDED(serial_mutex_);
  // {"code", "reading_id"?}: a keyboard scan of the active session stored.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> read(const nlohmann::json& body);
  // The status view of the current identity.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> state();
  // The printers, the serial ports and the settings.
  [[nodiscard]] nlohmann::json devices() const;
  // Checks, saves and applies a change of the settings; the devices view.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> change_settings(
      const nlohmann::json& body) LOCKS_EXCLUDED(settings_change_mutex_);
  // {"cabinet_id", "session_id", "box_id", "request_id"}: a finished box's label printed again.
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> reprint(const nlohmann::json& body);

  // The end of the program: the active session stopped (its result ignored), no scan taken any
  // more, the threads joined. Later calls do nothing.
  void shutdown() LOCKS_EXCLUDED(start_mutex_, reader_mutex_);

  [[nodiscard]] const std::filesystem::path& database() const { return database_; }

 private:
  struct SerialState {
    ScanFramer framer;
    std::deque<Framed> queue;  // framed, not yet stored
    std::unique_ptr<platform::SerialPort> port;
    // The session the framer's bytes and the queue's codes were read for; kept after its stop,
    // so that what the stop could not store is stored under it (or reported) at the next start.
    std::shared_ptr<const ScanSession> owner;
  };

  ScannerRuntime(RuntimeFacts facts, OutboxKey key, KeptStore intake_store,
                 nlohmann::json settings);

  [[nodiscard]] std::shared_ptr<const ScanSession> active_session() const
      LOCKS_EXCLUDED(session_mutex_);
  [[nodiscard]] nlohmann::json current_settings() const LOCKS_EXCLUDED(settings_mutex_);
  [[nodiscard]] std::expected<std::string, ScannerError> identity() const;
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> enqueue(const ScanSession& session,
                                                                    std::string_view code,
                                                                    std::optional<std::string_view> reading_id);
  [[nodiscard]] std::expected<void, ScannerError> record_scan_error(std::string_view message)
      LOCKS_EXCLUDED(session_mutex_);

  // The serial session.
  [[nodiscard]] std::expected<void, ScannerError> feed_serial(const ScanSession& session,
                                                              std::span<const std::uint8_t> bytes)
      EXCLUSIVE_LOCKS_REQUIRED(serial_mutex_);
  // Stops the active session; with `expected`, only while that very session is the active one (a
  // reader or the sender never ends the session a newer start made).
  [[nodiscard]] std::expected<nlohmann::json, ScannerError> stop_session(
      const ScanSession* expected) LOCKS_EXCLUDED(serial_mutex_);
  [[nodiscard]] std::expected<void, ScannerError> drain_port(const ScanSession& session)
      EXCLUSIVE_LOCKS_REQUIRED(serial_mutex_);
  // What an earlier serial session left in the framer and the queue: stored under that session,
  // or an error row there for each scan that cannot be; the serial state is then empty. An error
  // leaves the rest in place.
  [[nodiscard]] std::expected<void, ScannerError> settle_leftovers()
      EXCLUSIVE_LOCKS_REQUIRED(serial_mutex_);
  void read_port(const std::shared_ptr<const ScanSession>& session, const std::stop_token& stop)
      LOCKS_EXCLUDED(serial_mutex_);

  // The sender.
  void run_sender(const std::stop_token& stop);
  // One cycle of the sender; the pause before the next.
  [[nodiscard]] std::chrono::milliseconds sender_cycle();
  struct Cycle {
    bool delivered = false;
    std::optional<std::string> failure;
    bool skip_sweep = false;  // the store could not be read, or the login changed under the post
    bool backend_unavailable = false;  // the reading stays pending; no sweep in this cycle
  };
  // The oldest pending reading of `identity` posted under the login of a fresh look, which must
  // still have that identity.
  [[nodiscard]] Cycle deliver_one(const std::string& identity) LOCKS_EXCLUDED(delivery_mutex_);
  // A post the backend answered unusably (or a token that could not be had): the next post waits.
  [[nodiscard]] Cycle refused(std::string reason, std::string_view what)
      EXCLUSIVE_LOCKS_REQUIRED(delivery_mutex_);
  [[nodiscard]] std::optional<std::string> sweep_sessions(const std::string& identity);

  // Label printing (label_job.cpp, label_sweep.cpp).
  // The label of `box` of the session `job` printed (a reprint with its request id, in any of the
  // spellings the window may use), at most once per job key whatever happens on the way; the
  // backend is told the outcome. A reprint request id serves the one box it was first used for.
  [[nodiscard]] std::expected<void, ScannerError> print_box_label(
      const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint)
      LOCKS_EXCLUDED(delivery_mutex_);
  struct LabelAttempt {
    std::expected<void, ScannerError> result;
    bool acknowledged = false;  // the backend took the attempt's acknowledgement
  };
  // print_box_label, also telling whether the acknowledgement went through (it may have, for a
  // label that may have come out, when the attempt failed).
  [[nodiscard]] LabelAttempt attempt_label(const ScanSession& job, std::string_view box,
                                           std::optional<std::string_view> reprint)
      LOCKS_EXCLUDED(delivery_mutex_);
  [[nodiscard]] std::expected<void, ScannerError> print_label_locked(
      const ScanSession& job, std::string_view box, std::optional<std::string_view> reprint,
      bool& acknowledged) EXCLUSIVE_LOCKS_REQUIRED(delivery_mutex_);
  // A box of a watched session: its label printed when it waits for one and the sweep's memory
  // lets it; the failure that ends the sweep, if any. `waiting`: the first failure that keeps a
  // box waiting, for the sweep to report.
  [[nodiscard]] std::optional<std::string> sweep_box(const ScanSession& job,
                                                     const nlohmann::json& box,
                                                     std::optional<std::string>& waiting);
  void set_last_error(std::string message) LOCKS_EXCLUDED(last_error_mutex_);
  [[nodiscard]] std::string last_error() const LOCKS_EXCLUDED(last_error_mutex_);

  [[nodiscard]] std::expected<nlohmann::json, ScannerError> status_view(
      const std::string& identity) const;

  // Constant after construction.
  const std::filesystem::path folder_;
  const std::filesystem::path database_;
  const BackendCall backend_;
  const IdentitySource identity_source_;
  const LoginSource login_;
  const TokenPost post_as_;
  const std::unique_ptr<printer::LabelPrinter> printer_;
  const platform::SerialPorts& ports_;
  const OutboxKey key_;

  Mutex start_mutex_;

  Mutex settings_change_mutex_;  // taken before the settings lock
  mutable Mutex settings_mutex_;
  nlohmann::json settings_ GUARDED_BY(settings_mutex_);

  mutable Mutex session_mutex_;
  std::shared_ptr<const ScanSession> session_ GUARDED_BY(session_mutex_);

  Mutex serial_mutex_;
  SerialState serial_ GUARDED_BY(serial_mutex_);
  // The stops waiting for the serial lock; the reader leaves it to them (the lock is not fair).
  std::atomic<int> stops_waiting_{0};

  mutable Mutex last_error_mutex_;
  std::string last_error_ GUARDED_BY(last_error_mutex_);
  Mutex sweep_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_sweep_ GUARDED_BY(sweep_mutex_);

  Mutex intake_mutex_;
  // The intake's connection, kept open: a stored scan opens none of its own (nor reads the schema
  // anew), and between scans it holds the store open (hold_store_open). Opened anew after a
  // failure, and a scan is acknowledged only while its file is still the store's.
  KeptStore intake_store_ GUARDED_BY(intake_mutex_);
  Mutex delivery_mutex_;
  // The sender's connection for taking and settling readings, opened by its first delivery and
  // opened anew after a failure: a delivered reading parses no SQL.
  std::optional<Connection> delivery_store_ GUARDED_BY(delivery_mutex_);
  // The backend's refusals of the reading in delivery, in a row, and when the next post may go.
  struct Refusals {
    int in_a_row = 0;
    std::chrono::steady_clock::time_point next_post;
    std::string reason;  // the last refusal's, for the status view
  };
  Refusals refusals_ GUARDED_BY(delivery_mutex_);
  std::atomic<bool> stopping_{false};

  // The sweep's memory of each box's label in this run; the sender thread's alone.
  LabelSweepMemory label_memory_;

  // The reader of the serial session last started; joined before the next one starts.
  Mutex reader_mutex_;
  std::jthread reader_ GUARDED_BY(reader_mutex_);
  std::jthread sender_;  // last: stopped and joined before the rest goes
};

// The program's scanner runtime, made on first use: a failed creation leaves the slot empty and
// the next request tries again. Thread contract: any thread; the slot's lock is held only to look
// the runtime up, create it or take it out.
class ScannerSlot {
 public:
  using Factory = std::function<std::expected<std::unique_ptr<ScannerRuntime>, ScannerError>()>;
  explicit ScannerSlot(Factory factory) : factory_(std::move(factory)) {}
  ~ScannerSlot() { shutdown(); }
  ScannerSlot(const ScannerSlot&) = delete;
  ScannerSlot& operator=(const ScannerSlot&) = delete;

  // The runtime, created when there is none yet; none once shut down.
  [[nodiscard]] std::expected<std::shared_ptr<ScannerRuntime>, ScannerError> get()
      LOCKS_EXCLUDED(mutex_);
  // The runtime if one was created.
  [[nodiscard]] std::shared_ptr<ScannerRuntime> existing() const LOCKS_EXCLUDED(mutex_);
  // Shuts the runtime down, if one exists; no runtime is made after.
  void shutdown() LOCKS_EXCLUDED(mutex_);

 private:
  const Factory factory_;
  mutable Mutex mutex_;
  std::shared_ptr<ScannerRuntime> runtime_ GUARDED_BY(mutex_);
  bool shut_down_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvik::scanner
