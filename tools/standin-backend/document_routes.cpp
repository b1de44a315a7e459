/*
 * Lets an identified caller have documents signed by the workstation through a SignerDesk, list
 * the certificates the workstation announced, and poll a signing job. Every handler first
 * identifies the caller from the token book. handle_sign turns the body into a job, then picks a
 * thumbprint: the one requested if announced, else the device token's, else the desk's signing
 * certificate. It adds a random id and queues the job as both text and JSON. handle_progress maps
 * the desk's result for an id to waiting, failed or signed.
 */
#include "document_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "base64.hpp"
#include "callers.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "router.hpp"
#include "signer_desk.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kSignPath = "/api/documents/sign";
// Bounds the text's byte length and the decoded file's size alike.
constexpr std::size_t kLargestDocument = 10'000'000;

bool is_job_id(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The job of a well-formed request, without its id and thumbprint; the answer otherwise.
std::expected<json, Answer> document_job(const json& body) {
  const auto bad = [](std::string_view message) {
    return std::unexpected(error_answer(400, message, "invalid_document"));
  };
  if (!body.is_object()) return bad("Ожидается объект JSON.");
  // Absent detached counts as false.
  const json detached = body.value("detached", json(false));
  if (!detached.is_boolean()) return bad("Поле «detached» должно быть true или false.");
  const bool text = body.contains("text");
  // Exactly one of text and data_base64: both or neither are refused.
  if (text == body.contains("data_base64")) return bad("Нужен либо текст, либо файл.");
  if (text) {
    const json& value = body["text"];
    if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
        value.get_ref<const std::string&>().size() > kLargestDocument) {
      return bad("Текст документа должен быть непустым, до 10 000 000 байт.");
    }
    // A text job carries the string unchanged with utf8 encoding and may be attached or detached.
    return json{{"type", "sign"}, {"encoding", "utf8"}, {"data", value}, {"detached", detached}};
  }
  const json& value = body["data_base64"];
  // A non-string or undecodable data_base64 becomes nullopt and is refused as a bad file.
  const auto bytes = value.is_string() ? base64_decode(value.get_ref<const std::string&>())
                                       : std::nullopt;
  if (!bytes || bytes->empty() || bytes->size() > kLargestDocument) {
    return bad("Файл должен быть от 1 до 10 000 000 байт в кодировке base64.");
  }
  // A file must be signed detached; the job forwards the base64 text as sent, plus the decoded
  // length and the SHA-256 hex of the decoded bytes.
  if (!detached.get<bool>()) return bad("Файл подписывается только откреплённой подписью.");
  return json{{"type", "sign"},
              {"encoding", "base64"},
              {"data", value},
              {"detached", true},
              {"byte_length", bytes->size()},
              {"data_sha256", sha256_hex(*bytes)}};
}

// Exact string comparison against each certificate of the last hello, so a thumbprint differing
// only in case is not announced.
bool announced(const SignerDesk& desk, const std::string& thumbprint) {
  const json hello = desk.last_hello();
  if (!hello.is_object() || !hello.value("certificates", json()).is_array()) return false;
  return std::ranges::any_of(hello["certificates"], [&thumbprint](const json& entry) {
    return entry.is_object() && entry.value("thumbprint", json()) == thumbprint;
  });
}

// The certificates of the workstation's last hello, as the page offers them: thumbprint, label,
// organisation and person.
Answer handle_certificates(const SignerDesk& desk, const TokenBook& tokens,
                           const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  json offered = json::array();
  const json hello = desk.last_hello();
  if (hello.is_object() && hello.value("certificates", json()).is_array()) {
    for (const json& entry : hello["certificates"]) {
      // Non-object entries are skipped, and missing fields are answered as empty strings.
      if (!entry.is_object()) continue;
      offered.push_back({{"thumbprint", entry.value("thumbprint", json(""))},
                         {"label", entry.value("label", json(""))},
                         {"organization", entry.value("organization", json(""))},
                         {"person", entry.value("person", json(""))}});
    }
  }
  // preferred is "" when the desk has no signing certificate object.
  const json preferred = desk.signing_certificate();
  return json_answer(200, {{"certificates", offered},
                           {"preferred", preferred.is_object() ? preferred.value("thumbprint", json(""))
                                                               : json("")}});
}

Answer handle_sign(SignerDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  auto body = parse_json_body(request);
  if (!body) return body.error();
  auto job = document_job(*body);
  if (!job) return job.error();
  // Only device callers start with their token's thumbprint; other caller kinds start empty.
  std::string thumbprint =
      caller->kind == CallerKind::kDevice ? caller->grant.thumbprint : std::string();
  // The operator may choose one of the certificates the workstation announced.
  if (const json chosen = body->value("thumbprint", json()); !chosen.is_null()) {
    if (!chosen.is_string() || !announced(desk, chosen.get<std::string>())) {
      return error_answer(400, "Рабочее место не предлагало такого сертификата.",
                          "invalid_document");
    }
    thumbprint = chosen.get<std::string>();
  }
  if (thumbprint.empty()) {
    const json certificate = desk.signing_certificate();
    if (certificate.is_object() && certificate.value("thumbprint", json()).is_string()) {
      thumbprint = certificate["thumbprint"].get<std::string>();
    }
  }
  if (thumbprint.empty()) {
    return error_answer(409, "Рабочее место не подключено к подписи или не предложило сертификатов.",
                        "signer_unavailable");
  }
  const std::string id = random_uuid_hex();
  (*job)["id"] = id;
  (*job)["thumbprint"] = thumbprint;
  // Dumped after id and thumbprint are set, so the queued text and JSON agree.
  std::string text = job->dump();
  const std::size_t position = desk.queue(std::move(text), std::move(*job));
  return json_answer(200, {{"job", id}, {"queued", position}});
}

Answer handle_progress(const SignerDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  // The prefix route guarantees the path starts with the sign path and a slash;
  // "/api/documents/sign/abc" gives "abc", and an empty tail fails is_job_id.
  const std::string id = request.path.substr(kSignPath.size() + 1);
  // An unknown id is answered like a malformed one.
  if (!is_job_id(id) || !desk.job(id)) {
    return error_answer(404, "Задание подписи не найдено.", "job_not_found");
  }
  const std::optional<json> result = desk.result_of(id);
  if (!result) return json_answer(200, {{"job", id}, {"state", "waiting"}});
  const json& body = (*result)["body"];
  // A result body with an error means failed; otherwise every member but body is copied, and
  // update() overwrites any job or state member.
  if (body.contains("error")) {
    return json_answer(200, {{"job", id}, {"state", "failed"}, {"error", body["error"]}});
  }
  json answer = *result;
  answer.erase("body");
  answer.update({{"job", id}, {"state", "signed"}});
  return json_answer(200, answer);
}

}  // namespace

void add_document_routes(Router& routes, SignerDesk& desk, const TokenBook& tokens) {
  routes.add("POST", std::string(kSignPath), [&desk, &tokens](const Request& request) {
    return handle_sign(desk, tokens, request);
  });
  routes.add("GET", "/api/documents/certificates",
             [&desk, &tokens](const Request& request) {
               return handle_certificates(desk, tokens, request);
             });
  // Polls take any GET below the sign path, while submission is the exact POST route.
  routes.add_prefix("GET", std::string(kSignPath) + "/", [&desk, &tokens](const Request& request) {
    return handle_progress(desk, tokens, request);
  });
}

}  // namespace orvik::standin
