#pragma once

// The test certificates: one run of make-test-certs per test binary, into a temporary folder that
// is removed when the binary ends. The store holds RSA, EC and GOST certificates that are valid,
// expired, not yet valid, without a key and with a password-protected key; most are issued by the
// root CA (signing_ca(), also in the store's roots/ folder), some by intermediates, a few by
// authorities that cannot be trusted.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

struct TestCertificate {
  std::string name;        // "rsa-valid", "gost512-valid", "ec-protected-key", ...
  std::string file;        // file name in the store folder
  std::string thumbprint;  // upper-case hexadecimal SHA-1
  std::string algorithm;   // "rsa", "ec", "gost2012_256", "gost2012_512"
  bool has_private_key = false;
  std::string validity;  // "valid", "expired", "not_yet_valid"
  // Who issued it: "root" (the trusted root), "bag_intermediate" (an intermediate in its PKCS#12
  // bag), "folder_intermediate" (an intermediate in the store's ca/ folder); or, for certificates
  // that cannot be trusted, "expired_intermediate", "untrusted_root", "unknown_issuer".
  std::string chain;

  [[nodiscard]] bool trusted() const {
    return chain == "root" || chain == "bag_intermediate" || chain == "folder_intermediate";
  }
};

class TestCerts {
 public:
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path store() const { return dir_ / "store"; }
  // The root CA alone (the intermediates are not in it).
  [[nodiscard]] std::filesystem::path signing_ca() const { return dir_ / "signing-ca.pem"; }
  [[nodiscard]] const std::vector<TestCertificate>& all() const { return certificates_; }
  // The certificate named `name`; fails the test when there is none.
  [[nodiscard]] const TestCertificate& get(std::string_view name) const;

 private:
  friend const TestCerts& test_certs();
  std::filesystem::path dir_;
  std::vector<TestCertificate> certificates_;
};

// Made at the first call.
[[nodiscard]] const TestCerts& test_certs();

inline const std::filesystem::path kMakeTestCertsPath = ORVIK_MAKE_TEST_CERTS;

// `openssl` with the gost engine loaded, so that GOST keys and signatures are understood.
[[nodiscard]] std::vector<std::string> openssl_with_gost(std::vector<std::string> arguments);

}  // namespace orvik::testing
