/*
 * Runs the demo label printer as a loopback TCP listener whose io_context runs on a thread of its
 * own. Each accepted connection is read until the sender closes it or the job passes
 * kPrinterJobLimit, and the bytes then go to DemoLabelPrinter::record. record decodes the job
 * outside the mutex and appends it under the mutex with the next index; jobs() and count() read
 * that list from other threads. The destructor stops the context and joins the thread before the
 * job list is destroyed.
 */
#include "demo_label_printer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"
#include "zpl_graphic.hpp"

namespace orvik::standin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;

// One job being received: its connection and the bytes so far.
struct JobConnection {
  explicit JobConnection(asio::io_context& context) : socket(context) {}
  tcp::socket socket;
  std::array<char, kReadChunk> chunk{};
  std::string bytes;
};

}  // namespace

// Checks run in order: cut off, no ZPL graphic, image failure. The first one that applies sets the
// problem and leaves width, height and png empty. bytes always holds the full received size.
PrintedJob read_printed_job(const std::string& bytes, bool cut_off) {
  PrintedJob job{.bytes = bytes.size()};
  if (cut_off) {
    job.problem = "Задание больше 64 МиБ: принтер его не напечатал.";
    return job;
  }
  const auto graphic = decode_zpl_graphic(bytes);
  if (!graphic) {
    job.problem = "В задании нет графики ZPL, которую принтер мог бы напечатать.";
    return job;
  }
  auto image = zpl_graphic_png(*graphic, zpl_print_width(bytes).value_or(0));
  if (!image) {
    job.problem = "Изображение этикетки не построено: " + image.error();
    return job;
  }
  job.width = image->width;
  job.height = image->height;
  job.png = std::move(image->png);
  return job;
}

// The listener and its connections, all served on one thread of their own.
struct DemoLabelPrinter::Port {
  explicit Port(std::function<void(const std::string&, bool)> on_job)
      : on_job(std::move(on_job)) {}

  std::function<void(const std::string&, bool)> on_job;
  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::jthread thread;  // last: joined before the context goes

  // Every accept gets a new connection, kept alive by the shared_ptr in the handler. After any
  // completion other than an abort or a closed acceptor, the next accept is queued, even when this
  // one failed, so a single error does not stop the listener.
  void accept_next() {
    auto connection = std::make_shared<JobConnection>(context);
    acceptor.async_accept(connection->socket, [this, connection](error_code error) {
      if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!error) read_next(connection);
      accept_next();
    });
  }

  // Every pending read holds the connection through its captured shared_ptr, and reading continues
  // while there is no error and the job is still under the limit.
  void read_next(const std::shared_ptr<JobConnection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        [this, connection](error_code error, std::size_t size) {
          if (error == asio::error::operation_aborted) return;  // the printer stops
          connection->bytes.append(connection->chunk.data(), size);
          // The check comes after the append, so a cut-off job can exceed 64 MiB by up to one 64
          // KiB chunk.
          const bool cut_off = connection->bytes.size() > kPrinterJobLimit;
          if (!error && !cut_off) {
            read_next(connection);
            return;
          }
          // The sender closed the connection (or broke it off): the job is what came.
          error_code ignored;
          connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
          connection->socket.close(ignored);
          // A connection that closes without sending anything records no job. A connection that
          // breaks with data already received records what came.
          if (!connection->bytes.empty()) on_job(connection->bytes, cut_off);
        });
  }
};

DemoLabelPrinter::DemoLabelPrinter() = default;

std::expected<std::unique_ptr<DemoLabelPrinter>, std::string> DemoLabelPrinter::start(
    std::uint16_t port) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<DemoLabelPrinter> printer(new DemoLabelPrinter());
  // The raw printer pointer stays valid because the printer owns the Port, and its destructor
  // joins the thread before jobs_ goes.
  auto own = std::make_unique<Port>([raw = printer.get()](const std::string& bytes, bool cut_off) {
    raw->record(bytes, cut_off);
  });
  error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  own->acceptor.open(endpoint.protocol(), error);
  if (!error) own->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) own->acceptor.bind(endpoint, error);
  if (!error) own->acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Reads back the bound port, which is how a request for port 0 learns the free port it was
  // given.
  if (!error) own->port = own->acceptor.local_endpoint(error).port();
  if (error) {
    return std::unexpected("the label printer cannot listen on 127.0.0.1:" + std::to_string(port) +
                           ": " + error.message());
  }
  // An accept is queued before the thread starts because io_context::run returns at once when it
  // has no work.
  own->accept_next();
  try {
    own->thread = start_thread("standin-printer", [raw = own.get()] { raw->context.run(); });
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string("the label printer's thread did not start: ") +
                           failure.what());
  }
  // port_ is set only after every step has succeeded; the destructor's null check covers printers
  // that never got this far.
  printer->port_ = std::move(own);
  return printer;
}

DemoLabelPrinter::~DemoLabelPrinter() {
  if (!port_) return;
  // Everything the port does runs on its thread; once the context stops, nothing more does, and the
  // connections of jobs not yet ended go with the context's handlers.
  port_->context.stop();
  // After the join no handler can run, so record is never called on a printer that is being
  // destroyed.
  if (port_->thread.joinable()) port_->thread.join();
}

std::uint16_t DemoLabelPrinter::port() const { return port_->port; }

// Indices run from 1 in list order, so after = 2 with five jobs returns jobs 3, 4 and 5, and after
// = 0 returns all of them.
std::vector<PrintedJob> DemoLabelPrinter::jobs(std::size_t after) const {
  MutexLock lock(mutex_);
  std::vector<PrintedJob> found;
  for (const PrintedJob& job : jobs_) {
    if (job.index > after) found.push_back(job);
  }
  return found;
}

std::size_t DemoLabelPrinter::count() const {
  MutexLock lock(mutex_);
  return jobs_.size();
}

void DemoLabelPrinter::record(const std::string& bytes, bool cut_off) {
  PrintedJob job = read_printed_job(bytes, cut_off);  // decoded outside the lock
  MutexLock lock(mutex_);
  // The index is taken under the same lock as the push, so indices stay dense and always equal
  // position plus one.
  job.index = jobs_.size() + 1;
  jobs_.push_back(std::move(job));
}

}  // namespace orvik::standin
