// The stand-in backend: prints its origin on one line once it listens, then serves until SIGTERM or
// SIGINT. Exit codes: 0 after a signal, 1 when it cannot start, 2 for a bad command line.

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "account_routes.hpp"
#include "api_routes.hpp"
#include "cades_verify.hpp"
#include "common/files.hpp"
#include "platform/thread.hpp"
#include "control_routes.hpp"
#include "demo_label_printer.hpp"
#include "demo_printer_routes.hpp"
#include "demo_routes.hpp"
#include "demo_scanning_routes.hpp"
#include "demo_support_routes.hpp"
#include "desktop_desk.hpp"
#include "desktop_routes.hpp"
#include "desktop_oauth.hpp"
#include "device_login.hpp"
#include "document_routes.hpp"
#include "dispatcher.hpp"
#include "label_routes.hpp"
#include "options.hpp"
#include "scanning_desk.hpp"
#include "scanning_routes.hpp"
#include "server.hpp"
#include "sign_in_control_routes.hpp"
#include "sign_in_policy.hpp"
#include "signer_desk.hpp"
#include "signer_routes.hpp"
#include "test_ca.hpp"
#include "token_book.hpp"
#include "web_routes.hpp"

namespace orvik::standin {
namespace {

int run(const Options& options) {
  if (!options.signing_ca.empty() && !exists_as_regular_file(options.signing_ca)) {
    std::cerr << "standin-backend: no signing CA file " << options.signing_ca << "\n";
    return 1;
  }
  std::optional<CadesVerifier> verifier;
  if (!options.signing_ca.empty()) {
    auto loaded = CadesVerifier::from_ca_file(options.signing_ca);
    if (!loaded) {
      std::cerr << "standin-backend: " << loaded.error() << "\n";
      return 1;
    }
    verifier = std::move(*loaded);
  }
  std::optional<TlsIdentity> identity;
  if (options.tls) {
    auto made = make_server_identity(options.state_dir);
    if (!made) {
      std::cerr << "standin-backend: " << made.error() << "\n";
      return 1;
    }
    identity = std::move(*made);
  }
  // Sign-in state, shared by the routes below; it outlives the server.
  TokenBook tokens;
  SignInPolicy policy;
  DeviceLogin device_login(verifier, tokens, policy);
  DesktopOauth oauth(tokens, policy);
  // Signer state, shared the same way; it answers held waits once the signal has come.
  SignerDesk signer(std::move(verifier));
  ScanningDesk scanning;
  DesktopDesk desktop;
  // The demo's label printer, when asked for: it listens before the stand-in tells its origin.
  std::unique_ptr<DemoLabelPrinter> printer;
  if (options.label_printer_port) {
    auto started = DemoLabelPrinter::start(*options.label_printer_port);
    if (!started) {
      std::cerr << "standin-backend: " << started.error() << "\n";
      return 1;
    }
    printer = std::move(*started);
  }

  Dispatcher dispatcher;
  add_control_routes(dispatcher);
  add_sign_in_control_routes(dispatcher, oauth, tokens, policy);
  add_api_routes(dispatcher.routes());
  add_device_login_routes(dispatcher.routes(), device_login);
  add_desktop_oauth_routes(dispatcher.routes(), oauth);
  add_account_routes(dispatcher.routes(), tokens);
  add_signer_control_routes(dispatcher, signer);
  add_signer_routes(dispatcher.routes(), signer, tokens);
  add_document_routes(dispatcher.routes(), signer, tokens);
  add_scanning_control_routes(dispatcher, scanning, tokens);
  add_scanning_routes(dispatcher.routes(), scanning, tokens);
  add_label_control_routes(dispatcher, scanning);
  add_label_routes(dispatcher.routes(), scanning, tokens);
  add_demo_routes(dispatcher.routes(), signer, tokens);
  add_demo_scanning_routes(dispatcher.routes(), scanning, tokens, options.label_printer_queue);
  add_demo_printer_routes(dispatcher.routes(), printer.get(), tokens);
  add_demo_printer_control_routes(dispatcher, printer.get(), options.label_printer_queue);
  add_desktop_routes(dispatcher, desktop);
  add_demo_support_routes(dispatcher.routes(), control_api_records(dispatcher), tokens);
  dispatcher.set_pages(web_pages(options.web_dir));

  TerminationSignals signals;
  auto server =
      Server::start(options.host, options.port, identity ? &*identity : nullptr, dispatcher);
  if (!server) {
    std::cerr << "standin-backend: " << server.error() << "\n";
    return 1;
  }
  std::cout << origin_of(options, (*server)->port()) << std::endl;
  signals.wait();
  // The server's stop waits for every connection, held waits and polls included.
  signer.stop();
  desktop.stop();
  return 0;
}

}  // namespace
}  // namespace orvik::standin

int main(int argc, char** argv) {
  orvik::name_current_thread("standin-main");
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = orvik::standin::parse_options(arguments);
  if (!options) {
    std::cerr << "standin-backend: " << options.error() << "\n" << orvik::standin::kUsage;
    return 2;
  }
  return orvik::standin::run(*options);
}
