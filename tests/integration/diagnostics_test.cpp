// The diagnostics thread against the stand-in backend over real sockets: the heartbeat, the strict
// checks of a diagnostic job, each diagnostic's result; the test certificate store, a machine's
// unit folders and package database set up in a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/version.hpp"
#include "backend/backend_client.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/files.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/inventory.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/throwing_certificate_store.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "platform/posix/installed_software_posix.hpp"
#include "subject/subject.hpp"
#include "support/background_program.hpp"
#include "support/signer_rig.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "trace/trace.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::job_id;
using testing::test_certs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RigOptions {
  // Passed on as the facts' e2e flag; the heartbeat reports it as e2e_enabled, and only with it
  // set does an own-app-e2e-v1 job run the browser suite.
  bool e2e = false;
  // Moved into the facts; left empty in e2e mode, an own-app-e2e-v1 job gets the generic failure.
  diagnostics::BrowserSuite browser_suite;
  // The certificate store's folder; empty: the test certificates.
  fs::path store;
  // Scripts the stand-in takes before the thread starts.
  std::vector<json> scripts;
  // How long the stand-in holds a poll without a job; none: its own 30 s.
  std::optional<std::chrono::milliseconds> hold;
  // How many certificate listings throw before the store answers as it does.
  int throwing_listings = 0;
};

// The diagnostics thread of a workstation whose program folder, webview folder, unit folders and
// package database are in a temporary folder, in front of a stand-in backend.
class DiagnosticsRig {
 public:
  // Builds everything the thread refers to before starting it, so the scripts, the hold and the
  // folders are in place for its first heartbeat and poll.
  explicit DiagnosticsRig(RigOptions options = {}) {
    standin_ = testing::start_standin();
    if (!standin_) return;
    for (const json& script : options.scripts) standin_->script(script);
    if (options.hold) standin_->set_desktop_hold(*options.hold);
    // The program folder is where the tests write allowed-inns.json, and the webview folder is
    // where they write DevToolsActivePort, so both must exist up front.
    fs::create_directories(settings_directory());
    fs::create_directories(webview());
    // The wrapper lets a test make the first listings throw; an empty options.store means the test
    // certificates' folder.
    store_ = std::make_unique<testing::ThrowingCertificateStore>(
        platform::make_folder_certificate_store(options.store.empty() ? test_certs().store()
                                                                      : options.store));
    store_->throw_from_next_listings(options.throwing_listings);
    // The provider keeps a reference to *store_, which is declared earlier and so is destroyed
    // after it.
    certificates_ = std::make_unique<certificates::CertificateProvider>(*store_);
    // Unit folders, control-group folder and package database all lie under home_ and start
    // absent; the inventory test writes them as it goes.
    software_ = platform::make_installed_software(sources());
    // The client gets the program stop's token, so stop() can end its exchanges before the thread
    // is asked to stop.
    backend_.emplace(standin_->origin(), std::string(64, 'a'), no_tokens_,
                     program_stop_.get_token());
    // The facts hold references to backend_, certificates_ and software_, so these must outlive
    // the thread; the destructor's join ensures this.
    thread_ = diagnostics::start_diagnostics(diagnostics::DiagnosticsFacts{
        .backend = *backend_,
        .certificates = *certificates_,
        .software = *software_,
        .version = std::string(app::program_version()),
        .settings_directory = settings_directory(),
        .webview_directory = webview(),
        .gate_origin = "http://127.0.0.1:1",
        .e2e = options.e2e,
        .browser_suite = std::move(options.browser_suite),
        .pause = 20ms,
    });
  }
  // Joins the thread before any member is destroyed; thread_ alone would only join after the
  // members declared below it were already gone.
  ~DiagnosticsRig() { stop(); }
  // The running thread refers to this object's members, so a copy would leave it pointing into the
  // original.
  DiagnosticsRig(const DiagnosticsRig&) = delete;
  DiagnosticsRig& operator=(const DiagnosticsRig&) = delete;

  // Ends the thread the way the program does: its exchanges first, then the thread itself.
  void stop() {
    // Stopping the program first cuts the client's exchanges in flight, so the join below doesn't
    // wait on a held poll.
    program_stop_.request_stop();
    stop_thread();
  }
  // Ends the thread by its own stop alone, joining it.
  void stop_thread() {
    // Safe to reach twice, as when a test calls stop_thread() and the destructor calls stop(): the
    // second time the thread is no longer joinable and no join happens.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] bool ready_to_use() const { return standin_ != nullptr; }
  [[nodiscard]] testing::Standin& standin() { return *standin_; }
  [[nodiscard]] const certificates::CertificateProvider& certificates() const {
    return *certificates_;
  }
  [[nodiscard]] fs::path settings_directory() const { return home_ / "program"; }
  [[nodiscard]] fs::path webview() const { return home_ / "profile" / "webview"; }
  [[nodiscard]] const testing::TempDir& home() const { return home_; }
  // How many listings the wrapper has thrown so far.
  [[nodiscard]] int listings_thrown() const { return store_->thrown(); }

  // The result that answers `job` (queued as given), once it arrived; null when none came within
  // a minute.
  json answer(const json& job) {
    standin_->queue_desktop_job(job.dump());
    // A job without an id is looked up under the empty string.
    return result_of(job.value("id", ""));
  }
  // Rescans every recorded result on each try until one carries `id` or 60 s pass; if several do,
  // the last one recorded wins.
  json result_of(const std::string& id) {
    json found;
    eventually(
        [&] {
          for (const json& result : standin_->desktop_results()) {
            if (result.value("id", "") == id) found = result;
          }
          return !found.is_null();
        },
        60s);
    // Records a non-fatal failure and still returns null, so the caller's own comparison fails as
    // well.
    if (found.is_null()) ADD_FAILURE() << "no result for job " << id;
    return found;
  }
  // The first heartbeat for which `wanted` holds, within a minute; null otherwise.
  json heartbeat_where(const std::function<bool(const json&)>& wanted) {
    // Heartbeats are scanned in the order recorded, so a predicate that matches any heartbeat
    // returns the oldest; a test waiting for a change must test for the changed content.
    json found;
    eventually(
        [&] {
          for (const json& heartbeat : standin_->desktop_heartbeats()) {
            if (wanted(heartbeat)) {
              found = heartbeat;
              return true;
            }
          }
          return false;
        },
        60s);
    if (found.is_null()) ADD_FAILURE() << "no such heartbeat";
    return found;
  }

 private:
  // None of these paths exist until a test writes them; the unit folders are searched in the order
  // listed.
  [[nodiscard]] platform::SoftwareSources sources() const {
    return {.unit_folders = {home_ / "units" / "etc", home_ / "units" / "lib"},
            .control_group_folders = {home_ / "cgroup"},
            .package_status = home_ / "dpkg" / "status"};
  }

  // Declared first, so the temporary folder is removed last, after everything that reads from it.
  testing::TempDir home_;
  std::unique_ptr<testing::Standin> standin_;
  std::unique_ptr<testing::ThrowingCertificateStore> store_;
  std::unique_ptr<certificates::CertificateProvider> certificates_;
  std::unique_ptr<platform::InstalledSoftware> software_;
  // Its token goes to the backend client; stop() requests it before the thread's own stop.
  std::stop_source program_stop_;
  // Passed by reference to backend_, so it is declared before it and outlives it.
  backend::NoTokens no_tokens_;
  std::optional<backend::BackendClient> backend_;
  // Declared last, so it would be destroyed first; its own destructor would also request stop and
  // join.
  std::jthread thread_;
};

// The well-formed job has exactly these three members; the tests show that a fourth member,
// another type or an unknown kind gets the job dropped.
json diagnostic_job(int n, std::string_view kind) {
  return {{"type", "diagnostic"}, {"id", job_id(n)}, {"kind", kind}};
}

// A diagnostic that could not run: one failed check named after the kind, with detail "Error", and
// unlike a passed or failed result no version member.
json generic_failure(std::string_view kind, int n) {
  return {{"checks", json::array({{{"name", kind}, {"status", "failed"}, {"detail", "Error"}}})},
          {"id", job_id(n)}};
}

// The heartbeat's certificate entries of every usable certificate of the test store.
json expected_certificates(const certificates::CertificateProvider& provider) {
  // Entries come from the provider, which leaves out unusable certificates such as rsa-expired, in
  // the same order the heartbeat uses.
  json entries = json::array();
  const auto listed = provider.list_certificates();
  EXPECT_TRUE(listed.has_value());
  // A failed listing is flagged above and gives an empty array here.
  for (const auto& listing : listed.value_or(std::vector<platform::CertificateListing>{})) {
    const auto fields = subject::parse_subject(listing.subject);
    entries.push_back({{"thumbprint", listing.thumbprint},
                       {"organization", fields.organization},
                       {"inn", fields.inn},
                       {"valid_to", listing.valid_to},
                       {"subject", listing.subject}});
  }
  return entries;
}

TEST(DiagnosticsTest, HeartbeatAnnouncesTheWorkstationOutsideE2eMode) {
  // A 50 ms hold ends each poll quickly, so heartbeats follow one another fast enough for the
  // waits below.
  DiagnosticsRig rig({.hold = 50ms});
  ASSERT_TRUE(rig.ready_to_use());
  const json heartbeat = rig.heartbeat_where([](const json&) { return true; });
  const json certificates = expected_certificates(rig.certificates());
  // Two certificates at least, so that filtering by one INN can leave one out.
  ASSERT_GE(certificates.size(), 2u);
  const auto listed = [&](std::string_view name) {
    const std::string thumbprint = test_certs().get(name).thumbprint;
    return std::ranges::any_of(
        certificates, [&](const json& entry) { return entry["thumbprint"] == thumbprint; });
  };
  EXPECT_TRUE(listed("rsa-valid"));
  EXPECT_FALSE(listed("rsa-expired"));
  // The whole heartbeat must match, so any added or missing member fails this test.
  EXPECT_EQ(heartbeat,
            (json{{"version", std::string(app::program_version())},
                  {"browser_ready", true},
                  {"e2e_enabled", false},
                  {"certificates", certificates},
                  {"diagnostic_kinds",
                   {"backend_health", "certificates", "kkt-piot-v1", "own-app-e2e-v1"}}}));

  // An allowed-organisations list leaves out the certificates of other organisations, from the
  // next heartbeat on; a damaged list leaves none.
  const std::string inn = certificates[0]["inn"];
  ASSERT_FALSE(inn.empty());
  ASSERT_TRUE(write_file(rig.settings_directory() / "allowed-inns.json", "[\"" + inn + "\"]"));
  json only_that = json::array();
  for (const json& entry : certificates) {
    if (entry["inn"] == inn) only_that.push_back(entry);
  }
  // Without this, a filter that kept everything would pass unnoticed.
  ASSERT_LT(only_that.size(), certificates.size());
  EXPECT_FALSE(
      rig.heartbeat_where([&](const json& h) { return h["certificates"] == only_that; }).is_null());
  // An empty list allows no organisation, so the heartbeat's certificates become an empty array.
  ASSERT_TRUE(write_file(rig.settings_directory() / "allowed-inns.json", "[]"));
  EXPECT_FALSE(
      rig.heartbeat_where([](const json& h) { return h["certificates"].empty(); }).is_null());
}

TEST(DiagnosticsTest, InE2eModeTheBrowserIsReadyOnceItPublishedItsDebuggingPort) {
  DiagnosticsRig rig({.e2e = true, .hold = 50ms});
  ASSERT_TRUE(rig.ready_to_use());
  const json before = rig.heartbeat_where([](const json&) { return true; });
  EXPECT_EQ(before["browser_ready"], false);
  EXPECT_EQ(before["e2e_enabled"], true);

  // The file carries the port on its first line and the browser path on the second; its presence
  // in the webview folder is what switches browser_ready.
  ASSERT_TRUE(write_file(rig.webview() / "DevToolsActivePort", "9222\n/devtools/browser/x"));
  const json after = rig.heartbeat_where([](const json& h) { return h["browser_ready"] == true; });
  EXPECT_EQ(after["e2e_enabled"], true);
}

TEST(DiagnosticsTest, AStoreThatCannotBeReadSendsNoCertificatesAndFailsTheirDiagnostic) {
  testing::TempDir elsewhere;
  // A plain file where the store expects a folder, so the listing fails.
  elsewhere.write("not-a-folder", "");
  DiagnosticsRig rig({.store = elsewhere / "not-a-folder"});
  ASSERT_TRUE(rig.ready_to_use());
  EXPECT_EQ(rig.answer(diagnostic_job(1, "certificates")), generic_failure("certificates", 1));
  const json heartbeats = rig.standin().desktop_heartbeats();
  ASSERT_FALSE(heartbeats.empty());
  // The heartbeat still sends the certificates member, as an empty array.
  EXPECT_EQ(heartbeats[0]["certificates"], json::array());
}

// A cycle that throws (here the certificate listing of its heartbeat) ends with a trace line; the
// thread goes on, and the next cycles send their heartbeats and answer jobs.
TEST(DiagnosticsTest, ACycleThatThrowsIsTracedAndTheNextCycleRuns) {
  const auto trace = std::make_shared<testing::CapturedTrace>();
  set_trace_sink(trace);
  // Clears the sink at scope end even after a failed ASSERT; declared before the rig, so it runs
  // only after the rig has joined the thread.
  const std::unique_ptr<void, void (*)(void*)> trace_off(trace.get(),
                                                         [](void*) { set_trace_sink(nullptr); });
  // The first two listings throw, each ending its cycle before the job poll.
  DiagnosticsRig rig({.throwing_listings = 2});
  ASSERT_TRUE(rig.ready_to_use());
  // Job 1 is only answered in a later cycle whose listing succeeds; a passed check shows the
  // thread survived both throws.
  const json result = rig.answer(diagnostic_job(1, "certificates"));
  ASSERT_TRUE(result.is_object()) << "the thread ended with the cycle that threw";
  EXPECT_EQ(result["checks"][0]["status"], "passed") << result;
  EXPECT_EQ(rig.listings_thrown(), 2);
  EXPECT_TRUE(trace->has("diagnostics error: the cycle ended by an exception"))
      << ::testing::PrintToString(trace->lines());
}

TEST(DiagnosticsTest, AFailedHeartbeatMeansNoPollInThatCycle) {
  DiagnosticsRig rig({.scripts = {{{"method", "POST"},
                                   {"path", "/api/desktop/heartbeat"},
                                   {"status", 503},
                                   {"body", R"({"error":"busy"})"},
                                   {"times", 2}}}});
  ASSERT_TRUE(rig.ready_to_use());
  std::vector<std::string> targets;
  ASSERT_TRUE(eventually(
      [&] {
        targets.clear();
        for (const json& request : rig.standin().requests()) targets.push_back(request["target"]);
        return targets.size() >= 4;
      },
      60s));
  targets.resize(4);
  // Each failed heartbeat ends its cycle without a poll; the third heartbeat succeeds and only
  // then is a job polled.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/desktop/heartbeat", "/api/desktop/heartbeat",
                                      "/api/desktop/heartbeat", "/api/desktop/jobs/next"}));
  EXPECT_EQ(rig.standin().desktop_heartbeats().size(), 1u);
}

TEST(DiagnosticsTest, OnlyWellFormedJobsAreAnsweredAndEachOnce) {
  DiagnosticsRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  const std::string id = job_id(1);
  // Each case differs from a well-formed job in one point; the name says which.
  const struct {
    std::string_view name;
    std::string job;  // as the backend sends it
  } dropped[] = {
      {"a fourth member",
       R"({"type":"diagnostic","id":")" + id + R"(","kind":"backend_health","extra":true})"},
      {"an id in upper case",
       R"({"type":"diagnostic","id":"0123456789ABCDEF0123456789ABCDEF","kind":"backend_health"})"},
      {"an id of 31 digits",
       R"({"type":"diagnostic","id":")" + id.substr(1) + R"(","kind":"backend_health"})"},
      {"an unknown kind", R"({"type":"diagnostic","id":")" + id + R"(","kind":"shell"})"},
      {"another type", R"({"type":"sign","id":")" + id + R"(","kind":"backend_health"})"},
      {"an array", R"([{"type":"diagnostic","id":")" + id + R"(","kind":"backend_health"}])"},
      {"a member missing", R"({"type":"diagnostic","kind":"backend_health"})"},
  };
  // All of them are queued before job 2, so they are handed out ahead of it.
  for (const auto& c : dropped) rig.standin().queue_desktop_job(c.job);
  // Jobs are handed out in order: once the next one is answered, every job above was handled.
  // The request log counts every result posted, also one the stand-in would refuse.
  const auto results_posted = [&] {
    std::size_t posted = 0;
    for (const json& request : rig.standin().requests()) {
      if (request["target"] == "/api/desktop/jobs/result") ++posted;
    }
    return posted;
  };
  // Once job 2 is answered, every malformed job has been taken and dropped; a single posted result
  // proves none of them got one.
  ASSERT_FALSE(rig.answer(diagnostic_job(2, "backend_health")).is_null());
  EXPECT_EQ(results_posted(), 1u);
  json results = rig.standin().desktop_results();
  ASSERT_EQ(results.size(), 1u) << results.dump();
  EXPECT_EQ(results[0]["id"], job_id(2));

  // Jobs 3 and 4 show the thread goes on answering after the dropped ones, and that job 2 is not
  // answered twice.
  ASSERT_FALSE(rig.answer(diagnostic_job(3, "certificates")).is_null());
  ASSERT_FALSE(rig.answer(diagnostic_job(4, "backend_health")).is_null());
  results = rig.standin().desktop_results();
  std::vector<std::string> ids;
  for (const json& result : results) ids.push_back(result["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{job_id(2), job_id(3), job_id(4)}));
  EXPECT_EQ(results_posted(), 3u);
}

TEST(DiagnosticsTest, BackendHealthPassesOnlyForOkTrue) {
  DiagnosticsRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  // A health result that ran carries the version and says passed or failed; only the status
  // differs.
  const auto health = [](int n, std::string_view status) {
    return json{
        {"version", std::string(app::program_version())},
        {"checks",
         json::array(
             {{{"name", "backend_health"}, {"status", status}, {"detail", "TLS/API roundtrip"}}})},
        {"id", job_id(n)}};
  };
  EXPECT_EQ(rig.answer(diagnostic_job(1, "backend_health")), health(1, "passed"));

  // ok as the string "true" is not the boolean true, so the check fails, though it still ran.
  rig.standin().script(
      {{"method", "GET"}, {"path", "/api/health"}, {"body", R"({"ok":"true"})"}, {"times", 1}});
  EXPECT_EQ(rig.answer(diagnostic_job(2, "backend_health")), health(2, "failed"));

  rig.standin().script({{"method", "GET"},
                        {"path", "/api/health"},
                        {"status", 500},
                        {"body", R"({"ok":true})"},
                        {"times", 1}});
  EXPECT_EQ(rig.answer(diagnostic_job(3, "backend_health")), generic_failure("backend_health", 3));
}

TEST(DiagnosticsTest, CertificatesCountsTheAllowedOnes) {
  DiagnosticsRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  // With no allowed-inns.json, every usable certificate counts.
  const std::size_t usable = expected_certificates(rig.certificates()).size();
  ASSERT_GE(usable, 2u);
  const auto counted = [](int n, std::string_view status, std::size_t count) {
    return json{
        {"version", std::string(app::program_version())},
        {"checks",
         json::array({{{"name", "allowed_certificates"},
                       {"status", status},
                       {"detail", "Available allowed certificates: " + std::to_string(count)}}})},
        {"id", job_id(n)}};
  };
  EXPECT_EQ(rig.answer(diagnostic_job(1, "certificates")), counted(1, "passed", usable));

  // No test certificate has this INN, so the count drops to 0 and the check fails.
  ASSERT_TRUE(write_file(rig.settings_directory() / "allowed-inns.json", R"(["0000000000"])"));
  EXPECT_EQ(rig.answer(diagnostic_job(2, "certificates")), counted(2, "failed", 0));

  // A list holding a number rather than a string gives the generic failure, not a count.
  ASSERT_TRUE(write_file(rig.settings_directory() / "allowed-inns.json", "[1]"));
  EXPECT_EQ(rig.answer(diagnostic_job(3, "certificates")), generic_failure("certificates", 3));
}

TEST(DiagnosticsTest, TheBrowserSuiteRunsOnlyInE2eMode) {
  std::atomic<int> runs{0};
  const auto suite = [&runs]() -> std::expected<json, std::string> {
    ++runs;
    // The suite's id is overwritten with the job's id, as the second block checks.
    return json{
        {"version", std::string(app::program_version())},
        {"checks", json::array({{{"name", "app_loaded"}, {"status", "passed"}, {"detail", ""}}})},
        {"screenshots", json::array()},
        {"id", "replaced"}};
  };
  {
    DiagnosticsRig rig({.e2e = false, .browser_suite = suite});
    ASSERT_TRUE(rig.ready_to_use());
    // Outside e2e mode the job is answered blocked without a version, and the suite never runs.
    EXPECT_EQ(rig.answer(diagnostic_job(1, "own-app-e2e-v1")),
              (json{{"checks", json::array({{{"name", "e2e_opt_in"},
                                             {"status", "blocked"},
                                             {"detail",
                                              "Native browser diagnostics are disabled on this "
                                              "device"}}})},
                    {"id", job_id(1)}}));
    EXPECT_EQ(runs.load(), 0);
  }
  {
    DiagnosticsRig rig({.e2e = true, .browser_suite = suite});
    ASSERT_TRUE(rig.ready_to_use());
    // This call runs the suite once more in the test itself, which changes only the counter.
    json expected = suite().value();
    expected["id"] = job_id(2);
    EXPECT_EQ(rig.answer(diagnostic_job(2, "own-app-e2e-v1")), expected);
  }
  {
    // A suite that reports an error gives the generic failure.
    DiagnosticsRig rig({.e2e = true, .browser_suite = [] {
                          return std::expected<json, std::string>(
                              std::unexpected("no DevTools port"));
                        }});
    ASSERT_TRUE(rig.ready_to_use());
    EXPECT_EQ(rig.answer(diagnostic_job(3, "own-app-e2e-v1")),
              generic_failure("own-app-e2e-v1", 3));
  }
  {
    // In e2e mode without any suite the job also gets the generic failure.
    DiagnosticsRig rig({.e2e = true});
    ASSERT_TRUE(rig.ready_to_use());
    EXPECT_EQ(rig.answer(diagnostic_job(4, "own-app-e2e-v1")),
              generic_failure("own-app-e2e-v1", 4));
  }
}

// The inventory's four members as the program sent them, and their size as JSON text.
std::size_t query_size(const json& piot) {
  // Copies just these four members; the rest of piot does not count toward the limit.
  json output;
  for (const char* name : {"services_query", "programs_query", "services", "programs"}) {
    output[name] = piot[name];
  }
  return output.dump().size();
}

TEST(DiagnosticsTest, InventoryListsTheComponentsItFindsAndNeverExceedsItsLimit) {
  DiagnosticsRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  const testing::TempDir& home = rig.home();
  // A unit and a package that aren't among the components, so both lists below stay empty.
  home.write("units/lib/cups.service", "[Unit]\nDescription=CUPS Scheduler\n");
  home.write("dpkg/status",
             "Package: bash\nStatus: install ok installed\nVersion: 5.2\n"
             "Maintainer: Debian\nDescription: GNU Bourne Again SHell\n");

  // Every inventory result holds exactly one check.
  const auto piot_of = [](const json& result) {
    EXPECT_EQ(result["checks"].size(), 1u);
    return result["piot"];
  };
  // Nothing of the components here: both queries ran, both lists are empty.
  json result = rig.answer(diagnostic_job(1, "kkt-piot-v1"));
  EXPECT_EQ(result["version"], std::string(app::program_version()));
  EXPECT_EQ(result["checks"][0], (json{{"name", "piot_inventory"},
                                       {"status", "passed"},
                                       {"detail", diagnostics::kInventoryDetail}}));
  json piot = piot_of(result);
  EXPECT_EQ(piot["schema_version"], 1);
  EXPECT_EQ(piot["platform"], "Linux");
  // The time is given with a zero UTC offset.
  EXPECT_TRUE(piot["collected_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(piot["services_query"], "ok");
  EXPECT_EQ(piot["services"], json::array());
  EXPECT_EQ(piot["programs"], json::array());

  // A unit and a package of the components.
  home.write(
      "units/lib/esm.service",
      "[Unit]\nDescription=Единый сервисный модуль\n[Install]\nWantedBy=multi-user.target\n");
  // With a control-group folder named after the unit, the unit is expected as running.
  fs::create_directories(home / "cgroup" / "esm.service");
  home.write("dpkg/status",
             "Package: bash\nStatus: install ok installed\nVersion: 5.2\nDescription: shell\n\n"
             "Package: fptr10\nStatus: install ok installed\nVersion: 10.10.5\n"
             "Maintainer: АТОЛ <support@example.ru>\nDescription: Драйвер ККТ АТОЛ\n");
  // Only the component package is listed; bash, though installed, is left out.
  piot = piot_of(rig.answer(diagnostic_job(2, "kkt-piot-v1")));
  EXPECT_EQ(piot["services"], json::array({{{"name", "esm"},
                                            {"display_name", "Единый сервисный модуль"},
                                            {"state", "running"},
                                            {"start_mode", "disabled"}}}));
  EXPECT_EQ(piot["programs"], json::array({{{"name", "fptr10"},
                                            {"version", "10.10.5"},
                                            {"publisher", "АТОЛ <support@example.ru>"}}}));
  EXPECT_LE(query_size(piot), diagnostics::kInventoryOutputLimit);

  // No package database: that query failed, and the check is blocked.
  fs::remove(home / "dpkg" / "status");
  result = rig.answer(diagnostic_job(3, "kkt-piot-v1"));
  EXPECT_EQ(result["checks"][0]["status"], "blocked");
  EXPECT_EQ(result["piot"]["programs_query"], "error");
  EXPECT_EQ(result["piot"]["services_query"], "ok");

  // Forty components with long descriptions would make an output over the limit: the defaults go
  // out instead.
  home.write("dpkg/status", "Package: bash\nStatus: install ok installed\nVersion: 5.2\n");
  // Forty descriptions of 2000 characters add some 80,000 characters, which must push the
  // inventory over its limit.
  for (int i = 0; i < 40; ++i) {
    home.write("units/etc/esm-" + std::to_string(i) + ".service",
               "[Unit]\nDescription=" + std::string(2000, 'd') + "\n");
  }
  // The output over the limit is replaced by the defaults: both queries marked error and the lists
  // empty, yet still within the limit.
  result = rig.answer(diagnostic_job(4, "kkt-piot-v1"));
  EXPECT_EQ(result["checks"][0]["status"], "blocked");
  piot = result["piot"];
  EXPECT_EQ(piot["services_query"], "error");
  EXPECT_EQ(piot["programs_query"], "error");
  EXPECT_EQ(piot["services"], json::array());
  EXPECT_LE(query_size(piot), diagnostics::kInventoryOutputLimit);
}

// The stand-in would hold the poll for 30 s; the thread's own stop ends it within about a second.
TEST(DiagnosticsTest, TheThreadsStopEndsAHeldPoll) {
  DiagnosticsRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  ASSERT_TRUE(eventually([&] { return rig.standin().desktop_state().value("held", 0) == 1; }, 60s));
  const auto started = std::chrono::steady_clock::now();
  // Only the thread's own stop; the program stop is not requested, so the client's exchange is not
  // cut from outside.
  rig.stop_thread();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace orvik
