// The serial side of the scanner runtime: feeding the port's bytes through the framer into the
// outbox, the reader thread of a serial session, and stopping a session so that no byte the port
// has already received is lost.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <thread>
#include <variant>

#include "common/text.hpp"
#include "platform/serial_ports.hpp"
#include "scanner/intake.hpp"
#include "scanner/runtime.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kPortErrorCharacters = 200;
constexpr std::chrono::milliseconds kStopTurn{1};

ScannerError unavailable(std::string message) {
  return ScannerError{ScannerError::Kind::kUnavailable, std::move(message)};
}

std::span<const std::uint8_t> as_octets(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<void, ScannerError> ScannerRuntime::record_scan_error(std::string_view message) {
  const auto session = active_session();
  return insert_error_row(database_, session.get(), new_reading_id(), message,
                          unix_seconds(std::chrono::system_clock::now()));
}

std::expected<void, ScannerError> ScannerRuntime::feed_serial(const ScanSession& session,
                                                              std::span<const std::uint8_t> bytes) {
  for (Framed& framed : serial_.framer.frame(bytes)) serial_.queue.push_back(std::move(framed));
  while (!serial_.queue.empty()) {
    if (const auto* error = std::get_if<FramingError>(&serial_.queue.front())) {
      ScannerError refused{ScannerError::Kind::kRequest, error->message};
      serial_.queue.pop_front();
      return std::unexpected(std::move(refused));
    }
    // A code that cannot be stored now stays first in line for the next feed or the stop.
    const auto& code = std::get<FramedCode>(serial_.queue.front()).code;
    if (auto stored = enqueue(session, code, std::nullopt); !stored) {
      return std::unexpected(stored.error());
    }
    serial_.queue.pop_front();
  }
  return {};
}

// What the port held when the stop began is read, and no more: a scanner that goes on sending (a
// continuous mode) would otherwise hold the stop, and the program's end, for ever.
std::expected<void, ScannerError> ScannerRuntime::drain_port(const ScanSession& session) {
  std::array<std::byte, kReadChunk> buffer;
  const auto deadline = std::chrono::steady_clock::now() + kLongestDrain;
  const auto still_delivering = [] {
    return std::unexpected(
        ScannerError{ScannerError::Kind::kRequest, std::string(kPortStillDelivering)});
  };
  for (std::size_t owed = serial_.port->available(); owed > 0;) {
    if (std::chrono::steady_clock::now() >= deadline) return still_delivering();
    auto read = serial_.port->read(std::span(buffer).first(std::min(owed, kReadChunk)));
    if (!read) return std::unexpected(unavailable(std::move(read.error())));
    if (*read == 0) return still_delivering();
    owed -= std::min(owed, *read);
    if (auto fed = feed_serial(session, as_octets(std::span(buffer).first(*read))); !fed) {
      return fed;
    }
  }
  if (!serial_.framer.mid_scan()) return {};
  auto recorded = record_scan_error(kPortStoppedMidScan);
  if (recorded) serial_.framer.reset();
  return recorded;
}

std::expected<void, ScannerError> ScannerRuntime::settle_leftovers() {
  if (const std::shared_ptr<const ScanSession> owner = serial_.owner) {
    const auto error_row = [this, &owner](std::string_view message) {
      return insert_error_row(database_, owner.get(), new_reading_id(), message,
                              unix_seconds(std::chrono::system_clock::now()));
    };
    if (serial_.framer.mid_scan()) {
      if (auto recorded = error_row(kPortStoppedMidScan); !recorded) return recorded;
      serial_.framer.reset();
    }
    while (!serial_.queue.empty()) {
      if (const auto* error = std::get_if<FramingError>(&serial_.queue.front())) {
        const std::string message = fmt::format(
            fmt::runtime(kPortStopped), first_code_points(error->message, kPortErrorCharacters));
        if (auto recorded = error_row(message); !recorded) return recorded;
      } else if (auto stored = enqueue(*owner, std::get<FramedCode>(serial_.queue.front()).code,
                                       std::nullopt);
                 !stored) {
        // Not the code itself: the operator scans it again from the row's time and session.
        trace("a serial scan of the last session was not stored: {}", stored.error().message);
        if (auto recorded = error_row(kSerialScanNotStored); !recorded) return recorded;
      }
      serial_.queue.pop_front();
    }
  }
  serial_.framer.reset();
  serial_.queue.clear();
  serial_.owner.reset();
  return {};
}

std::expected<nlohmann::json, ScannerError> ScannerRuntime::stop_scanning() {
  return stop_session(nullptr);
}

std::expected<nlohmann::json, ScannerError> ScannerRuntime::stop_session(
    const ScanSession* expected) {
  stops_waiting_.fetch_add(1);
  MutexLock serial(serial_mutex_);
  stops_waiting_.fetch_sub(1);
  const auto session = active_session();
  if (expected != nullptr && session.get() != expected) return nlohmann::json{{"active", false}};
  std::expected<void, ScannerError> drained;
  if (session && serial_.port) {
    drained = feed_serial(*session, {});
    if (drained) drained = drain_port(*session);
    // The port still owes bytes: the session stays, so that the operator can wait and stop again.
    if (!drained && drained.error().message == kPortStillDelivering) {
      return std::unexpected(drained.error());
    }
  }
  {
    MutexLock lock(session_mutex_);
    session_.reset();
  }
  serial_.port.reset();
  if (session) trace("scanning session stopped");
  if (!drained) return std::unexpected(drained.error());
  return nlohmann::json{{"active", false}};
}

void ScannerRuntime::read_port(const std::shared_ptr<const ScanSession>& session,
                               const std::stop_token& stop) {
  std::array<std::byte, kReadChunk> buffer;
  while (!stop.stop_requested() && !stopping_.load() && active_session() == session) {
    // A waiting stop goes first: the lock is not fair, and a reader taking it again at once, read
    // after read, would keep the stop waiting for many reads.
    while (stops_waiting_.load() > 0 && !stop.stop_requested() && !stopping_.load()) {
      std::this_thread::sleep_for(kStopTurn);
    }
    std::expected<void, ScannerError> fed;
    {
      MutexLock lock(serial_mutex_);
      if (active_session() != session || !serial_.port) return;
      const std::size_t waiting = serial_.port->available();
      // With nothing waiting, a one-byte read waits out the port's time-out (100 ms).
      auto read = serial_.port->read(
          std::span(buffer).first(waiting == 0 ? 1 : std::min(waiting, kReadChunk)));
      if (!read) {
        fed = std::unexpected(unavailable(std::move(read.error())));
      } else {
        fed = feed_serial(*session, as_octets(std::span(buffer).first(*read)));
      }
    }
    if (fed) continue;
    if (active_session() != session) return;
    const std::string message = fmt::format(
        fmt::runtime(kPortStopped), first_code_points(fed.error().message, kPortErrorCharacters));
    trace("scanner port stopped: {}", message);
    (void)record_scan_error(message);
    (void)stop_session(session.get());
    return;
  }
}

}  // namespace orvik::scanner
