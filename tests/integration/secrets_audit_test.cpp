// A working day of the real program, with its trace log on, then a search for every secret it
// handled in everything it wrote or sent. The program, signed in with a test certificate in front
// of the stand-in backend, links an external account (the PKCE sign-in through a system browser
// opener on PATH), forwards the window's calls, signs documents for the backend, takes 1,000
// keyboard scans through its gate over one kept connection per run, prints box labels on the test
// printer, answers remote diagnostic jobs, and is ended and started again halfway. Afterwards the
// tokens, gate cookies, launch tickets, PKCE verifiers and authorisation codes, the signer session
// id, the test certificates' private keys, the outbox key and every scanned code are looked for, in
// the clear and in the encodings code could write them in, in:
// - every file the program wrote (the profile with its databases, their write-ahead logs and shared
//   memory files, the key material, the printed labels; the trace logs; its standard output and
//   error), read as bytes while it ran and after it ended;
// - every request the stand-in received, where only the places a secret belongs may hold it: a
//   token in its credential header, a scanned code in the body of its scan, a verifier in the body
//   that finishes its sign-in.
// The values looked for are the ones the run really used: read from the stand-in's control API and
// request log, the fake browser's command lines, the window's cookie, the test certificate files,
// and the profile's sealed key and session id unsealed with the user's own protection.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/posix/certificate_gost_engine.hpp"
#include "platform/user_data_protection.hpp"
#include "printer/emulated_printer.hpp"
#include "scanner/store.hpp"
#include "signer/session_file.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/raw_http.hpp"
#include "support/signer_rig.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/window_program.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;
using testing::eventually;
using testing::RawReply;
using namespace std::chrono_literals;

constexpr int kScans = 1000;
constexpr int kScansBeforeRestart = 600;
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
const std::string kSession = "a0d17000d0ab1e000000000000000001";
const std::string kCertificate = "rsa-valid";
constexpr std::int64_t kBox = 12;

// Codes as a scanner types them: a shared GTIN section, a serial, the group separator and a tail.
std::string code_of(int n) {
  return fmt::format(
      "0104600000000000215{:06}\x1D"
      "91EE{:02X}",
      n + 7000, n % 256);
}
std::string reading_of(int n) { return fmt::format("a0d17a0d-0000-4000-8000-{:012}", n); }

// ---------------------------------------------------------------------------------------------
// The secrets and the forms they are looked for in.

enum class Kind {
  kDeviceToken,
  kAccountToken,
  kGateCookie,
  kLaunchTicket,
  kVerifier,
  kAuthorizationCode,
  kSignerSession,
  kPrivateKey,
  kOutboxKey,
  kScannedCode,
};

struct Secret {
  Kind kind;
  std::string name;  // which one, never its value: "device token 2", "scanned code 17"
  std::string value;
};

struct Pattern {
  std::size_t secret;  // index in the secrets
  std::string form;    // "as is", "hex", "base64", ...
  std::string bytes;
};

std::string hex_of(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string url_alphabet(std::string text) {
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

// The base64 characters that `bytes` alone decide wherever they sit inside longer encoded data:
// one text for each of the three places the bytes can start within a group of three.
std::vector<std::pair<int, std::string>> base64_cores(std::string_view bytes) {
  std::vector<std::pair<int, std::string>> cores;
  for (int skip = 0; skip < 3; ++skip) {
    if (bytes.size() < static_cast<std::size_t>(skip) + 12) break;
    const std::string_view rest = bytes.substr(static_cast<std::size_t>(skip));
    cores.emplace_back(skip, testing::encode_base64(rest.substr(0, rest.size() / 3 * 3)));
  }
  return cores;
}

// Adds the forms of a text secret (a token, a ticket, a code): as is, as a JSON string writes it,
// in hexadecimal, and in base64 or base64url inside other data.
void add_text_forms(std::vector<Pattern>& patterns, std::size_t secret, const std::string& value) {
  patterns.push_back({secret, "as is", value});
  const std::string escaped = json(value).dump();
  if (escaped.substr(1, escaped.size() - 2) != value) {
    patterns.push_back({secret, "JSON-escaped", escaped.substr(1, escaped.size() - 2)});
  }
  patterns.push_back({secret, "hex", hex_of(value, false)});
  for (const auto& [skip, core] : base64_cores(value)) {
    patterns.push_back({secret, fmt::format("base64 (from byte {})", skip), core});
    if (url_alphabet(core) != core) {
      patterns.push_back(
          {secret, fmt::format("base64url (from byte {})", skip), url_alphabet(core)});
    }
  }
}

// Adds the forms of binary key material: the raw bytes, hexadecimal both ways, and base64 or
// base64url of overlapping 12-byte pieces (16 characters each), so that text wrapped into lines
// (PEM) is found too: some piece lies whole inside any 20 bytes of one line.
void add_binary_forms(std::vector<Pattern>& patterns, std::size_t secret,
                      const std::string& value) {
  patterns.push_back({secret, "raw bytes", value});
  patterns.push_back({secret, "hex", hex_of(value, false)});
  patterns.push_back({secret, "HEX", hex_of(value, true)});
  if (value.size() <= 30) {
    for (const auto& [skip, core] : base64_cores(value)) {
      patterns.push_back({secret, fmt::format("base64 (from byte {})", skip), core});
      patterns.push_back(
          {secret, fmt::format("base64url (from byte {})", skip), url_alphabet(core)});
    }
    return;
  }
  for (std::size_t at = 0; at + 12 + 2 <= value.size(); at += 6) {
    for (std::size_t skip = 0; skip < 3; ++skip) {
      const std::string core = testing::encode_base64(value.substr(at + skip, 12));
      patterns.push_back({secret, fmt::format("base64 (12 bytes from byte {})", at + skip), core});
      patterns.push_back({secret, fmt::format("base64url (12 bytes from byte {})", at + skip),
                          url_alphabet(core)});
    }
  }
}

// Every place in a text where one of the patterns occurs: one rolling hash over a 16-byte window
// finds the candidates, each then compared whole. Every pattern is 16 bytes or longer.
class Searcher {
 public:
  static constexpr std::size_t kWindow = 16;

  explicit Searcher(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (patterns_[i].bytes.size() < kWindow) {
        ADD_FAILURE() << "a pattern shorter than the window: " << patterns_[i].form;
        continue;
      }
      by_hash_[hash(std::string_view(patterns_[i].bytes).substr(0, kWindow))].push_back(i);
    }
    power_ = 1;
    for (std::size_t i = 1; i < kWindow; ++i) power_ *= kBase;
  }

  [[nodiscard]] const Pattern& pattern(std::size_t i) const { return patterns_[i]; }
  [[nodiscard]] std::size_t size() const { return patterns_.size(); }

  // Calls `found` with the pattern's index and the offset of every occurrence in `text`.
  void scan(std::string_view text,
            const std::function<void(std::size_t, std::size_t)>& found) const {
    if (text.size() < kWindow) return;
    std::uint64_t h = hash(text.substr(0, kWindow));
    for (std::size_t at = 0;; ++at) {
      if (const auto it = by_hash_.find(h); it != by_hash_.end()) {
        for (const std::size_t i : it->second) {
          if (text.substr(at).starts_with(patterns_[i].bytes)) found(i, at);
        }
      }
      if (at + kWindow >= text.size()) break;
      h = (h - byte(text[at]) * power_) * kBase + byte(text[at + kWindow]);
    }
  }

 private:
  static constexpr std::uint64_t kBase = 1'099'511'628'211ULL;
  static std::uint64_t byte(char c) { return static_cast<unsigned char>(c); }
  static std::uint64_t hash(std::string_view window) {
    std::uint64_t h = 0;
    for (const char c : window) h = h * kBase + byte(c);
    return h;
  }

  std::vector<Pattern> patterns_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash_;
  std::uint64_t power_ = 1;
};

// ---------------------------------------------------------------------------------------------
// The test certificates' private keys, read with OpenSSL from the store's files.

struct KeyMaterial {
  std::string certificate;
  std::vector<std::pair<std::string, std::string>> pieces;  // (what, bytes)
  std::string pem;                                          // the key as PKCS#8 PEM
};

std::string bytes_of_bignum(const EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
  const int size = pad > 0 ? pad : BN_num_bytes(number);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), size);
  BN_clear_free(number);
  return bytes;
}

std::optional<KeyMaterial> key_material(const testing::TestCertificate& certificate) {
  (void)platform::enable_gost_engine();  // GOST keys stay unread without it
  const fs::path store = testing::test_certs().store();
  EVP_PKEY* key = nullptr;
  const fs::path file = store / certificate.file;
  if (file.extension() == ".p12") {
    const auto bytes = read_file(file);
    if (!bytes) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    PKCS12* bag = d2i_PKCS12(nullptr, &data, static_cast<long>(bytes->size()));
    X509* x509 = nullptr;
    if (bag != nullptr) (void)PKCS12_parse(bag, "", &key, &x509, nullptr);
    X509_free(x509);
    PKCS12_free(bag);
  } else {
    const fs::path key_file =
        file.extension() == ".crt" ? store / (certificate.name + ".key") : file;
    const auto bytes = read_file(key_file);
    if (!bytes) return std::nullopt;
    BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (key == nullptr) return std::nullopt;
  KeyMaterial material{.certificate = certificate.name, .pieces = {}, .pem = {}};
  if (EVP_PKEY_is_a(key, "RSA")) {
    material.pieces.emplace_back("private exponent",
                                 bytes_of_bignum(key, OSSL_PKEY_PARAM_RSA_D, 0));
    material.pieces.emplace_back("first prime",
                                 bytes_of_bignum(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 0));
    material.pieces.emplace_back("second prime",
                                 bytes_of_bignum(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 0));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    material.pieces.emplace_back(
        "private scalar",
        bytes_of_bignum(key, OSSL_PKEY_PARAM_PRIV_KEY, (EVP_PKEY_get_bits(key) + 7) / 8));
  }
  BIO* der = BIO_new(BIO_s_mem());
  if (i2d_PKCS8PrivateKey_bio(der, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(der, &data);
    const std::string bytes(data, static_cast<std::size_t>(size));
    // A GOST key's PKCS#8 form ends with its private key: the last 32 or 64 bytes.
    const auto gost_size = static_cast<std::size_t>(EVP_PKEY_get_bits(key) / 8);
    if (material.pieces.empty() && (gost_size == 32 || gost_size == 64) &&
        bytes.size() > gost_size) {
      material.pieces.emplace_back("private key", bytes.substr(bytes.size() - gost_size));
    }
    material.pieces.emplace_back("PKCS#8 DER", bytes);
  }
  BIO_free(der);
  BIO* pem = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PKCS8PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem, &data);
    material.pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(pem);
  EVP_PKEY_free(key);
  std::erase_if(material.pieces, [](const auto& section) { return section.second.size() < 16; });
  if (material.pieces.empty()) return std::nullopt;
  return material;
}

std::string sha256_base64url(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string b64 = url_alphabet(
      testing::encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), size)));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// ---------------------------------------------------------------------------------------------
// The window's connection kept open across requests, as a browser keeps one.

class KeptConnection {
 public:
  explicit KeptConnection(const testing::WindowClient& window)
      : window_(window), socket_(context_) {
    boost::system::error_code error;
    socket_.connect({net::ip::make_address_v4("127.0.0.1"), window.port()}, error);
    open_ = !error;
  }

  [[nodiscard]] bool open() const { return open_; }

  // One POST of the window with a JSON body; the answer, status 0 when none came whole within
  // 10 s (the connection is then given up).
  RawReply post(const std::string& target, const std::string& body) {
    const std::string request =
        "POST " + target + " HTTP/1.1\r\nHost: " + window_.host() +
        "\r\nCookie: " + window_.cookie() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    RawReply reply;
    if (!open_) return reply;
    bool whole = false;
    net::async_write(
        socket_, net::buffer(request), [&](boost::system::error_code error, std::size_t) {
          if (error) return;
          net::async_read_until(
              socket_, net::dynamic_buffer(buffer_), "\r\n\r\n",
              [&](boost::system::error_code read_error, std::size_t head) {
                if (read_error) return;
                const std::size_t length = parse_head(buffer_.substr(0, head), reply);
                const auto finish = [&, head, length] {
                  reply.body = buffer_.substr(head, length);
                  buffer_.erase(0, head + length);
                  whole = true;
                };
                if (buffer_.size() >= head + length) return finish();
                net::async_read(socket_, net::dynamic_buffer(buffer_),
                                net::transfer_exactly(head + length - buffer_.size()),
                                [finish](boost::system::error_code body_error, std::size_t) {
                                  if (!body_error) finish();
                                });
              });
        });
    context_.restart();
    context_.run_for(10s);
    if (!whole) {
      open_ = false;
      return {};
    }
    if (equals_ignoring_ascii_case(reply.header("Connection"), "close")) open_ = false;
    return reply;
  }

 private:
  // Fills the status and headers; the body's length.
  static std::size_t parse_head(const std::string& head, RawReply& reply) {
    if (head.starts_with("HTTP/1.1 ")) reply.status = std::atoi(head.substr(9, 3).c_str());
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      at = end;
    }
    const std::string length = reply.header("Content-Length");
    return length.empty() ? 0 : std::stoul(length);
  }

  const testing::WindowClient& window_;
  net::io_context context_;
  net::ip::tcp::socket socket_;
  std::string buffer_;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// What the program wrote, read while it ran and after it ended.

struct FileCopy {
  std::string place;  // the file relative to the installation, and when it was read
  std::string bytes;
};

// Every file under the installation but the program and the fake browser (whose command lines
// carry the launch tickets by design): the profile with its databases and key material, the
// traces, the program's output.
void copy_files(const fs::path& folder, const std::string& when, std::vector<FileCopy>& copies) {
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (entry.depth() == 0 &&
        (entry->path().filename() == "bin" || entry->path().filename() == "browser")) {
      entry.disable_recursion_pending();
      continue;
    }
    std::error_code kind;
    if (!entry->is_regular_file(kind)) continue;
    const auto bytes = read_file(entry->path());
    if (!bytes) continue;  // a journal file that went between the listing and the read
    copies.push_back(
        {fmt::format("{} ({})", fs::relative(entry->path(), folder).string(), when), *bytes});
  }
  EXPECT_FALSE(error) << "listing " << folder << " " << when << ": " << error.message();
}

// ---------------------------------------------------------------------------------------------

class SecretsAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = testing::start_standin({.signing_ca = testing::test_certs().signing_ca()});
    ASSERT_TRUE(standin_);
    (void)standin_->set_scanning_session(
        {{"cabinet_id", kCabinet},
         {"session_id", kSession},
         {"boxes",
          json::array({{{"id", kBox},
                        {"state", "done"},
                        {"label_printer", std::string(printer::kEmulatedPrinterName)}}})}});
    standin_->write_browser_script(opener_ / "xdg-open");
    program_ = std::make_unique<testing::WindowProgram>(
        *standin_, testing::WindowProgramOptions{
                       .certificate = kCertificate, .cabinet = kCabinet, .session = kSession});
    program_->environment()["ASSISTANT_SCANNER_EMULATE"] = "1";
    const char* path = std::getenv("PATH");
    program_->environment()["PATH"] =
        opener_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  const testing::WindowClient& window() const { return program_->client(); }

  // An external sign-in in the system browser, followed to the gate's callback.
  void sign_in_externally() {
    std::error_code ignored;
    fs::remove(opener_ / "xdg-open.page", ignored);
    const RawReply started =
        window().call("POST", "/local/oauth/start", json{{"provider", "yandex"}}.dump());
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(eventually(
        [&] {
          return read_file(opener_ / "xdg-open.page").value_or("").find("</html>") !=
                 std::string::npos;
        },
        30s));
    json state;
    EXPECT_TRUE(eventually(
        [&] { return (state = window().call_json("GET", "/local/state"))["account"].is_object(); },
        30s))
        << state.dump();
  }

  // Calls the window makes through the gate's proxy, with the workstation's credentials.
  void proxied_calls() {
    for (const std::string& target : std::vector<std::string>{
             "/api/status", "/api/cabinets",
             "/api/scanning/sessions/" + kSession + "?cabinet_id=" + std::to_string(kCabinet)}) {
      const RawReply reply = window().call("GET", target);
      EXPECT_EQ(reply.status, 200) << target << " " << reply.body.substr(0, 300);
    }
  }

  void queue_signing(const json& job) { (void)standin_->queue_signer_job(job.dump()); }

  // Scans [from, to) through one kept connection of the window.
  void scan(int from, int to) {
    KeptConnection connection(window());
    ASSERT_TRUE(connection.open());
    for (int n = from; n < to; ++n) {
      const RawReply reply = connection.post(
          "/local/scanner/read", json{{"code", code_of(n)}, {"reading_id", reading_of(n)}}.dump());
      ASSERT_EQ(reply.status, 200) << "scan " << n << ": " << reply.body;
      ASSERT_EQ(json::parse(reply.body, nullptr, false),
                (json{{"queued", true}, {"reading_id", reading_of(n)}}))
          << "scan " << n;
      ASSERT_TRUE(connection.open()) << "the gate closed the window's connection at scan " << n;
    }
  }

  void reprint(const std::string& request) {
    const RawReply reply = window().call("POST", "/local/scanner/reprint",
                                         json{{"request_id", request},
                                              {"cabinet_id", kCabinet},
                                              {"session_id", kSession},
                                              {"box_id", kBox}}
                                             .dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
  }

  void queue_diagnostic(int n, std::string_view kind) {
    diagnostic_ids_.push_back(testing::job_id(n));
    (void)standin_->queue_desktop_job(
        json{{"type", "diagnostic"}, {"id", testing::job_id(n)}, {"kind", kind}}.dump());
  }

  // Waits until the stand-in holds `count` results of `results`.
  template <typename Results>
  bool wait_for(Results results, std::size_t count) {
    return eventually([&] { return results().size() >= count; }, 60s);
  }

  void end_run(const std::string& name) {
    copy_files(program_->folder(), "while " + name + " ran", copies_);
    cookies_.push_back(window().cookie().substr(window().cookie().find('=') + 1));
    program_->program().terminate();
    EXPECT_EQ(program_->program().wait_for_exit(30s), 0) << program_->output_text();
    copy_files(program_->folder(), "after " + name + " ended", copies_);
  }

  testing::TempDir opener_;  // the system browser opener, first on the program's PATH
  std::unique_ptr<testing::Standin> standin_;
  std::unique_ptr<testing::WindowProgram> program_;
  std::vector<std::string> diagnostic_ids_;
  std::vector<std::string> cookies_;
  std::vector<FileCopy> copies_;
};

TEST_F(SecretsAuditTest, NoSecretOfAWorkingDayIsInTheClearWhereItDoesNotBelong) {
  const std::string thumbprint = testing::test_certs().get(kCertificate).thumbprint;

  // The first run: signed in with the certificate, the external account linked, the window's
  // calls forwarded, documents signed, scans taken, the ready box's label printed and printed
  // again, a diagnostic job answered.
  ASSERT_TRUE(program_->start());
  queue_diagnostic(1, "certificates");
  queue_signing(testing::text_job(1, thumbprint, "Накладная № 1 на 12 коробов", false));
  queue_signing(testing::text_job(2, thumbprint, "Акт приёмки № 2", true));
  queue_signing(testing::binary_job(3, thumbprint, std::string("%PDF-1.7\n\x00\x01 binary", 18)));
  ASSERT_NO_FATAL_FAILURE(sign_in_externally());
  proxied_calls();
  ASSERT_NO_FATAL_FAILURE(scan(0, kScansBeforeRestart));
  EXPECT_TRUE(wait_for([&] { return standin_->scanning_acks(); }, 1))
      << "the ready box's label was not printed";
  reprint("a0d17e11-1111-4111-8111-111111111111");
  EXPECT_TRUE(wait_for([&] { return standin_->signer_results(); }, 3));
  EXPECT_TRUE(wait_for([&] { return standin_->desktop_results(); }, 1));
  end_run("the first run");

  // The second run over the same profile: the remembered certificate signs in again and the day
  // goes on.
  ASSERT_TRUE(program_->start());
  queue_diagnostic(2, "backend_health");
  queue_signing(testing::text_job(4, thumbprint, "Накладная № 4 после перезапуска", false));
  ASSERT_NO_FATAL_FAILURE(sign_in_externally());
  proxied_calls();
  ASSERT_NO_FATAL_FAILURE(scan(kScansBeforeRestart, kScans));
  reprint("a0d17e22-2222-4222-8222-222222222222");
  json state;
  EXPECT_TRUE(eventually(
      [&] {
        state = window().call_json("GET", "/local/scanner/state");
        return state.value("pending", std::int64_t{-1}) == 0;
      },
      120s))
      << "the outbox did not drain: " << state.dump().substr(0, 300);
  EXPECT_TRUE(wait_for([&] { return standin_->signer_results(); }, 4));
  EXPECT_TRUE(wait_for([&] { return standin_->desktop_results(); }, 2));
  EXPECT_TRUE(wait_for([&] { return standin_->scanning_acks(); }, 3));
  end_run("the second run");

  // ---- The day happened as told.
  const json log = standin_->requests();
  const json scans = standin_->scanning_scans();
  std::set<std::string> delivered;
  for (const json& scan : scans) delivered.insert(scan.value("reading_id", ""));
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kScans)) << "scans delivered";
  for (const json& result : standin_->signer_results()) {
    EXPECT_EQ(result["verified"], true) << result.dump().substr(0, 300);
  }
  std::set<std::string> answered;
  for (const json& result : standin_->desktop_results()) answered.insert(result.value("id", ""));
  for (const std::string& id : diagnostic_ids_) EXPECT_TRUE(answered.contains(id)) << id;
  std::size_t labels = 0;
  std::error_code listing;
  for (const auto& entry :
       fs::directory_iterator(program_->profile() / "scanner-test-labels", listing)) {
    labels += entry.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_EQ(labels, 3U) << "label files: one print, two reprints";

  // ---- The secrets the day used, as the run really had them.
  std::vector<Secret> secrets;
  std::map<Kind, int> counts;
  const auto add = [&](Kind kind, std::string name, std::string value) {
    ++counts[kind];
    secrets.push_back({kind, std::move(name), std::move(value)});
  };
  for (const json& token : standin_->tokens()) {
    const bool device = token.value("kind", "") == "device";
    add(device ? Kind::kDeviceToken : Kind::kAccountToken,
        fmt::format("{} token {}", device ? "device" : "account",
                    counts[device ? Kind::kDeviceToken : Kind::kAccountToken] + 1),
        token.value("token", ""));
  }
  for (std::size_t i = 0; i < cookies_.size(); ++i) {
    add(Kind::kGateCookie, fmt::format("gate cookie of run {}", i + 1), cookies_[i]);
  }
  // The launch tickets the program put on its windows' command lines.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         const std::string text =
             read_file(program_->folder() / "browser" / "windows").value_or("");
         for (std::size_t at = 0; at < text.size();) {
           const std::size_t end = text.find('\n', at);
           lines.push_back(text.substr(at, end - at));
           at = end == std::string::npos ? text.size() : end + 1;
         }
         return lines;
       }()) {
    if (const std::size_t at = line.find("/__orvik/enter?k="); at != std::string::npos) {
      const std::string ticket = line.substr(at + 17);
      add(Kind::kLaunchTicket, fmt::format("launch ticket {}", counts[Kind::kLaunchTicket] + 1),
          ticket.substr(0, ticket.find('&')));
    }
  }
  // The verifiers and codes of the external sign-ins, as the program finished them; each
  // verifier is checked against the challenge its start announced.
  std::set<std::string> challenges;
  std::set<std::string> signer_sessions;
  for (const json& request : log) {
    const std::string target = request.value("target", "");
    const json body =
        json::parse(testing::decode_base64(request.value("body_base64", "")), nullptr, false);
    if (target == "/api/oauth/desktop/start" && body.is_object()) {
      challenges.insert(body.value("challenge", ""));
    }
    if (target == "/api/oauth/desktop/finish" && body.is_object()) {
      const int n = counts[Kind::kVerifier] + 1;
      add(Kind::kVerifier, fmt::format("PKCE verifier of sign-in {}", n),
          body.value("verifier", ""));
      add(Kind::kAuthorizationCode, fmt::format("authorisation code of sign-in {}", n),
          body.value("code", ""));
      EXPECT_TRUE(challenges.contains(sha256_base64url(body.value("verifier", ""))))
          << "the verifier of sign-in " << n << " answers no challenge sent";
    }
    if (target.starts_with("/api/signer/wait")) {
      for (const json& header : request["headers"]) {
        if (header[0] == "X-Orvik-Signer-Session" && !header[1].get<std::string>().empty()) {
          signer_sessions.insert(header[1].get<std::string>());
        }
      }
    }
  }
  // The profile's sealed secrets, unsealed with the user's own protection on this machine.
  testing::FakeEnvironment environment{{"LOCALAPPDATA", (program_->folder() / "home").string()}};
  const auto protection = platform::UserDataProtection::system(
      environment, platform::Paths::system(), platform::MachineSource::system());
  const std::string sealed_session =
      signer::load_signer_session(program_->profile() / "signer.session", *protection);
  EXPECT_FALSE(sealed_session.empty()) << "the signer session id could not be unsealed";
  EXPECT_TRUE(signer_sessions.contains(sealed_session))
      << "the sealed signer session id is none the program waited with";
  signer_sessions.insert(sealed_session);
  for (const std::string& id : signer_sessions) {
    if (!id.empty()) {
      add(Kind::kSignerSession,
          fmt::format("signer session id {}", counts[Kind::kSignerSession] + 1), id);
    }
  }
  {
    auto key = scanner::load_outbox_key(program_->database(), *protection);
    ASSERT_TRUE(key.has_value()) << "the outbox key could not be unsealed: " << key.error().message;
    const auto text = [](std::span<const std::uint8_t, 16> half) {
      return std::string(reinterpret_cast<const char*>(half.data()), half.size());
    };
    add(Kind::kOutboxKey, "outbox key", text(key->signing_key()) + text(key->encryption_key()));
    add(Kind::kOutboxKey, "outbox signing key", text(key->signing_key()));
    add(Kind::kOutboxKey, "outbox encryption key", text(key->encryption_key()));
    add(Kind::kOutboxKey, "outbox key text", key->to_base64());
  }
  std::vector<KeyMaterial> keys;
  for (const auto& certificate : testing::test_certs().all()) {
    if (!certificate.has_private_key) continue;
    if (auto material = key_material(certificate)) {
      for (const auto& [what, bytes] : material->pieces) {
        add(Kind::kPrivateKey, fmt::format("private key of {}: {}", certificate.name, what), bytes);
      }
      keys.push_back(std::move(*material));
    }
  }
  for (int n = 0; n < kScans; ++n) {
    add(Kind::kScannedCode, fmt::format("scanned code {}", n), code_of(n));
  }

  EXPECT_GE(counts[Kind::kDeviceToken], 2) << "a login in each run";
  EXPECT_EQ(counts[Kind::kAccountToken], 2);
  EXPECT_EQ(counts[Kind::kGateCookie], 2);
  EXPECT_EQ(counts[Kind::kLaunchTicket], 2);
  EXPECT_EQ(counts[Kind::kVerifier], 2);
  EXPECT_GE(counts[Kind::kSignerSession], 1);
  const auto key_read = [&](std::string_view name) {
    return std::ranges::any_of(keys, [&](const KeyMaterial& k) { return k.certificate == name; });
  };
  EXPECT_TRUE(key_read(kCertificate)) << "the signing certificate's key was not read";
  EXPECT_TRUE(key_read("ec-valid"));
  if (platform::enable_gost_engine()) {
    EXPECT_TRUE(key_read("gost256-valid"));
    EXPECT_TRUE(key_read("gost512-valid"));
  }
  for (const Secret& secret : secrets) {
    EXPECT_GE(secret.value.size(), Searcher::kWindow) << secret.name << " is too short to search";
  }

  std::vector<Pattern> patterns;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const Secret& secret = secrets[i];
    if (secret.name.ends_with("PKCS#8 DER")) {
      // Whole: pieces of it would be public key bytes, which the certificate carries too.
      patterns.push_back({i, "raw bytes", secret.value});
    } else if (secret.kind == Kind::kPrivateKey ||
               (secret.kind == Kind::kOutboxKey && secret.name != "outbox key text")) {
      add_binary_forms(patterns, i, secret.value);
    } else {
      add_text_forms(patterns, i, secret.value);
    }
    if (secret.kind == Kind::kScannedCode) {
      patterns.push_back(
          {i, "up to the group separator", secret.value.substr(0, secret.value.find('\x1D'))});
    }
  }
  const Searcher searcher(std::move(patterns));

  // The search finds key material the way key files hold it: each key's own PEM text.
  for (const KeyMaterial& key : keys) {
    bool found = false;
    searcher.scan(key.pem, [&](std::size_t i, std::size_t) {
      found = found || secrets[searcher.pattern(i).secret].name.starts_with("private key of " +
                                                                            key.certificate + ":");
    });
    EXPECT_TRUE(found) << "the search misses the PEM text of the key of " << key.certificate;
  }

  // A secret's first sighting in each place, with its form and offset; how many secrets each
  // place holds.
  std::vector<std::string> leaks;
  std::set<std::pair<std::size_t, std::string>> reported;
  std::map<std::string, std::size_t> leaks_by_place;
  const auto report = [&](std::size_t i, const std::string& place, std::size_t offset) {
    const Pattern& pattern = searcher.pattern(i);
    if (!reported.emplace(pattern.secret, place).second) return;
    ++leaks_by_place[place];
    leaks.push_back(fmt::format("{} ({}) in {} at offset {}", secrets[pattern.secret].name,
                                pattern.form, place, offset));
  };

  // ---- Every file the program wrote, as it lay while the program ran and after it ended.
  std::set<std::pair<std::string, std::size_t>> searched;  // (file, content hash): once each
  std::size_t searched_bytes = 0;
  bool saw_write_ahead_log = false;
  for (const FileCopy& copy : copies_) {
    const std::string file = copy.place.substr(0, copy.place.rfind(" ("));
    saw_write_ahead_log = saw_write_ahead_log || file.ends_with("scanner.sqlite-wal");
    if (!searched.emplace(file, std::hash<std::string>{}(copy.bytes)).second) continue;
    searched_bytes += copy.bytes.size();
    searcher.scan(copy.bytes,
                  [&](std::size_t i, std::size_t offset) { report(i, copy.place, offset); });
  }
  EXPECT_TRUE(saw_write_ahead_log) << "the scan store's write-ahead log was never read";
  for (const char* trace : {"trace-1.log", "trace-2.log"}) {
    EXPECT_TRUE(std::ranges::any_of(
        copies_,
        [&](const FileCopy& copy) { return copy.place.starts_with(trace) && !copy.bytes.empty(); }))
        << trace << " is missing: the trace log was not written";
  }

  // ---- Every request the stand-in received: a secret only where it belongs.
  std::map<Kind, std::set<std::size_t>> seen_where_they_belong;
  for (std::size_t r = 0; r < log.size(); ++r) {
    const json& request = log[r];
    const std::string method = request.value("method", "");
    const std::string target = request.value("target", "");
    const std::string path = target.substr(0, target.find('?'));
    const auto belongs = [&](Kind kind, std::string_view section, std::string_view header) {
      const auto is = [&](std::string_view name) {
        return equals_ignoring_ascii_case(header, name);
      };
      switch (kind) {
        case Kind::kDeviceToken:
          return section == "header" && is("Authorization");
        case Kind::kAccountToken:
          return section == "header" && (is("Authorization") || is("X-Orvik-Account"));
        case Kind::kVerifier:
        case Kind::kAuthorizationCode:
          return section == "body" && method == "POST" && path == "/api/oauth/desktop/finish";
        case Kind::kSignerSession:
          return (section == "header" && is("X-Orvik-Signer-Session")) ||
                 (section == "target" && path == "/api/signer/wait") ||
                 (section == "body" &&
                  (path == "/api/signer/hello" || path == "/api/signer/result"));
        case Kind::kScannedCode:
          return section == "body" && method == "POST" &&
                 path == "/api/scanning/sessions/" + kSession + "/scan";
        default:
          return false;
      }
    };
    const auto search = [&](std::string_view text, std::string_view section,
                            std::string_view header) {
      searcher.scan(text, [&](std::size_t i, std::size_t offset) {
        const std::size_t s = searcher.pattern(i).secret;
        if (belongs(secrets[s].kind, section, header)) {
          seen_where_they_belong[secrets[s].kind].insert(s);
          return;
        }
        const std::string where =
            section == "header" ? fmt::format("header {}", header) : std::string(section);
        report(i,
               fmt::format("the stand-in's request {} ({} {}), its {}", r, method,
                           section == "target" ? std::string("<target>") : path, where),
               offset);
      });
    };
    search(target, "target", "");
    for (const json& header : request["headers"]) {
      search(header[1].get<std::string>(), "header", header[0].get<std::string>());
    }
    search(testing::decode_base64(request.value("body_base64", "")), "body", "");
  }

  // The search recognises the secrets where they do belong: every scanned code in its scan, every
  // token in a credential header, every verifier in its finish, the signer's session in its calls.
  EXPECT_EQ(seen_where_they_belong[Kind::kScannedCode].size(), static_cast<std::size_t>(kScans));
  EXPECT_EQ(seen_where_they_belong[Kind::kDeviceToken].size(),
            static_cast<std::size_t>(counts[Kind::kDeviceToken]));
  EXPECT_EQ(seen_where_they_belong[Kind::kAccountToken].size(),
            static_cast<std::size_t>(counts[Kind::kAccountToken]));
  EXPECT_EQ(seen_where_they_belong[Kind::kVerifier].size(),
            static_cast<std::size_t>(counts[Kind::kVerifier]));
  EXPECT_FALSE(seen_where_they_belong[Kind::kSignerSession].empty());

  constexpr std::size_t kShown = 25;
  std::string shown;
  for (const auto& [place, count] : leaks_by_place) {
    shown += fmt::format("\n  {} secrets in {}", count, place);
  }
  shown += leaks.size() > kShown ? "\nthe first 25:" : "\nthey are:";
  for (std::size_t i = 0; i < std::min(leaks.size(), kShown); ++i) shown += "\n  " + leaks[i];
  EXPECT_TRUE(leaks.empty()) << "secrets in the clear where they do not belong, by place:" << shown;

  std::cout << fmt::format(
      "secrets audit: {} secrets in {} forms; {} files ({} bytes) and {} requests searched\n",
      secrets.size(), searcher.size(), searched.size(), searched_bytes, log.size());
}

}  // namespace
}  // namespace orvik
