#pragma once

// The Linux user data protection over a given key file, machine id and user id, for tests;
// UserDataProtection::system() is the same protection over <local app data>/orvik/protect.key, the
// machine id and the effective user id.
//
// The master key is 32 random bytes in the key file: its folder is made for the user alone (0700),
// the file is 0600 and appears whole, once (written beside it, then linked to its name; when
// another process links first, its key is used). It is made on the first protect; unprotect never
// makes it. A key file that is not a regular file of exactly 32 bytes owned by the effective user
// and closed to the group and to others is refused, never replaced.
//
// A blob is the header "OUDP", version 1, a 16-byte salt, a 12-byte nonce, the description's
// length (16 bits, big-endian) and the description; then the AES-256-GCM ciphertext of the data and
// its 16-byte tag, with the whole header as additional authenticated data. The cipher key is
// HKDF-SHA256 of the master key with the blob's salt, and with the machine id and the user id in
// its info, so a blob opens only for the same key file, machine and user. The salt is 8 random
// bytes, then 4 bytes that mark the master key (of an HMAC under it) and 4 that mark the machine id
// (of a hash of it): a blob that does not open says whether it was sealed under another key or on
// another machine, or was changed. (Blobs whose salt is random throughout open as well.)

#include <filesystem>
#include <memory>
#include <string>

#include "platform/user_data_protection.hpp"

namespace orvik::platform {

[[nodiscard]] std::unique_ptr<UserDataProtection> make_user_data_protection(
    std::filesystem::path key_file, std::string machine_id, std::string user_id);

}  // namespace orvik::platform
