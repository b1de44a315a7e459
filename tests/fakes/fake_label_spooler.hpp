#pragma once

// A print spooler made of queues a test sets up: each takes custom label pages or prints on its
// own fixed paper, and a test can make one step fail with the kind of failure it chooses. Printed
// pages are kept for the test to look at.

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "platform/label_spooler.hpp"

namespace orvik::testing {

class FakeLabelSpooler final : public platform::LabelSpooler {
 public:
  using Kind = platform::SpoolerError::Kind;

  struct Queue {
    std::string port = "socket://192.0.2.1:9100";
    bool is_virtual = false;
    int dpi = 203;
    bool takes_custom_pages = true;
    // The paper in millimetres that a queue without custom pages prints on.
    int paper_width_mm = 210;
    int paper_height_mm = 297;
    // Dots the device cannot print at each side of the page.
    int margin_dots = 0;
  };

  struct PrintedLabel {
    std::string queue;
    std::string document;
    int width_mm = 0;
    int height_mm = 0;
    platform::LabelRaster image;  // as given
    platform::LabelDots dots;     // the page it covers, in device dots
  };

  void add_queue(const std::string& name, Queue queue) {
    MutexLock lock(mutex_);
    order_.push_back(name);
    queues_[name] = std::move(queue);
  }
  void remove_queue(const std::string& name) {
    MutexLock lock(mutex_);
    std::erase(order_, name);
    queues_.erase(name);
  }
  // From now on, resolution(), the page a print is prepared with (prepare_label_page) and printing
  // on it (each its own) fail with `kind`.
  void fail_resolution(std::optional<Kind> kind) {
    MutexLock lock(mutex_);
    resolution_failure_ = kind;
  }
  void fail_label_page(std::optional<Kind> kind) {
    MutexLock lock(mutex_);
    page_failure_ = kind;
  }
  void fail_print(std::optional<Kind> kind) {
    MutexLock lock(mutex_);
    print_failure_ = kind;
  }
  // The page a queue reports, replacing the one its settings give.
  void report_page(const std::string& name, platform::LabelPage page) {
    MutexLock lock(mutex_);
    reported_pages_[name] = page;
  }
  [[nodiscard]] std::vector<PrintedLabel> printed() const {
    MutexLock lock(mutex_);
    return printed_;
  }

  std::vector<platform::SpoolerQueue> queues() const override {
    MutexLock lock(mutex_);
    std::vector<platform::SpoolerQueue> result;
    for (const auto& name : order_) {
      const Queue& queue = queues_.at(name);
      result.push_back({.name = name, .port = queue.port, .is_virtual = queue.is_virtual});
    }
    return result;
  }

  std::expected<int, platform::SpoolerError> resolution(std::string_view name) const override {
    MutexLock lock(mutex_);
    if (resolution_failure_) return fail(*resolution_failure_);
    const Queue* queue = find(name);
    if (!queue) return fail(Kind::kQueueNotFound);
    return queue->dpi;
  }

  std::expected<bool, platform::SpoolerError> takes_label_page(std::string_view name, int,
                                                               int) const override {
    MutexLock lock(mutex_);
    const Queue* queue = find(name);
    if (!queue) return fail(Kind::kQueueNotFound);
    return queue->takes_custom_pages;
  }

  std::expected<std::unique_ptr<platform::PreparedLabelPage>, platform::SpoolerError>
  prepare_label_page(std::string_view name, int width_mm, int height_mm) const override {
    MutexLock lock(mutex_);
    ++pages_prepared_;
    if (page_failure_) return fail(*page_failure_);
    const Queue* queue = find(name);
    if (!queue) return fail(Kind::kQueueNotFound);
    platform::LabelPage page;
    if (const auto reported = reported_pages_.find(std::string(name));
        reported != reported_pages_.end()) {
      page = reported->second;
    } else {
      const int width =
          dots(queue->dpi, queue->takes_custom_pages ? width_mm : queue->paper_width_mm);
      const int height =
          dots(queue->dpi, queue->takes_custom_pages ? height_mm : queue->paper_height_mm);
      page = platform::LabelPage{.dpi_x = queue->dpi,
                                 .dpi_y = queue->dpi,
                                 .physical_width = width,
                                 .physical_height = height,
                                 .printable_width = width - 2 * queue->margin_dots,
                                 .printable_height = height - 2 * queue->margin_dots};
    }
    return std::make_unique<Page>(*this, std::string(name), width_mm, height_mm,
                                  queue->takes_custom_pages, page);
  }

  // How many times a queue's page was asked for (prepare_label_page), failed asks included.
  [[nodiscard]] int pages_prepared() const {
    MutexLock lock(mutex_);
    return pages_prepared_;
  }

 private:
  // A page as the fake gave it; printing on it is recorded by the fake.
  class Page final : public platform::PreparedLabelPage {
   public:
    Page(const FakeLabelSpooler& spooler, std::string queue, int width_mm, int height_mm,
         bool takes_page, platform::LabelPage page)
        : spooler_(spooler),
          queue_(std::move(queue)),
          width_mm_(width_mm),
          height_mm_(height_mm),
          takes_page_(takes_page),
          page_(page) {}

    const platform::LabelPage& page() const override { return page_; }

    std::expected<std::int64_t, platform::SpoolerError> print(std::string_view document,
                                                              const platform::LabelRaster& image,
                                                              platform::LabelDots dots) override {
      MutexLock lock(spooler_.mutex_);
      if (spooler_.print_failure_) return fail(*spooler_.print_failure_);
      if (auto problem = platform::label_raster_problem(image, dots)) {
        return std::unexpected(*problem);
      }
      if (!takes_page_) return fail(Kind::kPaperNotTaken);
      spooler_.printed_.push_back({.queue = queue_,
                                   .document = std::string(document),
                                   .width_mm = width_mm_,
                                   .height_mm = height_mm_,
                                   .image = image,
                                   .dots = dots});
      return static_cast<std::int64_t>(spooler_.printed_.size());
    }

   private:
    const FakeLabelSpooler& spooler_;
    std::string queue_;
    int width_mm_;
    int height_mm_;
    bool takes_page_;
    platform::LabelPage page_;
  };

  static int dots(int dpi, int millimetres) {
    return static_cast<int>(std::lround(dpi * millimetres / 25.4));
  }
  static std::unexpected<platform::SpoolerError> fail(Kind kind) {
    return std::unexpected(platform::SpoolerError{kind, "made to fail"});
  }
  const Queue* find(std::string_view name) const EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const auto it = queues_.find(std::string(name));
    return it == queues_.end() ? nullptr : &it->second;
  }

  mutable Mutex mutex_;
  std::vector<std::string> order_ GUARDED_BY(mutex_);
  std::map<std::string, Queue> queues_ GUARDED_BY(mutex_);
  std::map<std::string, platform::LabelPage> reported_pages_ GUARDED_BY(mutex_);
  std::optional<Kind> resolution_failure_ GUARDED_BY(mutex_);
  std::optional<Kind> page_failure_ GUARDED_BY(mutex_);
  std::optional<Kind> print_failure_ GUARDED_BY(mutex_);
  mutable std::vector<PrintedLabel> printed_ GUARDED_BY(mutex_);
  mutable int pages_prepared_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvik::testing
