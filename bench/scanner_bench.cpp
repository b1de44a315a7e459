// The scanner's figures, in one run, each beside its baseline or limit measured in the same run:
//
//   read   POST /local/scanner/read through the gate in this process, on one keep-alive connection
//          as the window's fetch keeps it, each scan with a reading id of its own, the sender held
//          (the backend answers 503, so the sender writes nothing) and delivering as it goes;
//          against raw SQLite inserts of the same row at the same durability (WAL,
//          synchronous=FULL, one transaction per insert, one connection kept open, a prepared
//          insert) into a fresh store file made by the store's own schema in a folder of the same
//          kind. Two more cases show where a read's time goes: the runtime's read called in this
//          thread (the store's part), and the same requests to a command the scanner does not have
//          (the gate's part, answered 404 without the store). Repetitions of the five cases are
//          interleaved; each reports its median rate and the 99th percentile of all its requests.
//   drain  10,000 pending readings stored through the runtime while the backend holds them back,
//          then delivered by the sender to the stand-in backend, against the pacing limit of one
//          reading per (scan POST round trip + the 10 ms pause after a delivery); the round trip is
//          measured on its own through the program's backend client, as the sender posts.
//   idle   the CPU this process uses over 10 s of idle with the runtime running, a million accepted
//          readings of the signed-in identity in the store and one watched (active) session, as a
//          percentage of one core, with its split by thread.
//
// The stand-in backend is plain HTTP on the loopback address. At the end a table sets each figure
// beside its goal.
//
//   orvik_scanner_bench [--parts=read,drain,idle] [benchmark options]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/signed_in_session.hpp"
#include "fakes/temp_dir.hpp"
#include "network/keepalive_client.hpp"
#include "posix/process_cpu.hpp"
#include "ratio_reporter.hpp"
#include "scanner/fernet.hpp"
#include "scanner/identity.hpp"
#include "scanner/intake.hpp"
#include "scanner/outbox.hpp"
#include "scanner/runtime.hpp"
#include "scanner/scanning_backend.hpp"
#include "scanner/store.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kThumbprint = "6E4D8A2B1C9F00112233445566778899AABBCCDD";
const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets

constexpr int kReadsPerRepetition = 400;
constexpr int kReadRepetitions = 5;
constexpr int kRoundTrips = 300;
constexpr int kWarmUpRoundTrips = 20;
constexpr std::int64_t kHistoricalRows = 1'000'000;
constexpr auto kIdleWindow = 10s;
constexpr auto kDrainLimit = 30min;

constexpr double kReadGoal = 0.80;        // of the raw rate
constexpr double kIdleGoalPercent = 1.0;  // of one core

const char* const kReadHeld = "read/gate/sender-held";
const char* const kReadDelivering = "read/gate/sender-delivering";
const char* const kReadRuntime = "read/runtime/sender-held";
const char* const kGateHop = "hop/gate/no-store";
const char* const kReadRaw = "read/raw-sqlite";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "scanner bench: %s\n", message.c_str());
  std::exit(1);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(rank));
  return values[rank];
}

// A marking code as a hand scanner types it: GTIN, a serial number of 13 digits, then the two
// groups of the check code after group separators; 85 characters, a new one for every `n`.
std::string scan_code(std::uint64_t n) {
  constexpr char kGroupSeparator = '\x1d';
  return fmt::format("010460123456789021{:013d}{}91EE07{}92{}", n, kGroupSeparator, kGroupSeparator,
                     "dGhpcyBpcyBub3QgYSByZWFsIGNoZWNrIGNvZGUgLi4u");
}

std::uint64_t next_code() {
  static std::uint64_t next = 0;
  return ++next;
}

// The latencies of every request of each read case, in milliseconds, over all its repetitions.
std::map<std::string, std::vector<double>>& read_latencies() {
  static std::map<std::string, std::vector<double>> latencies;
  return latencies;
}

// A scanning workstation: the gate in this process in front of the stand-in backend, signed in with
// a certificate, a keyboard session of the stand-in started through the gate (which made the
// runtime and watches the session).
class Workstation {
 public:
  Workstation() {
    try {
      rig_ = std::make_unique<orvik::testing::GateRig>(
          orvik::testing::GateRigOptions{.session = [](const orvik::backend::BackendClient&, auto) {
            return std::make_unique<orvik::testing::SignedInSession>(std::string(kThumbprint),
                                                                     "prod");
          }});
    } catch (const std::runtime_error& error) {
      fail(std::string("cannot start the stand-in and the gate: ") + error.what());
    }
    (void)rig_->standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kSession}});
    const auto started =
        rig_->window("POST", "/local/scanner/start",
                     json{{"cabinet_id", kCabinet}, {"session_id", kSession}}.dump());
    if (started.status != 200) fail("the scanning session did not start: " + started.body);
    runtime_ = rig_->services->gate().scanner.existing();
    if (!runtime_) fail("no scanner runtime after the start");
    auto identity = orvik::scanner::compute_identity(rig_->services->account_status());
    if (!identity) fail("no workstation identity: " + identity.error().message);
    identity_ = std::move(*identity);
  }

  // The request the window sends for a scan, byte for byte, with a new reading id; to another
  // command of the scanner when given.
  [[nodiscard]] std::string read_request(std::uint64_t code,
                                         std::string_view command = "read") const {
    const std::string body = read_body(code);
    return fmt::format(
        "POST /local/scanner/{} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n"
        "Accept: application/json\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        command, rig_->host, rig_->cookie, body.size(), body);
  }
  [[nodiscard]] static std::string read_body(std::uint64_t code) {
    return json{{"code", scan_code(code)}, {"reading_id", orvik::scanner::new_reading_id()}}.dump();
  }

  // The backend answers every scan with 503 until released: the readings stay pending.
  void hold_delivery() const {
    rig_->standin->script({{"method", "POST"}, {"path", scan_path()}, {"status", 503}});
  }
  void release_delivery() const { rig_->standin->clear_scripts(); }

  [[nodiscard]] std::int64_t pending() const {
    return orvik::scanner::pending_count(database()).value_or(-1);
  }
  [[nodiscard]] bool wait_until_delivered(std::chrono::milliseconds limit) const {
    return orvik::testing::eventually([this] { return pending() == 0; }, limit);
  }

  [[nodiscard]] static std::string scan_path() {
    return fmt::format("/api/scanning/sessions/{}/scan", kSession);
  }
  [[nodiscard]] std::uint16_t gate_port() const { return rig_->gate->port(); }
  [[nodiscard]] const fs::path& database() const { return runtime_->database(); }
  [[nodiscard]] orvik::scanner::ScannerRuntime& runtime() const { return *runtime_; }
  [[nodiscard]] const std::string& identity() const { return identity_; }
  [[nodiscard]] orvik::testing::GateRig& rig() const { return *rig_; }

 private:
  std::unique_ptr<orvik::testing::GateRig> rig_;
  std::shared_ptr<orvik::scanner::ScannerRuntime> runtime_;
  std::string identity_;
};

// SQLite's own handles, closed at the end of their scope.
struct ConnectionCloser {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteConnection = std::unique_ptr<sqlite3, ConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

SqliteConnection open_connection(const fs::path& database) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(database.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConnection connection(handle);
  if (code != SQLITE_OK) fail("cannot open " + database.string());
  sqlite3_busy_timeout(handle, 30'000);
  return connection;
}

void execute(sqlite3* connection, const char* sql) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(fmt::format("{}: {}", sql, sqlite3_errmsg(connection)));
}

SqliteStatement prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) !=
      SQLITE_OK)
    fail(fmt::format("{}: {}", sql, sqlite3_errmsg(connection)));
  return SqliteStatement(handle);
}

bool step_done(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  return code == SQLITE_DONE;
}

std::int64_t count_rows(const fs::path& database, std::string_view sql) {
  const SqliteConnection connection = open_connection(database);
  const SqliteStatement statement = prepare(connection.get(), sql);
  return sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int64(statement.get(), 0)
                                                     : -1;
}

// The baseline: a fresh store file, made by the store's own schema code in a temporary folder as
// the workstation's, one connection kept open at the store's durability, and the row the intake
// writes (the same columns, a Fernet token of the same code length, the same identity).
class RawStore {
 public:
  explicit RawStore(std::string identity) : identity_(std::move(identity)) {
    const fs::path folder = folder_.path() / "scanner";
    if (auto made = orvik::scanner::init_store(folder, protection_); !made)
      fail("cannot make the baseline store: " + made.error().message);
    connection_ = open_connection(folder / orvik::scanner::kDatabaseFileName);
    execute(connection_.get(), "PRAGMA synchronous=FULL");
    begin_ = prepare(connection_.get(), "BEGIN");
    insert_ = prepare(connection_.get(),
                      "INSERT INTO readings(id,cabinet,session,identity,content,created,"
                      "content_hash) VALUES(?,?,?,?,?,?,?)");
    commit_ = prepare(connection_.get(), "COMMIT");
  }

  struct Row {
    std::string id;
    std::string token;
    std::string hash;
    double created = 0;
  };

  // A row as the intake makes it for `code`.
  [[nodiscard]] Row row(std::uint64_t code) const {
    const std::string text = scan_code(code);
    const auto now = std::chrono::system_clock::now();
    return Row{
        .id = orvik::scanner::new_reading_id(),
        .token = orvik::scanner::fernet_encrypt(
            key_, text,
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()),
        .hash = orvik::sha256_hex(text),
        .created = orvik::scanner::unix_seconds(now)};
  }

  // One insert in a transaction of its own.
  [[nodiscard]] bool insert(const Row& row) {
    sqlite3_stmt* insert = insert_.get();
    sqlite3_bind_text(insert, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, kCabinet);
    sqlite3_bind_text(insert, 3, kSession.data(), static_cast<int>(kSession.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, identity_.data(), static_cast<int>(identity_.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 5, row.token.data(), static_cast<int>(row.token.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 6, row.created);
    sqlite3_bind_text(insert, 7, row.hash.data(), static_cast<int>(row.hash.size()),
                      SQLITE_TRANSIENT);
    return step_done(begin_.get()) && step_done(insert) && step_done(commit_.get());
  }

 private:
  orvik::testing::TempDir folder_;
  orvik::testing::FakeUserDataProtection protection_{"bench user"};
  const std::string identity_;
  const orvik::scanner::FernetKey key_ = orvik::scanner::FernetKey::generate();
  SqliteConnection connection_;
  SqliteStatement begin_;
  SqliteStatement insert_;
  SqliteStatement commit_;
};

// The read cases' workstation, its keep-alive connection and the baseline, made at the first use
// and ended before the drain and idle parts.
struct ReadFixture {
  Workstation workstation;
  std::unique_ptr<orvik::bench::KeepAliveClient> client;
  RawStore raw{workstation.identity()};
};
std::unique_ptr<ReadFixture> made_read_fixture;

ReadFixture& read_fixture() {
  if (made_read_fixture) return *made_read_fixture;
  made_read_fixture = std::make_unique<ReadFixture>();
  auto client = orvik::bench::KeepAliveClient::connect(made_read_fixture->workstation.gate_port());
  if (!client) fail("cannot connect to the gate: " + client.error());
  made_read_fixture->client = std::move(*client);
  return *made_read_fixture;
}

// Runs `one` (the request or insert number i) for each iteration, timing each, and keeps the
// latencies under `name`.
template <class One>
void timed_loop(benchmark::State& state, const char* name, One one) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (auto failure = one(next++); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    latencies.push_back(milliseconds(Clock::now() - start));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  auto& all = read_latencies()[name];
  all.insert(all.end(), latencies.begin(), latencies.end());
}

// Sends each request on the keep-alive connection; a failure unless answered with `status`.
void send_each(benchmark::State& state, const char* name, const std::vector<std::string>& requests,
               unsigned status) {
  orvik::bench::KeepAliveClient& client = *read_fixture().client;
  timed_loop(state, name, [&](std::size_t i) -> std::string {
    const auto reply = client.exchange(requests[i]);
    if (!reply) return reply.error();
    return reply->status == status ? std::string() : fmt::format("HTTP {}", reply->status);
  });
}

// Not timed: the next case starts with an idle sender and an empty outbox.
void deliver_all(benchmark::State& state, const Workstation& workstation) {
  workstation.release_delivery();
  if (!workstation.wait_until_delivered(5min))
    state.SkipWithError("the readings were not delivered");
}

void read_through_gate(benchmark::State& state, bool held) {
  const Workstation& workstation = read_fixture().workstation;
  std::vector<std::string> requests;
  for (std::int64_t i = 0; i < state.max_iterations; ++i)
    requests.push_back(workstation.read_request(next_code()));
  if (held) workstation.hold_delivery();
  send_each(state, held ? kReadHeld : kReadDelivering, requests, 200);
  deliver_all(state, workstation);
}

// The same requests to a command the scanner does not have: the gate, its admission, the body read
// as JSON and the runtime looked up, answered 404 without the store.
void gate_hop(benchmark::State& state) {
  const Workstation& workstation = read_fixture().workstation;
  std::vector<std::string> requests;
  for (std::int64_t i = 0; i < state.max_iterations; ++i)
    requests.push_back(workstation.read_request(next_code(), "none"));
  send_each(state, kGateHop, requests, 404);
}

// The runtime's read in this thread: the store's part of a read without the gate.
void read_in_runtime(benchmark::State& state) {
  const Workstation& workstation = read_fixture().workstation;
  std::vector<json> bodies;
  for (std::int64_t i = 0; i < state.max_iterations; ++i)
    bodies.push_back(json::parse(Workstation::read_body(next_code())));
  workstation.hold_delivery();
  timed_loop(state, kReadRuntime, [&](std::size_t i) -> std::string {
    const auto stored = workstation.runtime().read(bodies[i]);
    return stored ? std::string() : stored.error().message;
  });
  deliver_all(state, workstation);
}

void raw_insert(benchmark::State& state) {
  RawStore& raw = read_fixture().raw;
  std::vector<RawStore::Row> rows;
  for (std::int64_t i = 0; i < state.max_iterations; ++i) rows.push_back(raw.row(next_code()));
  timed_loop(state, kReadRaw, [&](std::size_t i) -> std::string {
    return raw.insert(rows[i]) ? std::string() : "the insert failed";
  });
}

struct ReadFigures {
  double rate = 0;  // per second, from the median repetition
  double p99_ms = 0;
};

std::optional<ReadFigures> read_figures(const orvik::bench::RatioReporter& reporter,
                                        const char* name) {
  const auto median = reporter.medians().find(name);
  if (median == reporter.medians().end() || median->second <= 0) return std::nullopt;
  return ReadFigures{.rate = 1 / median->second,
                     .p99_ms = percentile(read_latencies()[name], 0.99)};
}

struct DrainFigures {
  double round_trip_ms = 0;  // median
  double round_trip_p99_ms = 0;
  double limit = 0;  // readings per second
  double store_rate = 0;
  double drain_rate = 0;
  double drain_seconds = 0;
};

DrainFigures measure_drain() {
  std::printf("\ndrain: the round trip of the scan POST, then %lld readings stored and delivered\n",
              static_cast<long long>(orvik::scanner::kOutboxCapacity));
  std::fflush(stdout);
  Workstation workstation;
  DrainFigures figures;

  // The sender's own call: the program's backend client, a new connection each time.
  const orvik::scanner::BackendCall call =
      orvik::scanner::backend_call(workstation.rig().account().backend);
  std::vector<double> round_trips;
  for (int i = 0; i < kWarmUpRoundTrips + kRoundTrips; ++i) {
    const json scan{{"cabinet_id", kCabinet},
                    {"code", scan_code(next_code())},
                    {"reading_id", orvik::scanner::new_reading_id()}};
    const auto start = Clock::now();
    const auto answer = call("POST", Workstation::scan_path(), scan);
    const auto took = Clock::now() - start;
    if (!answer) fail("the scan POST failed: " + answer.error().message);
    if (i >= kWarmUpRoundTrips) round_trips.push_back(milliseconds(took));
  }
  figures.round_trip_ms = percentile(round_trips, 0.5);
  figures.round_trip_p99_ms = percentile(round_trips, 0.99);
  figures.limit = 1000.0 / (figures.round_trip_ms +
                            static_cast<double>(orvik::scanner::kPauseAfterDelivery.count()));

  workstation.hold_delivery();
  const auto store_start = Clock::now();
  for (std::int64_t i = 0; i < orvik::scanner::kOutboxCapacity; ++i) {
    const auto stored = workstation.runtime().read(
        {{"code", scan_code(next_code())}, {"reading_id", orvik::scanner::new_reading_id()}});
    if (!stored) fail("a scan was not stored: " + stored.error().message);
  }
  figures.store_rate =
      static_cast<double>(orvik::scanner::kOutboxCapacity) / seconds(Clock::now() - store_start);
  if (workstation.pending() != orvik::scanner::kOutboxCapacity)
    fail(fmt::format("{} readings pending, not {}", workstation.pending(),
                     orvik::scanner::kOutboxCapacity));

  workstation.release_delivery();
  const auto drain_start = Clock::now();
  std::int64_t reported = orvik::scanner::kOutboxCapacity;
  while (true) {
    const std::int64_t pending = workstation.pending();
    if (pending == 0) break;
    if (pending < 0) fail("the pending readings cannot be counted");
    if (Clock::now() - drain_start > kDrainLimit) fail("the outbox did not drain in time");
    if (reported - pending >= 2000) {
      std::printf("  %lld pending after %.0f s\n", static_cast<long long>(pending),
                  seconds(Clock::now() - drain_start));
      std::fflush(stdout);
      reported = pending;
    }
    std::this_thread::sleep_for(100ms);
  }
  figures.drain_seconds = seconds(Clock::now() - drain_start);
  figures.drain_rate = static_cast<double>(orvik::scanner::kOutboxCapacity) / figures.drain_seconds;
  const json last_error = workstation.runtime().state().value_or(json::object())["last_error"];
  if (last_error != "") fail("the sender reported: " + last_error.dump());
  return figures;
}

struct IdleFigures {
  double fill_seconds = 0;
  double cpu_percent = 0;
  std::map<std::string, double> thread_percent;
};

// A year of history: a million accepted readings of the signed-in identity over a thousand past
// sessions, one every 30 seconds, written with direct SQL in one transaction.
void fill_history(const fs::path& database, const std::string& identity) {
  const SqliteConnection connection = open_connection(database);
  execute(connection.get(), "PRAGMA cache_size=-1000000");
  execute(connection.get(), "BEGIN");
  const SqliteStatement insert =
      prepare(connection.get(),
              "INSERT INTO readings(id,cabinet,session,identity,content,state,message,created,"
              "content_hash) VALUES(?,?,?,?,NULL,'accepted',?,?,?)");
  const double now = orvik::scanner::unix_seconds(std::chrono::system_clock::now());
  const std::string_view message = orvik::scanner::kScanAccepted;
  for (std::int64_t i = 0; i < kHistoricalRows; ++i) {
    const std::string id = orvik::scanner::new_reading_id();
    const std::string session = fmt::format("{:032x}", 0xa000 + i / 1000);
    const std::string hash = orvik::sha256_hex(scan_code(static_cast<std::uint64_t>(i)));
    sqlite3_stmt* row = insert.get();
    sqlite3_bind_text(row, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(row, 2, kCabinet);
    sqlite3_bind_text(row, 3, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(row, 4, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(row, 5, message.data(), static_cast<int>(message.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(row, 6, now - 30.0 * static_cast<double>(kHistoricalRows - i));
    sqlite3_bind_text(row, 7, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    if (!step_done(row))
      fail(fmt::format("history row {}: {}", i, sqlite3_errmsg(connection.get())));
  }
  execute(connection.get(), "COMMIT");
  execute(connection.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

IdleFigures measure_idle() {
  std::printf("\nidle: %lld accepted readings written, then %lld s of idle measured\n",
              static_cast<long long>(kHistoricalRows),
              static_cast<long long>(std::chrono::seconds(kIdleWindow).count()));
  std::fflush(stdout);
  Workstation workstation;
  IdleFigures figures;
  const auto fill_start = Clock::now();
  fill_history(workstation.database(), workstation.identity());
  figures.fill_seconds = seconds(Clock::now() - fill_start);
  if (count_rows(workstation.database(), "SELECT COUNT(*) FROM readings") != kHistoricalRows)
    fail("the history is not all in the store");
  if (count_rows(workstation.database(), "SELECT COUNT(*) FROM delivery_sessions") != 1)
    fail("not one watched session");
  // A few sender cycles over the full store before the window opens.
  std::this_thread::sleep_for(2s);

  const auto threads_before = orvik::bench::thread_cpu_seconds();
  const double cpu_before = orvik::bench::process_cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  const double cpu_after = orvik::bench::process_cpu_seconds();
  const double elapsed = seconds(Clock::now() - start);
  const auto threads_after = orvik::bench::thread_cpu_seconds();
  figures.cpu_percent = 100 * (cpu_after - cpu_before) / elapsed;
  for (const auto& [name, cpu] : threads_after) {
    const auto before = threads_before.find(name);
    const double used = cpu - (before == threads_before.end() ? 0 : before->second);
    if (used > 0) figures.thread_percent[name] = 100 * used / elapsed;
  }
  const json view = workstation.runtime().state().value_or(json::object());
  if (view["last_error"] != "" || view["active"] != true)
    fail("the runtime was not idle and well: " + view.dump());
  return figures;
}

// "--parts=read,drain,idle" taken out of the arguments; all three without it.
std::vector<std::string> take_parts(int& argc, char** argv) {
  std::vector<std::string> parts = {"read", "drain", "idle"};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--parts=")) {
      parts.clear();
      std::string_view list = argument.substr(8);
      while (!list.empty()) {
        const auto comma = list.find(',');
        parts.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return parts;
}

bool has(const std::vector<std::string>& parts, std::string_view part) {
  return std::ranges::find(parts, part) != parts.end();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> parts = take_parts(argc, argv);
  // The read cases' repetitions run interleaved unless the command line says otherwise, so that
  // the machine's load falls on the gate and on its baseline alike.
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::ranges::none_of(arguments, [](const char* argument) {
        return std::string_view(argument).starts_with("--benchmark_enable_random_interleaving");
      }))
    arguments.insert(arguments.begin() + 1, interleave.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  orvik::bench::RatioReporter reporter;
  if (has(parts, "read")) {
    benchmark::internal::Benchmark* cases[] = {
        benchmark::RegisterBenchmark(
            kReadHeld, [](benchmark::State& state) { read_through_gate(state, true); }),
        benchmark::RegisterBenchmark(
            kReadDelivering, [](benchmark::State& state) { read_through_gate(state, false); }),
        benchmark::RegisterBenchmark(kReadRuntime, read_in_runtime),
        benchmark::RegisterBenchmark(kGateHop, gate_hop),
        benchmark::RegisterBenchmark(kReadRaw, raw_insert),
    };
    for (benchmark::internal::Benchmark* read_case : cases) {
      read_case->Iterations(kReadsPerRepetition)
          ->Repetitions(kReadRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    made_read_fixture.reset();
  }
  std::optional<DrainFigures> drain;
  if (has(parts, "drain")) drain = measure_drain();
  std::optional<IdleFigures> idle;
  if (has(parts, "idle")) idle = measure_idle();

  std::printf("\n%-34s %-22s %-30s %7s  %s\n", "figure", "measured", "against", "ratio", "goal");
  const auto raw = read_figures(reporter, kReadRaw);
  for (const char* name : {kReadHeld, kReadDelivering, kReadRuntime, kGateHop}) {
    const auto figures = read_figures(reporter, name);
    if (!figures || !raw) continue;
    const double ratio = figures->rate / raw->rate;
    const bool is_read = name == kReadHeld || name == kReadDelivering;
    std::printf(
        "%-34s %-22s %-30s %7.2f  %s\n", name,
        fmt::format("{:.0f}/s, p99 {:.1f} ms", figures->rate, figures->p99_ms).c_str(),
        fmt::format("raw {:.0f}/s, p99 {:.1f} ms", raw->rate, raw->p99_ms).c_str(), ratio,
        is_read
            ? fmt::format(">= {:.2f}: {}", kReadGoal, ratio >= kReadGoal ? "met" : "MISSED").c_str()
            : "(where the time goes)");
  }
  if (drain) {
    std::printf(
        "%-34s %-22s %-30s %7.2f  %s\n", "drain of 10,000 readings",
        fmt::format("{:.1f}/s", drain->drain_rate).c_str(),
        fmt::format("limit {:.1f}/s (RTT {:.2f} ms)", drain->limit, drain->round_trip_ms).c_str(),
        drain->drain_rate / drain->limit, "<= 1 (the pacing limit)");
    std::printf(
        "    scan POST round trip: median %.2f ms, p99 %.2f ms; %lld stored through the\n"
        "    runtime at %.0f/s; drained in %.1f s, %.2f ms a reading, of it %.2f ms beyond\n"
        "    the round trip and the pause\n",
        drain->round_trip_ms, drain->round_trip_p99_ms,
        static_cast<long long>(orvik::scanner::kOutboxCapacity), drain->store_rate,
        drain->drain_seconds, 1000 / drain->drain_rate,
        1000 / drain->drain_rate - 1000 / drain->limit);
  }
  if (idle) {
    std::printf("%-34s %-22s %-30s %7s  %s\n", "idle CPU, 1,000,000 rows",
                fmt::format("{:.2f} % of a core", idle->cpu_percent).c_str(), "one core", "",
                fmt::format("< {:.0f} %: {}", kIdleGoalPercent,
                            idle->cpu_percent < kIdleGoalPercent ? "met" : "MISSED")
                    .c_str());
    std::printf("    by thread:");
    for (const auto& [name, percent] : idle->thread_percent)
      std::printf(" %s %.2f %%;", name.c_str(), percent);
    std::printf(" (history written in %.1f s)\n", idle->fill_seconds);
  }
  benchmark::Shutdown();
  return 0;
}
