// The Windows build's toolchain and libraries at work in a Windows program: each test drives one
// library through a real call whose answer is known, so a library that is missing a part, was built
// for the wrong target or lost its data fails here rather than deep inside the program.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <png.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace {

// Two lower-case hexadecimal digits per byte, so 8 bytes become 16 characters.
std::string hex(const unsigned char* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", data[i]);
  return text;
}

// A folder of its own under the system's temporary directory, removed at the end.
class ScratchFolder {
 public:
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a constructor; the folder is
  // still created from whatever bytes the array holds.
  ScratchFolder() {
    std::array<unsigned char, 8> random{};
    EXPECT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
    path_ = std::filesystem::temp_directory_path() /
            ("orvik-toolchain-" + hex(random.data(), random.size()));
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(WindowsToolchain, OpenSslDigestsMatchTheirKnownValues) {
  struct Case {
    const char* digest;
    std::string_view input;
    std::string_view expected;
  };
  // The empty input checks the zero-length path of the digest.
  const Case cases[] = {
      {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}(\"{}\")", c.digest, c.input));
    // Fetched by name from the default library context; a null result means the build lacks that
    // algorithm.
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, c.digest, nullptr),
                                                       &EVP_MD_free);
    ASSERT_NE(md, nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    // `size` receives the digest length, 32 for SHA256 and 20 for SHA1, which bounds the hex
    // compared.
    ASSERT_EQ(EVP_Digest(c.input.data(), c.input.size(), out.data(), &size, md.get(), nullptr), 1);
    EXPECT_EQ(hex(out.data(), size), c.expected);
  }
}

TEST(WindowsToolchain, OpenSslAesGcmRoundTrip) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 12> iv{};
  ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
  ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
  const std::string plain = "a sealed secret";
  // GCM turns no block padding into output, so the ciphertext is exactly as long as the plaintext.
  std::vector<unsigned char> sealed(plain.size());
  std::array<unsigned char, 16> tag{};
  {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
    int length = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), sealed.data(), &length,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    // Writes no further bytes for GCM but must run before the tag can be read.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), sealed.data() + length, &length), 1);
    // The 16-byte tag is read only after the final step.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  }
  EXPECT_NE(std::string(sealed.begin(), sealed.end()), plain);
  // Decrypts the same ciphertext twice: once with the real tag, once with a tag that has one bit
  // flipped.
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered tag" : "intact tag");
    auto used_tag = tag;
    if (tamper) used_tag[0] ^= 1;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
    std::vector<unsigned char> opened(sealed.size());
    int length = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), opened.data(), &length, sealed.data(),
                                static_cast<int>(sealed.size())),
              1);
    // The expected tag has to be set before DecryptFinal_ex, which is where it is checked.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, used_tag.data()), 1);
    // Returns 0 on a tag mismatch; the tampered case checks only that, not the decrypted bytes.
    const int verified = EVP_DecryptFinal_ex(ctx.get(), opened.data() + length, &length);
    if (tamper) {
      EXPECT_EQ(verified, 0);
    } else {
      EXPECT_EQ(verified, 1);
      EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
    }
  }
}

TEST(WindowsToolchain, SqliteKeepsRowsInAFileAcrossConnections) {
  ScratchFolder folder;
  // A name outside ASCII: SQLite takes UTF-8 and must reach the file through Windows' wide calls.
  const std::filesystem::path file = folder.path() / u8"скан.sqlite";
  // The u8 path spelled as a narrow string of UTF-8 bytes, the form sqlite3_open_v2 takes.
  const std::string name(reinterpret_cast<const char*>(file.u8string().c_str()));
  EXPECT_TRUE(sqlite3_threadsafe());
  // Each round opens its own connection, so the second reads only what the first left in the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "writing" : "reading back");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    // sqlite3_close_v2 runs at the end of each round, closing the writing connection before the
    // reading one opens.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
    if (round == 0) {
      // WAL journaling and full syncs are set here in the same batch that creates the table and
      // inserts both rows.
      ASSERT_EQ(sqlite3_exec(db.get(),
                             "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                             "CREATE TABLE scans(code TEXT NOT NULL);"
                             "INSERT INTO scans VALUES ('0104601234567893'), ('второй');",
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db.get());
      // Skips the read; the connection closes as `db` goes out of scope.
      continue;
    }
    // group_concat joins the codes with '|' into one row, so one step reads both back.
    sqlite3_stmt* raw_statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT group_concat(code, '|') FROM scans", -1,
                                 &raw_statement, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                         &sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0))),
              "0104601234567893|второй");
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(WindowsToolchain, CurlUsesSchannelAlone) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  // Exactly "Schannel" and nothing more, so curl was built with the Windows TLS backend as its
  // only one.
  EXPECT_EQ(std::string_view(info->ssl_version), "Schannel");
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_NE(easy, nullptr);
  // Only the option is set; no transfer runs, so the unreachable port 1 is never contacted.
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, "https://127.0.0.1:1/"), CURLE_OK);
  // Pairs the global init above; the easy handle is cleaned up later by its deleter.
  curl_global_cleanup();
}

// Builds a UnicodeString from UTF-8, passing the byte length explicitly.
icu::UnicodeString unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int>(utf8.size())));
}

TEST(WindowsToolchain, IcuMapsCaseAndMatchesUnicodeClasses) {
  struct Case {
    std::string_view input;
    std::string_view upper;
  };
  const Case cases[] = {
      {"ооо «ромашка»", "ООО «РОМАШКА»"},
      {"straße", "STRASSE"},
      {"ёлка", "ЁЛКА"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    std::string upper;
    // The root locale applies the default case rules; "straße" also checks a mapping that
    // lengthens the text, since ß becomes SS.
    unicode(c.input).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    EXPECT_EQ(upper, c.upper);
  }
  // The regex engine and its character properties, which need ICU's data.
  UErrorCode status = U_ZERO_ERROR;
  // matches() must cover the whole text: one upper-case letter, then only lower-case letters; the
  // digit in "Ivanov1" breaks it.
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("^\\p{Lu}\\p{Ll}+$"), 0, status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  const struct {
    std::string_view text;
    bool matches;
  } words[] = {{"Иванов", true}, {"иванов", false}, {"Ivanov1", false}};
  for (const auto& word : words) {
    SCOPED_TRACE(std::string(word.text));
    matcher.reset(unicode(word.text));
    // The same status is passed along, and each match is checked not to have set an error.
    EXPECT_EQ(static_cast<bool>(matcher.matches(status)), word.matches);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  // Word boundaries by Unicode's rules, which load the break iterator's data: the part of ICU's
  // data the Windows build keeps beside its character properties.
  icu::RegexMatcher whole_word(icu::UnicodeString::fromUTF8("\\bслово\\b"), UREGEX_UWORD,
                               status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // With UREGEX_UWORD, boundaries follow Unicode's rules: the guillemets and the full stop end a
  // word, while "словосочетание" runs on with no boundary after "слово".
  const struct {
    std::string_view text;
    bool found;
  } texts[] = {{"одно слово.", true}, {"словосочетание", false}, {"«слово»", true}};
  for (const auto& text : texts) {
    SCOPED_TRACE(std::string(text.text));
    whole_word.reset(unicode(text.text));
    // find() searches anywhere in the text, unlike matches() above.
    EXPECT_EQ(static_cast<bool>(whole_word.find(status)), text.found);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
}

TEST(WindowsToolchain, LibpngRoundTripsAnImageThroughZlib) {
  constexpr int kWidth = 7;
  constexpr int kHeight = 3;
  std::vector<std::uint8_t> pixels(kWidth * kHeight);
  // Pixel i holds i * 11, from 0 up to 20 * 11 = 220 for the 21st, so no value wraps past 255.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the needed size in `size`; a row stride of 0 means
  // rows are width pixels long.
  ASSERT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0)
      << image.message;
  std::vector<std::uint8_t> encoded(size);
  // The real write; `size` is set again to the bytes actually written.
  ASSERT_NE(png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr),
            0)
      << image.message;
  ASSERT_GT(size, 8u);
  // The first 8 bytes must be the PNG signature.
  EXPECT_EQ(png_sig_cmp(encoded.data(), 0, 8), 0);

  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&read, encoded.data(), size), 0) << read.message;
  EXPECT_EQ(read.width, static_cast<png_uint_32>(kWidth));
  EXPECT_EQ(read.height, static_cast<png_uint_32>(kHeight));
  // The format is chosen after the header is read and before decoding; PNG_IMAGE_SIZE uses it to
  // size the buffer.
  read.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(read));
  ASSERT_NE(png_image_finish_read(&read, nullptr, decoded.data(), 0, nullptr), 0) << read.message;
  EXPECT_EQ(decoded, pixels);
}

TEST(WindowsToolchain, HeaderOnlyLibrariesFromTheBuildMachine) {
  // Needs only the URL parser, with no network access.
  const auto url = boost::urls::parse_uri("https://backend.example:8443/api/status?cabinet_id=7");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host(), "backend.example");
  EXPECT_EQ(url->port_number(), 8443);
  // An unclosed IP literal must be a parse error.
  EXPECT_FALSE(boost::urls::parse_uri("https://[bad").has_value());

  const auto json = nlohmann::json::parse(R"({"codes": ["a", "б"], "count": 2})");
  EXPECT_EQ(json.at("count").get<int>(), 2);
  EXPECT_EQ(json.at("codes").at(1).get<std::string>(), "б");
  // "{:>5}" right-aligns "ok" in five columns, three spaces first; "{:#x}" writes 255 as 0xff.
  EXPECT_EQ(fmt::format("{:>5}|{:#x}", "ok", 255), "   ok|0xff");
}

// Winsock under Asio: a loopback listener and a client in two threads, the bytes echoed back.
TEST(WindowsToolchain, AsioEchoesOverALoopbackSocket) {
  namespace net = boost::asio;
  using net::ip::tcp;
  net::io_context server_context;
  // Port 0 lets the system pick a free port; the acceptor is listening before the client thread
  // starts, so the connect cannot come too early.
  tcp::acceptor acceptor(server_context, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  ASSERT_NE(port, 0);

  // Set only when the accept, read and write all succeeded; it is atomic because the server thread
  // writes it and the test thread reads it.
  std::atomic<bool> served = false;
  std::jthread server([&] {
    boost::system::error_code error;
    tcp::socket peer = acceptor.accept(error);
    if (error) return;
    std::array<char, 5> buffer{};
    // Reads exactly five bytes, the length of "hello", and writes them back.
    net::read(peer, net::buffer(buffer), error);
    if (error) return;
    net::write(peer, net::buffer(buffer), error);
    served = !error;
  });

  net::io_context client_context;
  tcp::socket client(client_context);
  boost::system::error_code error;
  client.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), error);
  ASSERT_FALSE(error) << error.message();
  net::write(client, net::buffer(std::string_view("hello")), error);
  ASSERT_FALSE(error) << error.message();
  std::array<char, 5> answer{};
  net::read(client, net::buffer(answer), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(std::string_view(answer.data(), answer.size()), "hello");
  // Joined before `served` is read, so the server's last write is complete.
  server.join();
  EXPECT_TRUE(served);
}

}  // namespace
