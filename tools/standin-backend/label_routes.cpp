/*
 * Serves the box label and print-acknowledgement calls over a ScanningDesk, plus control routes
 * that list and clear what the desk recorded. handle_box parses the path into a BoxCall,
 * identifies the caller, parses the JSON body and checks it with bad_member. A label call then
 * goes to label, which finds the box, renders its PNG and records the label. An acknowledgement
 * passes the body to desk.acknowledge, and a lookup that fails in either case answers the same 404
 * through unknown_box.
 */
#include "label_routes.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "answers.hpp"
#include "callers.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "dispatcher.hpp"
#include "label_image.hpp"
#include "path_segment.hpp"
#include "router.hpp"
#include "scanning_desk.hpp"
#include "sscc.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kBoxesPrefix = "/api/scanning/boxes/";
constexpr int kDefaultDpi = 203;
constexpr std::string_view kDefaultLabelSize = "100x70";

// One box call: its box id, ordinary print or reprint, label or acknowledgement.
struct BoxCall {
  std::string box;
  PrintKind kind = PrintKind::kPrint;
  bool ack = false;
};

// The call of a path ".../boxes/{box}/{label|reprint|print-ack|reprint-ack}", or nullopt.
std::optional<BoxCall> box_call(std::string_view path) {
  // For example, "/api/scanning/boxes/B%2012/reprint" gives box "B 12" and a reprint. The action
  // is all the text after the first slash, so ".../B/label/x" matches nothing.
  if (!path.starts_with(kBoxesPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kBoxesPrefix.size());
  const auto slash = rest.find('/');
  // A slash at position 0 means an empty id, and no slash means there is no action.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view action = rest.substr(slash + 1);
  BoxCall call;
  if (action == "label") {
    call = {.kind = PrintKind::kPrint, .ack = false};
  } else if (action == "reprint") {
    call = {.kind = PrintKind::kReprint, .ack = false};
  } else if (action == "print-ack") {
    call = {.kind = PrintKind::kPrint, .ack = true};
  } else if (action == "reprint-ack") {
    call = {.kind = PrintKind::kReprint, .ack = true};
  } else {
    return std::nullopt;
  }
  auto box = decode_path_segment(rest.substr(0, slash));
  if (!box || box->empty()) return std::nullopt;
  call.box = std::move(*box);
  return call;
}

bool is_cabinet(const json& value) {
  // nlohmann::json stores the non-negative integers it parses as unsigned, so a value above
  // INT64_MAX such as 9223372036854775808 is an integer but is refused here, which keeps later
  // get<std::int64_t> calls exact.
  return value.is_number_integer() &&
         !(value.is_number_unsigned() &&
           value.get<std::uint64_t>() >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool is_nonempty_text(const json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The member of a label request (or, with `ack`, an acknowledgement) that is missing, of the
// wrong type or unexpected, or "" when the body is well formed.
std::string bad_member(const json& body, bool ack) {
  // A body that is not an object is reported under a fixed name that stands for the whole body.
  if (!body.is_object()) return "тело";
  // Unexpected members are reported before missing ones. nlohmann::json's default object keeps its
  // keys sorted, so the alphabetically first unexpected name is the one returned.
  for (const auto& [name, value] : body.items()) {
    if (name != "cabinet_id" && name != "delivery_id" &&
        !(ack && (name == "status" || name == "spool_id"))) {
      return name;
    }
  }
  // contains is tested before operator[] on each field, because operator[] on a const json expects
  // the key to be present.
  if (!body.contains("cabinet_id") || !is_cabinet(body["cabinet_id"])) return "cabinet_id";
  if (!body.contains("delivery_id") || !is_nonempty_text(body["delivery_id"])) {
    return "delivery_id";
  }
  if (!ack) return {};
  if (!body.contains("status") || !(body["status"] == "spooled" || body["status"] == "uncertain")) {
    return "status";
  }
  if (!body.contains("spool_id") || !body["spool_id"].is_number_integer()) return "spool_id";
  return {};
}

Answer unknown_box() {
  return error_answer(404, "Короб не найден в этом кабинете.", "box_not_found");
}

std::string text_or(const json& object, const char* name, std::string fallback) {
  return object.contains(name) ? object[name].get<std::string>() : std::move(fallback);
}

Answer label(ScanningDesk& desk, const Caller& caller, const BoxCall& call, const json& body) {
  // bad_member has already checked that cabinet_id is an integer that fits std::int64_t.
  const auto found = desk.find_box(call.box, body["cabinet_id"].get<std::int64_t>());
  if (!found) return unknown_box();
  const json& box = found->box;
  // The session's settings were checked when it was set up.
  const int height =
      label_height_of(found->settings.value("label_size", std::string(kDefaultLabelSize)));
  // The box's own "sscc" wins over the derived one. For box 7 in cabinet 42 the lines read "BOX 7"
  // and "CABINET 42", then the session line.
  LabelContent content{.sscc = text_or(box, "sscc", sscc_for_box(call.box)),
                       .lines = {"BOX " + call.box, "CABINET " + body["cabinet_id"].dump(),
                                 "SESSION " + found->session_id},
                       .dpi = found->settings.value("dpi", kDefaultDpi),
                       .height_mm = height};
  const auto png = render_label_png(content);
  if (!png) return error_answer(500, "Этикетка не построена.", "label_not_rendered");
  // Only a device caller carries a certificate grant; any other caller's thumbprint and contour
  // are empty unless the box overrides them.
  const bool certificate = caller.kind == CallerKind::kDevice;
  json answer = {
      {"png_base64",
       base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()))},
      {"sha256", text_or(box, "label_sha256", sha256_hex(*png))},
      {"thumbprint", text_or(box, "label_thumbprint", certificate ? caller.grant.thumbprint : "")},
      {"contour", text_or(box, "label_contour", certificate ? caller.grant.contour : "")},
      {"label_size", label_size_text(height)}};
  if (box.contains("label_printer")) answer["printer"] = box["label_printer"];
  // Recording happens only after rendering succeeds, so a 500 answer never appears in the control
  // API's label list.
  desk.record_label(call.box, call.kind, body["delivery_id"].get<std::string>());
  return json_answer(200, answer);
}

Answer handle_box(ScanningDesk& desk, const TokenBook& tokens, const Request& request) {
  const auto call = box_call(request.path);
  if (!call) return error_answer(404, "Адрес не найден.", "not_found");
  // The path is checked before the caller, so an unknown address answers 404 even without
  // credentials.
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (const std::string bad = bad_member(*body, call->ack); !bad.empty()) {
    return call->ack ? error_answer(400, "Неверное подтверждение печати: поле «" + bad + "».",
                                    "invalid_print_ack")
                     : error_answer(400, "Неверный запрос этикетки: поле «" + bad + "».",
                                    "invalid_label_request");
  }
  if (!call->ack) return label(desk, *caller, *call, *body);
  // The cabinet is read before the body is moved into acknowledge.
  const std::int64_t cabinet = (*body)["cabinet_id"].get<std::int64_t>();
  if (!desk.acknowledge(call->box, cabinet, call->kind, std::move(*body))) return unknown_box();
  return json_answer(200, {{"ok", true}});
}

}  // namespace

void add_label_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens) {
  // One prefix route takes every POST under the boxes path and box_call sorts the actions; the
  // lambda keeps references, hence the outlive rule.
  routes.add_prefix("POST", std::string(kBoxesPrefix), [&desk, &tokens](const Request& request) {
    return handle_box(desk, tokens, request);
  });
}

void add_label_control_routes(Dispatcher& dispatcher, ScanningDesk& desk) {
  Router& routes = dispatcher.control_routes();
  routes.add("GET", "/__standin/scanning/labels",
             [&desk](const Request&) { return json_answer(200, desk.labels_json()); });
  routes.add("DELETE", "/__standin/scanning/labels", [&desk](const Request&) {
    desk.clear_labels();
    return json_answer(200, {{"ok", true}});
  });
  routes.add("GET", "/__standin/scanning/acks",
             [&desk](const Request&) { return json_answer(200, desk.acks_json()); });
  routes.add("DELETE", "/__standin/scanning/acks", [&desk](const Request&) {
    desk.clear_acks();
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
