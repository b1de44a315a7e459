#pragma once

// The demo's label printer: a raw TCP port on 127.0.0.1, as a network ZPL label printer has one, for
// a CUPS queue's socket:// device to send its jobs to. Each connection is one job, taken whole
// when its sender closes it; the printer keeps every job in the order it ended, and shows each as
// the label that would come out of it: the job's first ZPL graphic, as wide as its print width,
// decoded to a PNG image. Jobs are kept in memory only, for as long as the printer lives.
// Thread contract: start() and the destructor run on one thread; the printer reads its port on a
// thread of its own, and jobs() and count() may be called from any thread at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.hpp"

namespace orvik::standin {

// A job larger than this is cut off there, its connection closed, and shown as not decoded.
inline constexpr std::size_t kPrinterJobLimit = 64 * 1024 * 1024;

// One job as the printer received it.
struct PrintedJob {
  std::size_t index = 0;  // 1 for the first job the printer received
  std::size_t bytes = 0;  // the job's size
  int width = 0;          // the label's dots across and down; 0 when the job did not decode
  int height = 0;
  std::string png;      // the label as an 8-bit grey PNG; empty when the job did not decode
  std::string problem;  // why it did not decode; empty when it did
};

// What the printer shows of the bytes of one job (its index left 0).
[[nodiscard]] PrintedJob read_printed_job(const std::string& bytes, bool cut_off);

class DemoLabelPrinter {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). The error says why it cannot.
  [[nodiscard]] static std::expected<std::unique_ptr<DemoLabelPrinter>, std::string> start(
      std::uint16_t port);
  // Stops listening, drops the connections of jobs not yet ended and joins the printer's thread.
  ~DemoLabelPrinter();
  DemoLabelPrinter(const DemoLabelPrinter&) = delete;
  DemoLabelPrinter& operator=(const DemoLabelPrinter&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // The jobs whose index is greater than `after`, oldest first.
  [[nodiscard]] std::vector<PrintedJob> jobs(std::size_t after = 0) const LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::size_t count() const LOCKS_EXCLUDED(mutex_);

  struct Port;

 private:
  DemoLabelPrinter();
  // Called on the printer's thread when a job's connection has ended.
  void record(const std::string& bytes, bool cut_off) LOCKS_EXCLUDED(mutex_);

  mutable Mutex mutex_;
  std::vector<PrintedJob> jobs_ GUARDED_BY(mutex_);
  std::unique_ptr<Port> port_;  // last: its thread stops and joins before the jobs go
};

}  // namespace orvik::standin
