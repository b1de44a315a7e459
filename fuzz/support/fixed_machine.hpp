#pragma once

// A machine for fuzz targets whose answers never change and never grow: one certificate, one
// serial port that never opens, no programs, and an in-memory print spooler with one label
// queue. Nothing is recorded, so millions of inputs leave no trace in memory.
// Thread contract: every member is safe from any thread (none has state that changes).

#include <cmath>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certificate_store.hpp"
#include "platform/label_spooler.hpp"
#include "platform/processes.hpp"
#include "platform/serial_ports.hpp"

namespace orvik::fuzz {

inline constexpr std::string_view kFuzzThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
inline constexpr std::string_view kFuzzSerialPort = "/dev/ttyFUZZ0";
inline constexpr std::string_view kFuzzLabelQueue = "Label";
inline constexpr std::string_view kFuzzFileQueue = "PDF";

// One certificate with its key, valid now; signing gives a fixed signature.
class FixedCertificateStore final : public platform::CertificateStore {
 public:
  std::expected<std::vector<platform::CertificateListing>, platform::ComError> list_certificates()
      const override {
    return std::vector<platform::CertificateListing>{
        {.thumbprint = std::string(kFuzzThumbprint),
         .subject = "CN=ООО Ромашка, O=ООО Ромашка, ИНН ЮЛ=7701234567",
         .valid_to = "31.12.2099"}};
  }
  std::expected<std::vector<platform::InventoryEntry>, platform::ComError> inventory()
      const override {
    return std::vector<platform::InventoryEntry>{
        {.thumbprint = std::string(kFuzzThumbprint), .has_private_key = true, .valid_now = true}};
  }
  std::expected<std::string, platform::ComError> sign_binary(std::span<const std::uint8_t>,
                                                             std::string_view,
                                                             bool) const override {
    return std::string("c2lnbmF0dXJl");
  }
  std::expected<std::string, platform::ComError> sign_text(std::string_view, std::string_view,
                                                           bool) const override {
    return std::string("c2lnbmF0dXJl");
  }
};

// Starts nothing: every program is refused.
class NoProcesses final : public platform::Processes {
 public:
  std::expected<platform::ProcessResult, std::string> run(
      const platform::ProcessLaunch&) const override {
    return std::unexpected(std::string("no programs are started while fuzzing"));
  }
  std::expected<void, std::string> start_detached(const platform::ProcessLaunch&) const override {
    return std::unexpected(std::string("no programs are started while fuzzing"));
  }
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start(
      const platform::ChildLaunch&) const override {
    return std::unexpected(std::string("no programs are started while fuzzing"));
  }
  void kill_process(int) const override {}
};

// One USB port, listed and accepted by the settings, that never opens.
class FixedSerialPorts final : public platform::SerialPorts {
 public:
  std::vector<platform::SerialPortDescription> list() const override {
    return {{.name = std::string(kFuzzSerialPort),
             .type = platform::SerialPortType::usb,
             .product = "Fuzz Scanner"}};
  }
  std::expected<void, std::string> check_port_name(std::string_view name) const override {
    if (auto form = platform::check_device_path_form(name); !form) return form;
    if (name != kFuzzSerialPort) {
      return std::unexpected(std::string(platform::kBadSerialPortNameMessage));
    }
    return {};
  }
  std::expected<std::unique_ptr<platform::SerialPort>, std::string> open(std::string_view,
                                                                         int) const override {
    return std::unexpected(std::string("the port is not there"));
  }
};

// A label queue of `dpi` that takes custom pages and prints nothing, and a queue that writes to a
// file. A printed raster is only checked for its size.
class MemorySpooler final : public platform::LabelSpooler {
 public:
  explicit MemorySpooler(int dpi = 203) : dpi_(dpi) {}

  std::vector<platform::SpoolerQueue> queues() const override {
    return {{.name = std::string(kFuzzLabelQueue), .port = "socket://192.0.2.1:9100"},
            {.name = std::string(kFuzzFileQueue), .port = "file:///dev/null", .is_virtual = true}};
  }
  std::expected<int, platform::SpoolerError> resolution(std::string_view queue) const override {
    if (!known(queue)) return not_found();
    return dpi_;
  }
  std::expected<bool, platform::SpoolerError> takes_label_page(std::string_view queue, int,
                                                               int) const override {
    if (!known(queue)) return not_found();
    return true;
  }
  std::expected<std::unique_ptr<platform::PreparedLabelPage>, platform::SpoolerError>
  prepare_label_page(std::string_view queue, int width_mm, int height_mm) const override {
    if (!known(queue)) return not_found();
    const int width = dots(width_mm);
    const int height = dots(height_mm);
    return std::make_unique<Page>(platform::LabelPage{.dpi_x = dpi_,
                                                      .dpi_y = dpi_,
                                                      .physical_width = width,
                                                      .physical_height = height,
                                                      .printable_width = width,
                                                      .printable_height = height});
  }

 private:
  class Page final : public platform::PreparedLabelPage {
   public:
    explicit Page(platform::LabelPage page) : page_(page) {}
    const platform::LabelPage& page() const override { return page_; }
    std::expected<std::int64_t, platform::SpoolerError> print(std::string_view,
                                                              const platform::LabelRaster& image,
                                                              platform::LabelDots dots) override {
      // The printer asks for the page's dots exactly, of a whole image: anything else is a fault
      // of the caller.
      if (dots.width != page_.physical_width || dots.height != page_.physical_height ||
          image.width < 1 || image.height < 1 ||
          image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
        return std::unexpected(platform::SpoolerError{platform::SpoolerError::Kind::kImageNotTaken,
                                                      "the raster is not the page's size"});
      }
      return 1;
    }

   private:
    const platform::LabelPage page_;
  };

  static bool known(std::string_view queue) {
    return queue == kFuzzLabelQueue || queue == kFuzzFileQueue;
  }
  static std::unexpected<platform::SpoolerError> not_found() {
    return std::unexpected(
        platform::SpoolerError{platform::SpoolerError::Kind::kQueueNotFound, "no such queue"});
  }
  [[nodiscard]] int dots(int millimetres) const {
    return static_cast<int>(std::lround(dpi_ * millimetres / 25.4));
  }

  const int dpi_;
};

}  // namespace orvik::fuzz
