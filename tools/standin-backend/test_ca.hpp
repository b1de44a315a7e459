#pragma once

// The test certificate authority of the stand-in and the server certificate it issues.
// Thread contract: plain functions; call them from one thread at start-up (they write files).

#include <expected>
#include <filesystem>
#include <string>

namespace orvik::standin {

// A certificate chain and its private key, PEM.
struct TlsIdentity {
  std::string certificate_chain_pem;  // the server certificate, then the CA certificate
  std::string private_key_pem;
};

inline constexpr std::string_view kCaFileName = "ca.pem";
inline constexpr std::string_view kCaKeyFileName = "ca.key";

// Loads the CA from `state_dir` (ca.pem and ca.key), creating the folder and a new CA there when
// ca.pem is absent, and issues a fresh server certificate for 127.0.0.1, localhost and ::1.
[[nodiscard]] std::expected<TlsIdentity, std::string> make_server_identity(
    const std::filesystem::path& state_dir);

}  // namespace orvik::standin
