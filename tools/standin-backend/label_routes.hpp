#pragma once

// The workstation's box label exchanges, for an authorised caller (see callers.hpp); {box} is the
// box's id as text (a string, or an integer in decimal; percent escapes decoded), looked up in the
// scanning sessions of the body's cabinet:
//   POST /api/scanning/boxes/{box}/label (an ordinary print) and .../reprint (a reprint)
//        {"cabinet_id": integer, "delivery_id": string} (application/json, nothing else) ->
//        {"png_base64": the label's PNG in standard base64, "sha256": its SHA-256 in lower-case
//        hexadecimal, "thumbprint" and "contour": the caller's certificate session's (empty for
//        an account or a workstation key), "label_size": the session settings' "label_size"
//        ("100x70" when absent), "printer"?}; the PNG is drawn at the settings' "dpi" (203 when
//        absent). The box's "label_thumbprint", "label_contour" and "label_sha256" are answered
//        in place of the real ones, its "label_printer" as "printer".
//   POST /api/scanning/boxes/{box}/print-ack and .../reprint-ack {"cabinet_id": integer,
//        "delivery_id": string, "status": "spooled" or "uncertain", "spool_id": integer} ->
//        {"ok": true}; an ordinary print's "spooled" makes the box's "print_state" "spooled".
// Both answer 404 {"error"} for a box unknown in that cabinet and 400 for another body.
// Their control API (loopback only, never logged):
//   GET    /__standin/scanning/labels -> [{"box", "kind": "print" or "reprint", "delivery_id"}],
//          every label answered, in order
//   DELETE /__standin/scanning/labels    forgets them
//   GET    /__standin/scanning/acks -> [{"box", "kind", "body": the body as received}], every
//          acknowledgement answered, in order
//   DELETE /__standin/scanning/acks      forgets them
// (DELETE /__standin/scanning forgets them too.) Label images never reach standard error.
// Thread contract: the routes may run on any number of threads at once.

namespace orvik::standin {

class Dispatcher;
class Router;
class ScanningDesk;
class TokenBook;

// Everything given must outlive the routes.
void add_label_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens);
void add_label_control_routes(Dispatcher& dispatcher, ScanningDesk& desk);

}  // namespace orvik::standin
