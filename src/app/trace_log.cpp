/*
 * Reads ORVIK_TRACE_FILE from the environment and, when it names an absolute path, installs a
 * trace sink that appends each trace line to that file; `write` discards the append's result, so a
 * failed write is neither retried nor reported.
 */
#include "app/trace_log.hpp"

#include <filesystem>
#include <memory>

#include "common/files.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "trace/trace.hpp"

namespace orvik::app {
namespace {

class FileTraceSink final : public TraceSink {
 public:
  explicit FileTraceSink(std::filesystem::path file) : file_(std::move(file)) {}
  // Each line is one append, so lines of different threads never mix.
  void write(std::string_view line) override { (void)platform::append_to_file(file_, line); }

 private:
  const std::filesystem::path file_;
};

}  // namespace

void start_trace_log(const platform::Environment& environment) {
  const auto value = environment.variable("ORVIK_TRACE_FILE");
  if (!value) return;
  const std::filesystem::path file = path_from_utf8(*value);
  // An unset variable or a relative path returns without calling set_trace_sink, so tracing stays
  // as it was.
  if (file.is_absolute()) set_trace_sink(std::make_shared<FileTraceSink>(file));
}

}  // namespace orvik::app
