/*
 * Runs make-test-certs once per process into a temporary folder and reads its manifest.json into a
 * list of TestCertificate entries that get() searches by name. Each failure along the way is a
 * test failure and leaves the list empty, so every later get() fails as well.
 */
#include "support/test_certs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "common/files.hpp"
#include "support/programs.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::testing {

// Searches linearly and takes the first certificate whose name equals `name`.
const TestCertificate& TestCerts::get(std::string_view name) const {
  for (const TestCertificate& certificate : certificates_) {
    if (certificate.name == name) return certificate;
  }
  ADD_FAILURE() << "no test certificate " << name;
  // A static empty certificate, so a failed lookup still returns a reference that stays valid
  // after the call.
  static const TestCertificate none;
  return none;
}

const TestCerts& test_certs() {
  // Built before `certs` and lives until the process ends, so the folder and its files outlast
  // every test that uses them.
  static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  static const TestCerts certs = [] {
    TestCerts made;
    made.dir_ = dir->path();
    const auto result = run_program(kMakeTestCertsPath, {made.dir_.string()});
    if (result.exit_code != 0) {
      ADD_FAILURE() << "make-test-certs failed: " << result.standard_error;
      return made;
    }
    const auto text = read_file(made.dir_ / "manifest.json");
    if (!text) {
      ADD_FAILURE() << "no manifest: " << text.error();
      return made;
    }
    // Parsing without exceptions returns a discarded value for malformed text, which is not an
    // array and so counts as a bad manifest.
    const auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (!manifest.is_array()) {
      ADD_FAILURE() << "bad manifest";
      return made;
    }
    for (const auto& item : manifest) {
      // A member missing from an item falls back to an empty string, or to false for
      // has_private_key.
      made.certificates_.push_back({.name = item.value("name", ""),
                                    .file = item.value("file", ""),
                                    .thumbprint = item.value("thumbprint", ""),
                                    .algorithm = item.value("algorithm", ""),
                                    .has_private_key = item.value("has_private_key", false),
                                    .validity = item.value("validity", ""),
                                    .chain = item.value("chain", "")});
    }
    return made;
  }();
  return certs;
}

std::vector<std::string> openssl_with_gost(std::vector<std::string> arguments) {
  // Puts the engine option after the first argument, the openssl subcommand: {"x509", "-in",
  // "a.pem"} becomes {"x509", "-engine", "gost", "-in", "a.pem"}; an empty list becomes just
  // {"-engine", "gost"}.
  arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), {"-engine", "gost"});
  return arguments;
}

}  // namespace orvik::testing
