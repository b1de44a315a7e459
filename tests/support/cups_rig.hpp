#pragma once

// A CUPS scheduler of the test process's own: cupsd started as root on a private unix socket, with
// its own configuration, spool and state in a temporary folder, and queues of CUPS's sample
// drivers. The label queues send their jobs over TCP to sinks in this process, as a network label
// printer's queue does; the test process's CUPS clients (the program's spooler among them) find
// the scheduler through CUPS_SERVER, which the rig sets for the whole process.
// Thread contract: shared() starts the rig once per process, on the first call; any thread may ask
// what a queue's printer received. The rig lives until the process ends.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

class CupsRig {
 public:
  // The sample Zebra ZPL driver (drv:///sample.drv/zebra.ppd) at 203, 300 and 600 dpi.
  static constexpr std::string_view kZebra203 = "zebra-203";
  static constexpr std::string_view kZebra300 = "zebra-300";
  static constexpr std::string_view kZebra600 = "zebra-600";
  // The sample generic PCL driver (drv:///sample.drv/generpcl.ppd): fixed office sizes only, letter
  // by default, 300 dpi; no custom page.
  static constexpr std::string_view kOffice = "office-pcl";
  // The Zebra driver writing to a file (a file: device): a virtual printer.
  static constexpr std::string_view kZebraToFile = "zebra-file";

  // Why the CUPS tests cannot run here, for GTEST_SKIP: cupsd needs root. None as root.
  [[nodiscard]] static std::optional<std::string> skip_reason();

  // The process's rig, started on the first call (a test failure when it cannot start as root).
  [[nodiscard]] static CupsRig& shared();

  ~CupsRig();
  CupsRig(const CupsRig&) = delete;
  CupsRig& operator=(const CupsRig&) = delete;

  [[nodiscard]] const std::filesystem::path& socket() const;
  [[nodiscard]] bool started() const;

  // What the printer of a label queue received, one string per job, in order.
  [[nodiscard]] std::vector<std::string> received(std::string_view queue) const;
  // True once the printer of `queue` has received `count` jobs, within `limit`.
  [[nodiscard]] bool wait_for_jobs(std::string_view queue, std::size_t count,
                                   std::chrono::milliseconds limit) const;
  // How many requests the scheduler has logged (every one, as it ends) whose line holds `text`,
  // such as "GET /printers/zebra-203.ppd ".
  [[nodiscard]] std::size_t logged_requests(std::string_view text) const;
  // The end of the scheduler's log, for failure messages.
  [[nodiscard]] std::string log_tail() const;

 private:
  struct State;
  CupsRig();
  std::unique_ptr<State> state_;
};

}  // namespace orvik::testing
