// The stand-in's box labels: the GS1 check digit and the Code 128 symbols checked by hand, labels
// decoded back from their PNG (size at each resolution, checksum, the bar code read across one row
// of pixels), the certificate they were made for, the overrides tests set, print acknowledgements
// and what they do to the box's print state, and refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "code128.hpp"
#include "common/crypto.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "sscc.hpp"
#include "support/base64.hpp"
#include "support/label_reader.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::HeaderList;
using testing::HttpReply;
using testing::Standin;
using testing::test_certs;

const std::string kKey = "label-test-workstation-key-0123456789";
// A machine id of 64 'c' characters. It goes into the device login start and again as X-Machine
// next to the device token.
const std::string kMachine(64, 'c');
// Thirty-two hex digits. set_session registers this session id and box_status asks for it; the
// path test also spells it with percent escapes.
const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
// GS1's own example: (00) 1 0614141 123456789 7.
const std::string kGs1Sscc = "106141411234567897";

TEST(LabelCodesTest, CheckDigitsOfKnownGs1Numbers) {
  // 1 0614141 12345678 9: from the right, weights 3, 1, 3, ...: 3 * (9+7+5+3+1+4+4+6+1)
  // + (8+6+4+2+1+1+1+0) = 120 + 23 = 143; ten minus its last digit: 7.
  EXPECT_EQ(standin::gs1_check_digit("10614141123456789"), '7');
  // Eighteen-digit SSCCs sit beside a 13-digit and a 12-digit number, so the check digit is
  // expected to be weighed from the right whatever the length. The last entry is the made-up SSCC
  // of box "7" asserted in the next test.
  const std::string valid[] = {kGs1Sscc, "006141411234567890", "4006381333931", "036000291452",
                               "046070000000000076"};
  for (const std::string& number : valid) {
    SCOPED_TRACE(number);
    EXPECT_EQ(standin::gs1_check_digit(std::string_view(number).substr(0, number.size() - 1)),
              number.back());
  }
  EXPECT_TRUE(standin::is_valid_sscc(kGs1Sscc));
  // Each number breaks one rule: a wrong check digit, the last two digits swapped, 17 or 19
  // digits, a letter, or nothing at all.
  const std::string invalid[] = {"106141411234567890",  "106141411234567879", "10614141123456789",
                                 "1061414112345678970", "10614141123456789x", ""};
  for (const std::string& sscc : invalid) {
    SCOPED_TRACE(sscc);
    EXPECT_FALSE(standin::is_valid_sscc(sscc));
  }
}

TEST(LabelCodesTest, MadeUpSsccsAreValidAndStable) {
  // The nine-digit prefix 046070000 is followed by the id as eight digits padded with zeros, then
  // the check digit: 3 * (7+0+0+0+0+0+7+6+0) + (0+0+0+0+0+0+0+4) = 60 + 4 = 64, so the check digit
  // is 6.
  EXPECT_EQ(standin::sscc_for_box("7"), "046070000000000076");
  // 3 * (0+6+7+0+0+2+4+6+8) + (4+0+0+0+1+3+5+7) = 99 + 20 = 119: check digit 1.
  EXPECT_EQ(standin::sscc_for_box("12345678"), "046070000123456781");
  // These ids are not eight digits (letters, nine digits, Cyrillic text), yet each must still give
  // a valid SSCC with the same prefix, and the same SSCC on every call.
  for (const std::string id : {"b1", "123456789", "коробка"}) {
    SCOPED_TRACE(id);
    const std::string sscc = standin::sscc_for_box(id);
    EXPECT_TRUE(standin::is_valid_sscc(sscc)) << sscc;
    EXPECT_TRUE(sscc.starts_with("046070000")) << sscc;
    EXPECT_EQ(standin::sscc_for_box(id), sscc);
  }
  // Two ids that differ give different numbers, at least for this pair.
  EXPECT_NE(standin::sscc_for_box("b1"), standin::sscc_for_box("b2"));
  // The human text puts the application identifier in parentheses, then splits the 18 digits into
  // groups of 1, 7, 9 and 1.
  EXPECT_EQ(standin::sscc_human_text(kGs1Sscc), "(00) 1 0614141 123456789 7");
}

TEST(LabelCodesTest, Gs1128SymbolsOfAnSsccWorkedByHand) {
  // Start C, FNC1, then the pairs of 00 106141411234567897; the check symbol is
  // (105 + 1*102 + 2*0 + 3*10 + 4*61 + 5*41 + 6*41 + 7*12 + 8*34 + 9*56 + 10*78 + 11*97) mod 103
  // = 3639 mod 103 = 34.
  const std::vector<int> expected = {105, 102, 0, 10, 61, 41, 41, 12, 34, 56, 78, 97, 34, 106};
  // The application identifier "00" and the SSCC go in as one 20-digit string. That makes ten Code
  // C pairs, which with start, FNC1, check and stop gives the 14 expected values.
  const auto values = standin::gs1_128_values("00" + kGs1Sscc);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(*values, expected);

  // The expected modules are built from each symbol's width string. Each character is a digit
  // giving a run length, and the runs alternate dark and light, starting dark.
  std::vector<bool> modules;
  for (const int value : expected) {
    bool dark = true;
    for (const char width : testing::code128_widths(value)) {
      modules.insert(modules.end(), static_cast<std::size_t>(width - '0'), dark);
      dark = !dark;
    }
  }
  // Thirteen symbols of 11 modules each (start, FNC1, ten pairs, check) plus the 13-module stop
  // symbol: 143 + 13 = 156.
  EXPECT_EQ(modules.size(), 13u * 11u + 13u);
  EXPECT_EQ(standin::code128_modules(expected), modules);

  // Refused inputs: an empty string, an odd number of digits that cannot be split into pairs, and
  // a non-digit.
  for (const std::string bad : {"", "001", "00a1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(standin::gs1_128_values(bad).has_value());
  }
}

// The box id is inserted as given, so a caller that needs escapes passes them already
// percent-encoded.
std::string box_path(const std::string& box, const std::string& action) {
  return "/api/scanning/boxes/" + box + "/" + action;
}

json label_body(std::int64_t cabinet, const std::string& delivery) {
  return {{"cabinet_id", cabinet}, {"delivery_id", delivery}};
}

json ack_body(std::int64_t cabinet, const std::string& delivery, const std::string& status,
              std::int64_t spool) {
  return {
      {"cabinet_id", cabinet}, {"delivery_id", delivery}, {"status", status}, {"spool_id", spool}};
}

class StandinLabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({.signing_ca = test_certs().signing_ca()});
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
  }

  // With no credentials argument, the request carries the workstation key; passing {} sends no
  // Authorization header. Content-Type is set only when there is a body, which is why the "no
  // body" case reaches the 415 answer. A failed send records a test failure and returns a default
  // HttpReply.
  HttpReply post(const std::string& path, const std::optional<json>& body,
                 HeaderList credentials = {{"Authorization", "Bearer " + kKey}}) const {
    HeaderList headers = std::move(credentials);
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto reply = standin_->send({.method = "POST",
                                 .url = path,
                                 .headers = headers,
                                 .body = body ? std::optional(body->dump()) : std::nullopt});
    EXPECT_TRUE(reply.has_value()) << path << ": " << (reply ? "" : reply.error());
    return reply.value_or(HttpReply{});
  }

  // One session of kCabinet with `boxes` and the label settings `settings`.
  void set_session(const json& boxes, const json& settings = json::object()) const {
    (void)standin_->set_scanning_session({{"cabinet_id", kCabinet},
                                          {"session_id", kSession},
                                          {"settings", settings},
                                          {"boxes", boxes}});
  }

  // Reads the session status and finds the box whose id matches. A numeric id is compared by its
  // JSON text, so box 7 matches "7". The result is null when the reply does not parse, is not an
  // object, or has no such box.
  json box_status(const std::string& id) const {
    auto reply = standin_->send(
        {.url = "/api/scanning/sessions/" + kSession + "?cabinet_id=" + std::to_string(kCabinet),
         .headers = {{"Authorization", "Bearer " + kKey}}});
    EXPECT_TRUE(reply.has_value() && reply->status == 200) << (reply ? reply->body : "");
    // Parsing with exceptions off yields a discarded value on bad text, and that value fails the
    // is_object check below.
    const json status = json::parse(reply ? reply->body : "", nullptr, false);
    if (!status.is_object()) return nullptr;
    for (const json& box : status.value("boxes", json::array())) {
      const json& box_id = box["id"];
      if ((box_id.is_string() ? box_id.get<std::string>() : box_id.dump()) == id) return box;
    }
    return nullptr;
  }

  // A device token of a certificate login of "rsa-valid" in contour `contour`.
  std::string device_token(const std::string& contour) const {
    // The folder store over the test certificates signs the challenge as the "rsa-valid"
    // certificate.
    const auto store = platform::make_folder_certificate_store(test_certs().store());
    const std::string thumbprint = test_certs().get("rsa-valid").thumbprint;
    // Both login steps are sent with {} credentials, so no bearer token is involved. The start
    // step names the machine, thumbprint and contour, and its answer carries challenge_id and
    // data.
    const HttpReply started =
        post("/api/device/login/start",
             json{{"machine_id", kMachine}, {"thumbprint", thumbprint}, {"contour", contour}}, {});
    const json challenge = json::parse(started.body, nullptr, false);
    EXPECT_EQ(started.status, 200) << started.body;
    // The challenge's data is signed as an attached signature (detached is false), and the finish
    // step answers with the token.
    const auto signature =
        store->sign_text(challenge.value("data", ""), thumbprint, /*detached=*/false);
    EXPECT_TRUE(signature.has_value()) << signature.error().message;
    const HttpReply finished = post("/api/device/login/finish",
                                    json{{"challenge_id", challenge.value("challenge_id", "")},
                                         {"signature", signature.value_or("")}},
                                    {});
    EXPECT_EQ(finished.status, 200) << finished.body;
    return json::parse(finished.body, nullptr, false).value("token", "");
  }

  std::unique_ptr<Standin> standin_;
};

// The label answer of a box; its PNG decoded and checked against its checksum.
struct Label {
  json answer;
  testing::GreyImage image;
};

Label fetch_label(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  // When the body is not JSON, answer is left discarded and image stays empty; callers' checks
  // then fail rather than crash.
  Label label{.answer = json::parse(reply.body, nullptr, false), .image = {}};
  if (!label.answer.is_object()) return label;
  const std::string png = testing::decode_base64(label.answer.value("png_base64", ""));
  EXPECT_FALSE(png.empty());
  // The reply's sha256 must be the hash of the decoded PNG bytes, not of the base64 text.
  EXPECT_EQ(label.answer.value("sha256", ""), sha256_hex(png));
  auto image = testing::read_png_grey(png);
  EXPECT_TRUE(image.has_value()) << image.error();
  if (image) label.image = std::move(*image);
  return label;
}

// The image is `width` x `height` dots and its bar code, read across the middle row, carries
// `digits` in modules of two dots or more with quiet zones of ten modules.
void check_image(const testing::GreyImage& image, int width, int height,
                 const std::string& digits) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  // The middle row is read as Code 128. The row gives the symbol values, the module width in dots,
  // and the dot positions where the bars start and end.
  const auto row = testing::read_code128_row(image, height / 2);
  ASSERT_TRUE(row.has_value()) << row.error();
  const auto read = testing::gs1_128_digits(row->values);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, digits);
  EXPECT_GE(row->module, 2);
  // The quiet zones run from the image edge to the first bar and from the last bar to the width.
  EXPECT_GE(row->left, 10 * row->module) << "quiet zone on the left";
  EXPECT_GE(image.width - row->right, 10 * row->module) << "quiet zone on the right";
}

// Each expected size is the label size in mm times dpi / 25.4, rounded to the nearest dot. For
// 100x70 at the default 203 dpi, 100 / 25.4 * 203 ≈ 799.2 gives 799 and 70 mm ≈ 559.4 gives 559;
// at 300 dpi, 70 mm ≈ 826.8 gives 827; at 100 dpi, 100 mm ≈ 393.7 gives 394.
TEST_F(StandinLabelsTest, LabelsDecodeAtEachSizeAndResolution) {
  const struct {
    json settings;
    int width;
    int height;
    std::string size;
  } cases[] = {
      {json::object(), 799, 559, "100x70"},
      {{{"dpi", 300}}, 1181, 827, "100x70"},
      {{{"label_size", "100x50"}}, 799, 400, "100x50"},
      {{{"label_size", "100x50"}, {"dpi", 300}}, 1181, 591, "100x50"},
      {{{"label_size", "100x70"}, {"dpi", 600}}, 2362, 1654, "100x70"},
      {{{"dpi", 100}}, 394, 276, "100x70"},
  };
  // Box 7 has no sscc, so its bar code carries the made-up number for "7". Box b1 carries kGs1Sscc
  // as given. Both expected digit strings include the "00" identifier.
  const json boxes = {{{"id", 7}, {"state", "awaiting_label"}},
                      {{"id", "b1"}, {"state", "done"}, {"sscc", kGs1Sscc}}};
  // Each box and the digits its bar code carries.
  const std::pair<std::string, std::string> box_digits[] = {{"7", "00046070000000000076"},
                                                            {"b1", "00" + kGs1Sscc}};
  // Each case sets the session again with its own settings before fetching both labels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    set_session(boxes, c.settings);
    for (const auto& [box, digits] : box_digits) {
      SCOPED_TRACE(box);
      const Label label = fetch_label(post(box_path(box, "label"), label_body(kCabinet, "d")));
      EXPECT_EQ(label.answer.value("label_size", ""), c.size);
      // The fallback "-" tells an absent member apart from an empty one, so the member must be
      // present and empty.
      EXPECT_EQ(label.answer.value("thumbprint", "-"), "")
          << "a workstation key has no certificate";
      EXPECT_EQ(label.answer.value("contour", "-"), "");
      EXPECT_FALSE(label.answer.contains("printer"));
      check_image(label.image, c.width, c.height, digits);
    }
  }
  // 0.5 mm modules at 203 dpi: four dots.
  set_session(boxes);
  // The session is set with default settings, that is 100x70 at 203 dpi.
  const Label label = fetch_label(post(box_path("7", "label"), label_body(kCabinet, "d")));
  const auto row = testing::read_code128_row(label.image, label.image.height / 2);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->module, 4);
  // A different delivery id still gives the same PNG hash.
  const Label again = fetch_label(post(box_path("7", "label"), label_body(kCabinet, "e")));
  EXPECT_EQ(again.answer["sha256"], label.answer["sha256"]) << "the same box, the same label";
}

// Box 7 has no label_* fields, so its label names the device token's certificate thumbprint and
// contour. Box b2's label_thumbprint, label_contour, label_sha256 and label_printer replace those
// answer members word for word, even a sha256 that is not the PNG's.
TEST_F(StandinLabelsTest, LabelsNameTheCertificateSessionAndTakeOverrides) {
  set_session({{{"id", 7}, {"state", "done"}},
               {{"id", "b2"},
                {"state", "done"},
                {"label_thumbprint", "0000"},
                {"label_contour", "prod"},
                {"label_sha256", "ABC"},
                {"label_printer", "Этикетки"}}});
  const std::string token = device_token("sandbox");
  const HeaderList device = {{"Authorization", "Bearer " + token}, {"X-Machine", kMachine}};
  const json answer = json::parse(
      post(box_path("7", "label"), label_body(kCabinet, "d"), device).body, nullptr, false);
  EXPECT_EQ(answer.value("thumbprint", ""), test_certs().get("rsa-valid").thumbprint);
  EXPECT_EQ(answer.value("contour", ""), "sandbox");

  // The reprint route answers with the same kind of label body as the label route.
  const HttpReply overridden = post(box_path("b2", "reprint"), label_body(kCabinet, "r"), device);
  EXPECT_EQ(overridden.status, 200) << overridden.body;
  const json changed = json::parse(overridden.body, nullptr, false);
  EXPECT_EQ(changed.value("thumbprint", ""), "0000");
  EXPECT_EQ(changed.value("contour", ""), "prod");
  EXPECT_EQ(changed.value("sha256", ""), "ABC");
  EXPECT_EQ(changed.value("printer", ""), "Этикетки");
  // The PNG is still rendered; only the sha256 it reports is overridden.
  EXPECT_NE(sha256_hex(testing::decode_base64(changed.value("png_base64", ""))), "ABC");

  // Every label request is recorded in order: the box id as text, the kind ("print" for label,
  // "reprint" for reprint) and the delivery id.
  EXPECT_EQ(standin_->scanning_labels(),
            json({{{"box", "7"}, {"kind", "print"}, {"delivery_id", "d"}},
                  {{"box", "b2"}, {"kind", "reprint"}, {"delivery_id", "r"}}}));
  standin_->clear_scanning_labels();
  EXPECT_EQ(standin_->scanning_labels(), json::array());
}

// The cases run in order, and the box's print state is checked after each one.
TEST_F(StandinLabelsTest, AcknowledgementsAreListedAndASpooledPrintMarksTheBox) {
  set_session({{{"id", 7}, {"state", "done"}},
               {{"id", "b1"}, {"state", "awaiting_label"}},
               {{"id", "b2"}, {"state", "done"}}});
  // An "uncertain" print-ack and a "spooled" reprint-ack leave no print state; a "spooled"
  // print-ack sets "spooled". The last case shows a spool id at the int64 maximum is accepted.
  const struct {
    std::string box;
    std::string action;
    json body;
    json print_state;  // of the box afterwards; null: none
  } cases[] = {
      {"7", "print-ack", ack_body(kCabinet, "d7", "uncertain", 0), nullptr},
      {"b1", "reprint-ack", ack_body(kCabinet, "r1", "spooled", 12), nullptr},
      {"b2", "print-ack", ack_body(kCabinet, "d2", "spooled", 13), "spooled"},
      {"7", "print-ack", ack_body(kCabinet, "d7", "spooled", 9223372036854775807), "spooled"},
  };
  // Every acknowledgement is listed in order with its body exactly as sent, so the expected list
  // grows by one entry per case.
  json listed = json::array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box + " " + c.action + " " + c.body.dump());
    const HttpReply reply = post(box_path(c.box, c.action), c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"ok", true}}));
    listed.push_back({{"box", c.box},
                      {"kind", c.action == "print-ack" ? "print" : "reprint"},
                      {"body", c.body}});
    EXPECT_EQ(standin_->scanning_acks(), listed);
    EXPECT_EQ(box_status(c.box).value("print_state", json()), c.print_state);
  }
  EXPECT_EQ(box_status("b1").value("print_state", json()), nullptr)
      << "a reprint's acknowledgement leaves the print state";
  // Acknowledgements add nothing to the label list.
  EXPECT_EQ(standin_->scanning_labels(), json::array());
  // Clearing the acknowledgements empties their list, but the boxes keep their print state.
  standin_->clear_scanning_acks();
  EXPECT_EQ(standin_->scanning_acks(), json::array());
  EXPECT_EQ(box_status("7").value("print_state", json()), "spooled")
      << "forgetting keeps the state";

  // One acknowledgement and one label are recorded first, so the check below shows that
  // reset_scanning empties both lists.
  EXPECT_EQ(post(box_path("7", "print-ack"), ack_body(kCabinet, "d7", "spooled", 1)).status, 200);
  EXPECT_EQ(post(box_path("7", "label"), label_body(kCabinet, "d7")).status, 200);
  standin_->reset_scanning();
  EXPECT_EQ(standin_->scanning_acks(), json::array());
  EXPECT_EQ(standin_->scanning_labels(), json::array());
}

// Each refusal must answer a JSON object with a string "error". Afterwards no acknowledgement or
// label has been recorded and box 7 has no print state.
TEST_F(StandinLabelsTest, RefusesUnknownBoxesMissingCredentialsAndBadBodies) {
  set_session({{{"id", 7}, {"state", "done"}}, {{"id", "b 1"}, {"state", "done"}}});
  const HeaderList none;
  const struct {
    std::string label;
    std::string path;
    std::optional<json> body;
    std::optional<HeaderList> credentials;  // none: the workstation key
    long status;
  } cases[] = {
      {"unknown box", box_path("8", "label"), label_body(kCabinet, "d"), {}, 404},
      {"box of another cabinet", box_path("7", "label"), label_body(202, "d"), {}, 404},
      {"acknowledgement of an unknown box",
       box_path("8", "print-ack"),
       ack_body(kCabinet, "d", "spooled", 1),
       {},
       404},
      {"acknowledgement in another cabinet",
       box_path("7", "reprint-ack"),
       ack_body(202, "d", "spooled", 1),
       {},
       404},
      {"unknown action", box_path("7", "print"), label_body(kCabinet, "d"), {}, 404},
      {"no box", box_path("", "label"), label_body(kCabinet, "d"), {}, 404},
      {"label without credentials", box_path("7", "label"), label_body(kCabinet, "d"), none, 401},
      {"acknowledgement without credentials", box_path("7", "print-ack"),
       ack_body(kCabinet, "d", "spooled", 1), none, 401},
      {"short key", box_path("7", "label"), label_body(kCabinet, "d"),
       HeaderList{{"Authorization", "Bearer short"}}, 401},
      {"label without a delivery id",
       box_path("7", "label"),
       json{{"cabinet_id", kCabinet}},
       {},
       400},
      {"label with a text cabinet",
       box_path("7", "label"),
       json{{"cabinet_id", "201"}, {"delivery_id", "d"}},
       {},
       400},
      {"label with more members",
       box_path("7", "label"),
       json{{"cabinet_id", kCabinet}, {"delivery_id", "d"}, {"status", "spooled"}},
       {},
       400},
      {"acknowledgement of another status",
       box_path("7", "print-ack"),
       ack_body(kCabinet, "d", "printed", 1),
       {},
       400},
      {"acknowledgement without a spool id",
       box_path("7", "print-ack"),
       json{{"cabinet_id", kCabinet}, {"delivery_id", "d"}, {"status", "spooled"}},
       {},
       400},
      {"no body", box_path("7", "label"), std::nullopt, {}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply reply =
        c.credentials ? post(c.path, c.body, *c.credentials) : post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json answer = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("error", json()).is_string()) << reply.body;
  }
  EXPECT_EQ(standin_->scanning_acks(), json::array());
  EXPECT_EQ(standin_->scanning_labels(), json::array());
  EXPECT_EQ(box_status("7").value("print_state", json()), nullptr);
  // The box was registered as "b 1", and its path carries "b%201".
  EXPECT_EQ(post(box_path("b%201", "label"), label_body(kCabinet, "d")).status, 200)
      << "the box id's percent escapes are decoded";

  // The control route answers 400 to each of these sessions: a wrong check digit, a 17-digit sscc,
  // a number as label_sha256, a 100x100 size, dpi 99 or 601, and dpi as text. With dpi 100 and 600
  // accepted in the size test, the accepted range is 100 to 600.
  const json bad_sessions[] = {
      {{"boxes", {{{"id", 1}, {"state", "done"}, {"sscc", "106141411234567890"}}}}},
      {{"boxes", {{{"id", 1}, {"state", "done"}, {"sscc", "10614141123456789"}}}}},
      {{"boxes", {{{"id", 1}, {"state", "done"}, {"label_sha256", 1}}}}},
      {{"settings", {{"label_size", "100x100"}}}},
      {{"settings", {{"dpi", 99}}}},
      {{"settings", {{"dpi", 601}}}},
      {{"settings", {{"dpi", "203"}}}},
  };
  // Each bad session is a copy, so adding the cabinet and session ids leaves the array unchanged.
  // The control route is called without credentials.
  for (json bad : bad_sessions) {
    SCOPED_TRACE(bad.dump());
    bad["cabinet_id"] = kCabinet;
    bad["session_id"] = kSession;
    const auto reply = standin_->send(
        {.method = "POST", .url = "/__standin/scanning/sessions", .body = bad.dump()});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 400) << reply->body;
  }
}

// Escapes are decoded after the path is split, so %2F becomes a slash inside the id rather than a
// new segment. Upper- and lower-case hex both work, and %25 gives a literal %.
TEST_F(StandinLabelsTest, IdsInThePathAreDecodedAsOneSegment) {
  set_session({{{"id", "a b/c?d"}, {"state", "done"}}, {{"id", "50%"}, {"state", "done"}}});
  const struct {
    std::string box;  // as the path carries it
    std::string id;   // as the stand-in knows it
  } boxes[] = {{"a%20b%2Fc%3Fd", "a b/c?d"}, {"a%20b%2fc%3fd", "a b/c?d"}, {"50%25", "50%"}};
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.box);
    EXPECT_EQ(post(box_path(b.box, "label"), label_body(kCabinet, "d")).status, 200);
    EXPECT_EQ(post(box_path(b.box, "print-ack"), ack_body(kCabinet, "d", "uncertain", 0)).status,
              200);
    EXPECT_EQ(standin_->scanning_acks().back()["box"], b.id);
  }
  // A cut-off escape, a non-hex digit, and a lone % are each answered with 404.
  for (const std::string malformed : {"a%2", "a%G0", "%"}) {
    EXPECT_EQ(post(box_path(malformed, "label"), label_body(kCabinet, "d")).status, 404)
        << malformed;
  }

  // The session of a status request: "%30" is "0", "%61" is "a".
  const auto status = [&](const std::string& session) {
    auto reply = standin_->send(
        {.url = "/api/scanning/sessions/" + session + "?cabinet_id=" + std::to_string(kCabinet),
         .headers = {{"Authorization", "Bearer " + kKey}}});
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->status : 0;
  };
  // The escapes decode to kSession, so the session is found.
  EXPECT_EQ(status("%30123456789%61bcdef0123456789abcdef"), 200);
  EXPECT_EQ(status(kSession), 200);
  // An invalid escape gives 404. So does "x%2F", which decodes to an id beginning "x/" that
  // matches no session.
  EXPECT_EQ(status("%zz" + kSession), 404);
  EXPECT_EQ(status("x%2F" + kSession), 404);
}

}  // namespace
}  // namespace orvik
