// Box labels through the gate in front of the stand-in backend, printed by the test printer into
// the profile: the sweep prints each ready box once and acknowledges it, a reprint runs under its
// own key, a repeated request only repeats the acknowledgement, and a label that may have come out
// is reported as uncertain and never printed again by accident.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "fakes/signed_in_session.hpp"
#include "printer/emulated_printer.hpp"
#include "scanner/sqlite.hpp"
#include "sscc.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"
#include "support/label_reader.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::GateRig;
using testing::GateRigOptions;
using testing::SignedInSession;

// Used both by the signed-in session and in every box's label_thumbprint, so labels match the
// certificate unless a step overrides this field.
constexpr std::string_view kThumbprint = "6E4D8A2B1C9F00112233445566778899AABBCCDD";
const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kCabinet = 102;  // one of the caller's cabinets
// Upper bound for every eventually() wait in this file.
constexpr auto kLimit = 20s;
// Written into each box's label_printer, so labels go to the emulated printer, which writes PNG
// files into labels_folder().
const std::string kPrinter(printer::kEmulatedPrinterName);

// An unparsable reply body does not throw: json::parse with exceptions off yields a discarded
// value, which never equals an expected body.
struct Answer {
  int status = 0;
  json body;
};

// A box as the stand-in's session lists it, with a label made for the signed-in certificate.
json box(const json& id, std::string_view state, std::string_view print_state = "",
         const json& label = json::object()) {
  // The defaults match the signed-in certificate, the "prod" contour and the emulated printer, so
  // a box built without overrides prints.
  json entry = {{"id", id},
                {"state", state},
                {"label_thumbprint", kThumbprint},
                {"label_contour", "prod"},
                {"label_printer", kPrinter}};
  // An empty print_state leaves the key out entirely instead of sending an empty string.
  if (!print_state.empty()) entry["print_state"] = print_state;
  // Overrides apply last: a null value removes the key, and any other value replaces or adds it.
  // For example, {{"label_printer", nullptr}} yields a box with no printer field.
  for (const auto& [name, value] : label.items()) {
    if (value.is_null()) {
      entry.erase(name);
    } else {
      entry[name] = value;
    }
  }
  return entry;
}

// When and how a label file was last written, to tell a second print from none.
struct Written {
  fs::file_time_type time;
  std::uintmax_t size = 0;
  // Two Written values compare equal only if both time and size match, so any rewrite of a file
  // that the clock or size can show breaks equality.
  friend bool operator==(const Written&, const Written&) = default;
};

class LabelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One rig per test. The session factory ignores its arguments and always signs in as
    // kThumbprint on "prod". The printer factory reads rig_ through labels_folder(), so it only
    // works once rig_ has been assigned.
    rig_ = std::make_unique<GateRig>(GateRigOptions{
        .session =
            [](const backend::BackendClient&, auto) {
              return std::make_unique<SignedInSession>(std::string(kThumbprint), "prod");
            },
        .make_printer = [this] {
          return std::make_unique<printer::EmulatedPrinter>(labels_folder());
        }});
  }

  void set_boxes(const json& boxes) {
    (void)rig_->standin->set_scanning_session(
        {{"cabinet_id", kCabinet}, {"session_id", kSession}, {"boxes", boxes}});
  }
  Answer call(const std::string& method, const std::string& command, const std::string& body = {}) {
    // Every command goes through the rig's window path under /local/scanner/.
    const auto reply = rig_->window(method, "/local/scanner/" + command, body);
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }
  Answer post(const std::string& command, const json& body) {
    return call("POST", command, body.dump());
  }
  Answer reprint(const std::string& request, const json& box_id) {
    return post("reprint", {{"request_id", request},
                            {"cabinet_id", kCabinet},
                            {"session_id", kSession},
                            {"box_id", box_id}});
  }
  json state() { return call("GET", "state").body; }

  [[nodiscard]] fs::path labels_folder() const { return rig_->profile / "scanner-test-labels"; }
  // Returns nullopt when the file does not exist; otherwise returns its last write time and size.
  [[nodiscard]] std::optional<Written> written(const std::string& file) const {
    std::error_code error;
    const fs::path path = labels_folder() / file;
    const auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return Written{time, fs::file_size(path)};
  }
  // The SSCC digits ("00" and the code) of the bar code in a printed label file.
  [[nodiscard]] std::string barcode_in(const std::string& file) const {
    // Each failing stage returns its own text instead of digits, so a mismatch message shows where
    // decoding stopped.
    const auto png = read_file(labels_folder() / file);
    if (!png) return "no file";
    const auto image = testing::read_png_grey(*png);
    if (!image) return image.error();
    // Scans one pixel row at half the image height for the Code 128 symbol.
    const auto row = testing::read_code128_row(*image, image->height / 2);
    if (!row) return row.error();
    return testing::gs1_128_digits(row->values).value_or("unreadable");
  }
  // Waits for `count` more session status requests, each one sweep (or a reprint's check).
  void wait_for_sweeps(std::size_t count) {
    const std::string path = "/api/scanning/sessions/" + kSession;
    const std::size_t seen = rig_->standin->bearer_tokens("GET", path).size();
    // ASSERT inside a void helper returns only from the helper; the test continues and is marked
    // failed.
    ASSERT_TRUE(eventually(
        [&] { return rig_->standin->bearer_tokens("GET", path).size() >= seen + count; }, kLimit));
  }

  std::unique_ptr<GateRig> rig_;
};

TEST_F(LabelLifecycleTest, TheSweepPrintsEachReadyBoxOnceAndAcknowledgesIt) {
  // Only 12 ("done") and A-7 ("awaiting_label") are ready. Box 13 is still open, and box 14 is
  // already spooled.
  set_boxes({box(12, "done"), box("A-7", "awaiting_label"), box(13, "open"),
             box(14, "done", "spooled")});
  ASSERT_EQ(post("start", {{"cabinet_id", kCabinet}, {"session_id", kSession}}).status, 200);
  ASSERT_TRUE(eventually([&] { return rig_->standin->scanning_acks().size() >= 2; }, kLimit))
      << state().dump();

  std::vector<std::int64_t> spool_ids;
  for (const json& ack : rig_->standin->scanning_acks()) {
    SCOPED_TRACE(ack.dump());
    EXPECT_EQ(ack["kind"], "print");
    EXPECT_EQ(ack["body"]["status"], "spooled");
    EXPECT_EQ(ack["body"]["cabinet_id"], kCabinet);
    // A 36-character delivery id, the same length as the reprint request ids used later in this
    // file.
    EXPECT_EQ(ack["body"]["delivery_id"].get<std::string>().size(), 36U);
    spool_ids.push_back(ack["body"]["spool_id"].get<std::int64_t>());
  }
  // Sorted because the order of the two acknowledgements is not fixed.
  std::ranges::sort(spool_ids);
  EXPECT_EQ(spool_ids, (std::vector<std::int64_t>{1, 2})) << "the test printer's jobs of this run";
  EXPECT_EQ(barcode_in("orvik-12.png"), "00" + standin::sscc_for_box("12"));
  EXPECT_EQ(barcode_in("orvik-A-7.png"), "00" + standin::sscc_for_box("A-7"));
  EXPECT_FALSE(fs::exists(labels_folder() / "orvik-13.png")) << "an open box has no label yet";
  EXPECT_FALSE(fs::exists(labels_folder() / "orvik-14.png")) << "a spooled box is not printed";

  // The backend now has both spooled: later sweeps fetch and print nothing.
  const auto first = written("orvik-12.png");
  const std::size_t labels = rig_->standin->scanning_labels().size();
  wait_for_sweeps(2);
  // Exactly two labels were fetched in the first pass, one for each ready box.
  EXPECT_EQ(labels, 2U);
  EXPECT_EQ(rig_->standin->scanning_labels().size(), labels);
  EXPECT_EQ(rig_->standin->scanning_acks().size(), 2U);
  EXPECT_EQ(written("orvik-12.png"), first);
  EXPECT_EQ(state()["print_uncertain"], json::array());
  EXPECT_EQ(state()["last_error"], "");
}

TEST_F(LabelLifecycleTest, ReprintsRunUnderTheirOwnKeyAndNeverPrintTwiceByAccident) {
  const std::string r1 = "11111111-2222-4333-8444-555555555555";
  const std::string r2 = "22222222-2222-4333-8444-555555555555";
  const std::string r3 = "33333333-2222-4333-8444-555555555555";
  const std::string sha_upper =
      "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const json reprinted = {{"message", "Этикетка повторно передана в очередь принтера."},
                          {"ok", true}};
  const auto error = [](std::string_view text) { return json{{"error", text}}; };
  // Box 12's answer changes per step. r1 prints once and its repeat only acknowledges. r2 fails on
  // another printer, and that id then stays refused even once the label is right. r3 is refused
  // four times without an acknowledgement, then prints when correct, so a refusal does not use up
  // the id.
  const struct Step {
    std::string what, request;
    json label;  // the label answer's overrides for box 12 in this step
    int status;
    json answer;          // with "request_id" added on success
    std::string ack;      // the reprint acknowledgement this step sends, if any
    std::string printed;  // the file this step writes, if any
  } steps[] = {
      {"a first reprint prints", r1, json::object(), 200, reprinted, "spooled", "orvik-reprint-" + r1 + ".png"},
      {"the same request again only acknowledges", r1, json::object(), 200, reprinted, "spooled", ""},
      {"a printer failure leaves it uncertain", r2, {{"label_printer", "Офисный принтер"}}, 400,
       error("Тестовый принтер не выбран."), "uncertain", ""},
      {"an uncertain request is never printed again", r2, json::object(), 400,
       error("Принтер мог уже напечатать этикетку. Проверьте печать перед новым запросом."),
       "uncertain", ""},
      {"an upper-case checksum fails the comparison", r3, {{"label_sha256", sha_upper}}, 400,
       error("Не совпала контрольная сумма этикетки."), "", ""},
      {"a label of another certificate", r3, {{"label_thumbprint", "00AA"}}, 400,
       error("Сертификат этикетки не совпал с выбранным кабинетом."), "", ""},
      {"a label of another contour", r3, {{"label_contour", "test"}}, 400,
       error("Сертификат этикетки не совпал с выбранным кабинетом."), "", ""},
      {"no printer in the answer or the settings", r3, {{"label_printer", nullptr}}, 400,
       error("Выберите принтер этикеток в настройках ассистента."), "", ""},
      {"the same request prints once the label is right", r3, json::object(), 200, reprinted,
       "spooled", "orvik-reprint-" + r3 + ".png"},
  };
  // Box 12 is already spooled, so no sweep prints it, and every file in the folder comes from a
  // reprint.
  set_boxes(json::array({box(12, "done", "spooled")}));
  ASSERT_EQ(post("start", {{"cabinet_id", kCabinet}, {"session_id", kSession}}).status, 200);
  std::size_t acks = 0;
  std::map<std::string, Written> files;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    set_boxes(json::array({box(12, "done", "spooled", step.label)}));
    const Answer answer = reprint(step.request, 12);
    json expected = step.answer;
    // Successful answers echo the request id; error answers carry only "error".
    if (step.status == 200) expected["request_id"] = step.request;
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, expected);

    const json all = rig_->standin->scanning_acks();
    // A step with no acknowledgement must leave the count unchanged. The count is compared against
    // the total, not reset per step.
    if (step.ack.empty()) {
      EXPECT_EQ(all.size(), acks) << all.dump();
    } else if (all.size() != acks + 1) {
      ADD_FAILURE() << "one acknowledgement expected: " << all.dump();
    } else {
      EXPECT_EQ(all.back()["box"], "12");
      EXPECT_EQ(all.back()["kind"], "reprint");
      EXPECT_EQ(all.back()["body"]["status"], step.ack);
      EXPECT_EQ(all.back()["body"]["delivery_id"], step.request);
    }
    // Carried forward, so the next step compares against everything sent so far.
    acks = all.size();

    // Files: the one this step prints is new; every earlier one is as it was.
    for (const auto& [file, when] : files) EXPECT_EQ(written(file), when) << file << " rewritten";
    if (!step.printed.empty()) {
      EXPECT_FALSE(files.contains(step.printed));
      ASSERT_TRUE(written(step.printed).has_value()) << step.printed;
      EXPECT_EQ(barcode_in(step.printed), "00" + standin::sscc_for_box("12"));
      files[step.printed] = *written(step.printed);
    }
    // The folder holds exactly the recorded files, so no step wrote a file it was not expected to
    // write.
    EXPECT_EQ(std::distance(fs::directory_iterator(labels_folder()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(files.size()));
  }
  // Only r2 remains listed, keyed as "reprint:" plus its request id instead of a box id.
  EXPECT_EQ(state()["print_uncertain"], json({{{"box", "reprint:" + r2}, {"state", "uncertain"}}}))
      << "the operator sees the one label that may have come out";
}

TEST_F(LabelLifecycleTest, IdsOfAnyTextReachTheBackendAsOnePathSegment) {
  // Holds a space, a slash and a question mark, each of which would change a URL path if sent raw.
  const std::string odd = "a b/c?d";
  set_boxes(json::array({box(odd, "done")}));
  ASSERT_EQ(post("start", {{"cabinet_id", kCabinet}, {"session_id", kSession}}).status, 200);
  ASSERT_TRUE(eventually([&] { return !rig_->standin->scanning_acks().empty(); }, kLimit))
      << state().dump();
  const json ack = rig_->standin->scanning_acks().front();
  EXPECT_EQ(ack["box"], odd);
  EXPECT_EQ(ack["kind"], "print");
  EXPECT_EQ(ack["body"]["status"], "spooled");
  // In the file name each odd character becomes "-" ("a b/c?d" gives "orvik-a-b-c-d.png"), while
  // the barcode still encodes the id as given.
  EXPECT_EQ(barcode_in("orvik-a-b-c-d.png"), "00" + standin::sscc_for_box(odd));

  const std::string request = "44444444-2222-4333-8444-555555555555";
  const Answer reprinted = reprint(request, odd);
  EXPECT_EQ(reprinted.status, 200) << reprinted.body.dump();
  EXPECT_EQ(barcode_in("orvik-reprint-" + request + ".png"), "00" + standin::sscc_for_box(odd));
  EXPECT_EQ(rig_->standin->scanning_acks().back()["box"], odd);

  // A reprint names its session as the window sends it: the backend is asked for that session,
  // whatever characters it holds (the stand-in knows none of these).
  for (const std::string session : {"s?cabinet_id=1#x", "..", "a b/c"}) {
    SCOPED_TRACE(session);
    const Answer answer = post("reprint", {{"request_id", request},
                                           {"cabinet_id", kCabinet},
                                           {"session_id", session},
                                           {"box_id", odd}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"error", "Сеанс сканирования не найден в этом кабинете."}}));
  }
  // Each session was asked for exactly once, encoded as one segment: "?", "=", "#", "/" and " "
  // become %3F, %3D, %23, %2F and %20, and ".." is fully encoded so it is not read as a dot
  // segment.
  EXPECT_EQ(
      rig_->standin->bearer_tokens("GET", "/api/scanning/sessions/s%3Fcabinet_id%3D1%23x").size(),
      1U);
  EXPECT_EQ(rig_->standin->bearer_tokens("GET", "/api/scanning/sessions/%2E%2E").size(), 1U);
  EXPECT_EQ(rig_->standin->bearer_tokens("GET", "/api/scanning/sessions/a%20b%2Fc").size(), 1U);
}

TEST_F(LabelLifecycleTest, AReprintRequestIdServesOneBoxHoweverItIsSpelt) {
  set_boxes(json::array({box(12, "done", "spooled"), box(13, "done", "spooled")}));
  ASSERT_EQ(post("start", {{"cabinet_id", kCabinet}, {"session_id", kSession}}).status, 200);
  const std::string request = "abcdef01-2222-4333-8444-555555555555";
  const std::string printed = "orvik-reprint-" + request + ".png";
  // Box 12 is already spooled, so this reprint writes the only file in the folder.
  ASSERT_EQ(reprint(request, 12).status, 200);
  const auto first = written(printed);
  ASSERT_TRUE(first.has_value());

  // The same request again, as the window may spell it: acknowledged, never printed again.
  for (const std::string spelling :
       {"ABCDEF01-2222-4333-8444-555555555555", "{abcdef01-2222-4333-8444-555555555555}",
        "urn:uuid:abcdef01-2222-4333-8444-555555555555", "ABCDEF01222243338444555555555555",
        "{ABCDEF01222243338444555555555555}"}) {
    SCOPED_TRACE(spelling);
    const std::size_t acks = rig_->standin->scanning_acks().size();
    const Answer answer = reprint(spelling, 12);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    // The answer echoes the spelling as sent, while the acknowledgement carries the lower-case,
    // dashed form of the first request.
    EXPECT_EQ(answer.body["request_id"], spelling);
    const json all = rig_->standin->scanning_acks();
    ASSERT_EQ(all.size(), acks + 1);
    EXPECT_EQ(all.back()["body"]["delivery_id"], request);
    EXPECT_EQ(all.back()["body"]["status"], "spooled");
  }
  // The same time and size as after the first reprint, so none of the five spellings printed
  // again.
  EXPECT_EQ(written(printed), first);
  EXPECT_EQ(rig_->standin->scanning_labels().size(), 1U) << "one label fetched in all";

  // The request id of box 12 asked for box 13: refused before anything is fetched or told.
  const std::size_t acks = rig_->standin->scanning_acks().size();
  // The first request's id in upper case, asked for a different box.
  const Answer other = reprint("ABCDEF01-2222-4333-8444-555555555555", 13);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, json({{"error",
                               "Идентификатор перепечатки уже использован для другого набора или "
                               "короба."}}));
  // Refused before anything is fetched or acknowledged, so both counts stay where they were.
  EXPECT_EQ(rig_->standin->scanning_acks().size(), acks);
  EXPECT_EQ(rig_->standin->scanning_labels().size(), 1U);
  // Still only the first reprint's file.
  EXPECT_EQ(std::distance(fs::directory_iterator(labels_folder()), fs::directory_iterator()), 1);
}

TEST_F(LabelLifecycleTest, ASessionOfDoneBoxesIsForgottenOnceTheirOutcomeIsAcknowledged) {
  // Box 12 prints; box 13's printer fails, so its label may have come out: uncertain.
  set_boxes(
      json::array({box(12, "done"), box(13, "done", "", {{"label_printer", "Офисный принтер"}})}));
  ASSERT_EQ(post("start", {{"cabinet_id", kCabinet}, {"session_id", kSession}}).status, 200);
  ASSERT_TRUE(eventually([&] { return rig_->standin->scanning_acks().size() >= 2; }, kLimit))
      << state().dump();
  // Stopping the scanner while its outcomes are acknowledged must still let the session be
  // dropped.
  ASSERT_EQ(call("POST", "stop", "{}").status, 200);

  // Counts the rows of delivery_sessions in the profile's scanner database. A database that cannot
  // be opened, or a query that returns no row, gives -1, which never counts as forgotten.
  const auto watched = [&] {
    auto connection = scanner::Connection::open(rig_->profile / "scanner" / "scanner.sqlite");
    if (!connection) return -1;
    auto count = connection->prepare("SELECT COUNT(*) FROM delivery_sessions");
    if (!count || !count->step().value_or(false)) return -1;
    return static_cast<int>(count->int64(0));
  };
  // Zero rows means the session is no longer watched once both outcomes are acknowledged.
  EXPECT_TRUE(eventually([&] { return watched() == 0; }, kLimit))
      << "the session is still watched: " << state().dump();
  const json acks = rig_->standin->scanning_acks();
  ASSERT_EQ(acks.size(), 2U) << acks.dump();
  std::map<std::string, std::string> statuses;
  // Keyed by box, so the comparison does not depend on the order of acknowledgements.
  for (const json& ack : acks) statuses[ack["box"].get<std::string>()] = ack["body"]["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"12", "spooled"}, {"13", "uncertain"}}));
  // The uncertain label stays in the status view after its session has been dropped.
  EXPECT_EQ(state()["print_uncertain"], json({{{"box", "13"}, {"state", "uncertain"}}}));
}

}  // namespace
}  // namespace orvik
