#pragma once

// The demo label printer (demo_label_printer.hpp) as the demo workspace and the demo's script see
// it:
//   GET /api/demo/printer/jobs[?after=N] -> [{"index", "bytes", "width", "height", "png_base64",
//       "problem"?}], the jobs the printer received whose index is greater than N (every job
//       without it), oldest first: the label the printer would print as a PNG in standard base64
//       ("" and a "problem" text for a job that did not decode); 404 {"error"} when the stand-in
//       runs no printer, 400 for an "after" that is not one decimal number. It needs an authorised
//       caller (see callers.hpp), as the window's calls through the workstation's gate are.
// and on the control API (loopback only, never logged):
//   GET /__standin/printer -> {"port": its TCP port (0: no printer), "queue": the print queue the
//       demo's scanning sessions name ("" when none), "jobs": [{"index", "bytes", "width",
//       "height", "problem"?}]}
// Thread contract: the routes may run on any number of threads at once.

#include <string>

namespace orvik::standin {

class DemoLabelPrinter;
class Dispatcher;
class Router;
class TokenBook;

// `printer` may be null (no printer); what is given must outlive the routes.
void add_demo_printer_routes(Router& routes, const DemoLabelPrinter* printer,
                             const TokenBook& tokens);
void add_demo_printer_control_routes(Dispatcher& dispatcher, const DemoLabelPrinter* printer,
                                     std::string queue);

}  // namespace orvik::standin
