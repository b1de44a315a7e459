/*
 * Seals and opens user data as self-describing blobs under AES-256-GCM, each with its own cipher
 * key derived by HKDF from a 32-byte master key kept in a private file. protect reads the master
 * key, creating it first when it is missing. It then builds the header (magic, version, salt
 * carrying key and machine marks, nonce, description length and text), derives the cipher key from
 * the salt, machine id and user id, and encrypts with the whole header as additional authenticated
 * data. unprotect checks the header step by step before it touches the key file, and it never
 * creates a key. When the tag does not hold, the marks in the salt are compared with the current
 * key and machine to pick the message.
 */
#include "platform/posix/user_data_protection_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/random.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/posix/unique_fd.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every blob starts with these bytes. unprotect compares only the prefix it has, so a short blob
// that matches so far is reported as cut short rather than as foreign.
constexpr std::array<std::uint8_t, 4> kMagic = {'O', 'U', 'D', 'P'};
// Only this version opens; any other value at kVersionAt, 0 included, is refused with its number
// in the message.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMasterKeySize = 32;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Each offset follows the one before it: version at 4, salt at 5..20, nonce at 21..32, description
// length at 33..34. The fixed header is therefore 35 bytes, and the description starts at byte 35.
constexpr std::size_t kVersionAt = kMagic.size();
constexpr std::size_t kSaltAt = kVersionAt + 1;
constexpr std::size_t kNonceAt = kSaltAt + kSaltSize;
constexpr std::size_t kDescriptionLengthAt = kNonceAt + kNonceSize;
constexpr std::size_t kFixedHeaderSize = kDescriptionLengthAt + 2;
// The length is stored in two bytes, so 65535 is the longest description protect accepts.
constexpr std::size_t kMaxDescriptionSize = 0xFFFF;
// The cipher works on at most this much per call (its lengths are ints).
constexpr std::size_t kCipherChunk = std::size_t{1} << 20;
// This label leads the HKDF info, so changing it changes every derived key and no existing blob
// would open.
constexpr std::string_view kKeyLabel = "orvik user data protection 1";

// The salt's last bytes mark the key and the machine a blob was sealed with (a few bytes of a hash
// of each, which tell nothing of the key), so that a blob that does not open can say why.
constexpr std::size_t kMarkSize = 4;
// With a 16-byte salt and 4-byte marks, the key mark takes bytes 13..16 and the machine mark bytes
// 17..20, which leaves bytes 5..12 as the salt's random part.
constexpr std::size_t kKeyMarkAt = kSaltAt + kSaltSize - 2 * kMarkSize;
constexpr std::size_t kMachineMarkAt = kSaltAt + kSaltSize - kMarkSize;
// Distinct labels keep the two marks apart even for equal inputs.
constexpr std::string_view kKeyMarkLabel = "orvik protection key mark";
constexpr std::string_view kMachineMarkLabel = "orvik protection machine mark";

// The tests compare these texts exactly, so any change must be made in both places.
constexpr std::string_view kChanged =
    "the protected data was changed, or it was sealed for another user of this key";
constexpr std::string_view kSealedElsewhere =
    "the protected data was sealed on another machine: its machine id differs from this one's";
constexpr std::string_view kSealedUnderAnotherKey =
    "the protected data was sealed under another protection key: the key file was made anew "
    "or comes from another profile";
constexpr std::string_view kSealedUnderAnotherKeyElsewhere =
    "the protected data was sealed under another protection key and machine id (or by a version "
    "that did not mark them)";
constexpr std::string_view kCutShort = "the protected data is cut short";

// Turns an errno value into its generic system message.
std::string system_error_text(int error) { return std::generic_category().message(error); }

std::string cipher_failure() { return "the protection cipher failed"; }

// Key bytes, wiped when they go.
class SecretKey {
 public:
  SecretKey() = default;
  // OPENSSL_cleanse wipes the bytes in a way the compiler may not drop as a dead store. Copies are
  // deleted, so the key bytes live in one object only.
  ~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  // read_master_key refuses any key file that is not exactly this many bytes.
  [[nodiscard]] static constexpr std::size_t size() { return kMasterKeySize; }

 private:
  std::array<std::uint8_t, kMasterKeySize> bytes_{};
};

// Adapts an OpenSSL free function to unique_ptr, so contexts are freed on every early return.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Removes a file when the scope ends.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
  // The unlink result is ignored. After a successful link the key stays reachable under its real
  // name, and on a failed write only the partial file goes.
  ~RemovedAtEnd() { ::unlink(path_.c_str()); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  fs::path path_;
};

// missing is true only for ENOENT. protect creates a key only in that case, so a refused file is
// never replaced.
struct KeyFailure {
  bool missing = false;
  std::string message;
};

using Mark = std::array<std::uint8_t, kMarkSize>;

// The first bytes of SHA-256 over a label, a zero byte and `value`; a keyed hash (HMAC) under
// `key` when one is given.
Mark mark_of(std::string_view label, std::string_view value, const SecretKey* key) {
  // The zero byte keeps label and value apart, so "ab"+"c" and "a"+"bc" hash differently.
  std::string input(label);
  input.push_back('\0');
  input += value;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  // With a key this is HMAC-SHA-256 keyed by the 32 master bytes; without one it is plain SHA-256.
  if (key != nullptr) {
    (void)HMAC(EVP_sha256(), key->data(), static_cast<int>(SecretKey::size()), bytes, input.size(),
               digest.data(), &length);
  } else {
    (void)EVP_Digest(bytes, input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  }
  Mark mark{};
  std::copy_n(digest.begin(), kMarkSize, mark.begin());
  // The whole digest is wiped, and only the first kMarkSize bytes are returned.
  OPENSSL_cleanse(digest.data(), digest.size());
  return mark;
}

// The value is empty, so this mark depends only on the master key.
Mark key_mark(const SecretKey& master) { return mark_of(kKeyMarkLabel, {}, &master); }
// This mark is unkeyed, so it depends only on the machine id and matches on any key file.
Mark machine_mark(std::string_view machine_id) {
  return mark_of(kMachineMarkLabel, machine_id, nullptr);
}

// Why a whole blob with a good header does not open under `master` on `machine_id`.
std::string_view why_not_opened(std::span<const std::uint8_t> blob, const SecretKey& master,
                                std::string_view machine_id) {
  // Both subspans need at least kFixedHeaderSize bytes; unprotect calls this only after its length
  // checks have passed.
  const bool same_key = std::ranges::equal(blob.subspan(kKeyMarkAt, kMarkSize), key_mark(master));
  const bool same_machine =
      std::ranges::equal(blob.subspan(kMachineMarkAt, kMarkSize), machine_mark(machine_id));
  // The key and machine both match, so either the user id differs or bytes were changed. A blob
  // with one extra byte appended ends here.
  if (same_key && same_machine) return kChanged;
  if (same_key) return kSealedElsewhere;
  if (same_machine) return kSealedUnderAnotherKey;
  // This also covers blobs whose salt is random throughout, since their marks match only by
  // chance.
  return kSealedUnderAnotherKeyElsewhere;
}

// missing stays false, so protect reports the refusal instead of making a new key.
std::unexpected<KeyFailure> unsafe_key(const fs::path& file, std::string_view why) {
  return std::unexpected(KeyFailure{
      false, "the protection key " + file.string() + " is refused: " + std::string(why)});
}

std::expected<void, KeyFailure> read_master_key(const fs::path& file, SecretKey& key) {
  // O_NONBLOCK: a FIFO put in the key's place is refused below instead of blocking the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // Only a key file that is absent counts as missing; every other open failure is an error.
    if (error == ENOENT) {
      return std::unexpected(
          KeyFailure{true, "the protection key " + file.string() + " is missing"});
    }
    // O_NOFOLLOW makes the open fail with ELOOP when the final path component is a symlink, even
    // one that points to a good key.
    if (error == ELOOP) return unsafe_key(file, "it is a symbolic link");
    return std::unexpected(KeyFailure{false, "the protection key " + file.string() +
                                                 " cannot be read: " + system_error_text(error)});
  }
  struct stat status {};
  // fstat on the open descriptor checks the file that will actually be read, not whatever the name
  // may point to later.
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(KeyFailure{false, "the protection key " + file.string() +
                                                 " cannot be read: " + system_error_text(errno)});
  }
  // Folders, FIFOs (opened without blocking) and devices are refused here.
  if (!S_ISREG(status.st_mode)) return unsafe_key(file, "it is not a regular file");
  if (status.st_uid != ::geteuid()) return unsafe_key(file, "it belongs to another user");
  // Any group or other bit refuses the file, for example 0640 or 0602. The message prints the
  // permission bits as four octal digits, so 0644 shows as "0644".
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return unsafe_key(file, fmt::format("its permissions {:04o} let the group or others in",
                                        status.st_mode & 07777));
  }
  // The size must be exactly 32; both 31 and 33 bytes are refused.
  if (status.st_size != static_cast<off_t>(SecretKey::size())) {
    return unsafe_key(file, "it is not " + std::to_string(SecretKey::size()) + " bytes long");
  }
  std::size_t done = 0;
  // Short reads are resumed and EINTR is retried. End of file before 32 bytes means the file
  // shrank after fstat.
  while (done < SecretKey::size()) {
    const ssize_t got = ::read(fd.get(), key.data() + done, SecretKey::size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return unsafe_key(file, "it changed while it was read");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // Resumes after partial writes and retries on EINTR. On false, errno still holds the failure for
  // the caller.
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Makes the key file whole or not at all: the key is written to a private file beside it, which is
// then linked to the key's name. link() never replaces a file, so when another process made the
// key first, its key stays and is the one read afterwards.
std::expected<void, std::string> create_master_key(const fs::path& file) {
  const fs::path folder = file.parent_path();
  // The folder is made private before any key bytes exist.
  if (auto made = create_private_directories(folder); !made) {
    return std::unexpected("the folder of the protection key cannot be made: " + made.error());
  }
  SecretKey key;
  // RAND_bytes returns 1 only on success; anything else means no key is made.
  if (RAND_bytes(key.data(), static_cast<int>(SecretKey::size())) != 1) {
    return std::unexpected("no random bytes for a protection key");
  }
  fs::path temporary = file;
  // The random name keeps concurrent creators from colliding. O_EXCL with mode 0600 makes a new
  // file that is private from the start.
  temporary += "." + random_uuid_hex() + ".tmp";
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected("the protection key cannot be written: " + system_error_text(errno));
  }
  // This is declared only after the open succeeded, so it removes only the file made here, on
  // every return path, including after a successful link.
  const RemovedAtEnd temporary_removed(temporary);
  const auto write_failure = [](int error) {
    return std::unexpected("the protection key cannot be written: " + system_error_text(error));
  };
  if (!write_all(fd.get(), key.data(), SecretKey::size())) return write_failure(errno);
  // fsync before link, so the key's name never points at bytes that are not yet on disk.
  if (::fsync(fd.get()) != 0) return write_failure(errno);
  // release() hands the descriptor to close, so its error can be reported and UniqueFd does not
  // close it a second time.
  if (::close(fd.release()) != 0) return write_failure(errno);
  if (::link(temporary.c_str(), file.c_str()) != 0) {
    // EEXIST means another process linked first. Success is returned, and the caller's next read
    // picks up that process's key.
    if (errno != EEXIST) return write_failure(errno);
    return {};
  }
  // The new name is kept across a crash; losing it would lose every blob made with the key.
  if (UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory) {
    // Both a failed directory open and a failed fsync are ignored here.
    static_cast<void>(::fsync(directory.get()));
  }
  return {};
}

std::expected<void, std::string> derive_cipher_key(const SecretKey& master,
                                                   std::span<const std::uint8_t> salt,
                                                   std::string_view machine_id,
                                                   std::string_view user_id, SecretKey& key) {
  // The info is label, zero byte, machine id, zero byte, user id. For example, machine "m" and
  // user "1000" give "orvik user data protection 1\0m\01000". A change in either id yields another
  // key.
  std::string info(kKeyLabel);
  info.push_back('\0');
  info += machine_id;
  info.push_back('\0');
  info += user_id;
  const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected("the protection key derivation is not available");
  const KdfContext context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return std::unexpected("the protection key derivation is not available");
  // The array is non-const because OSSL_PARAM_construct_utf8_string takes char*; a size of 0 lets
  // OpenSSL take the string's length.
  char digest[] = "SHA256";
  // The salt is all 16 bytes, marks included, so changing a mark also changes the derived key.
  const std::array<OSSL_PARAM, 5> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), SecretKey::size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(context.get(), key.data(), SecretKey::size(), params.data()) != 1) {
    return std::unexpected("the protection key derivation failed");
  }
  return {};
}

// Runs the cipher over `in` into `out` (as long as `in`), a chunk at a time.
bool cipher_update(EVP_CIPHER_CTX* context, bool encrypt, std::span<const std::uint8_t> in,
                   std::uint8_t* out) {
  while (!in.empty()) {
    // GCM is a stream mode, so each call must emit exactly its input length. For example, 3 MiB of
    // data is processed as three 1 MiB calls.
    const std::size_t chunk = std::min(in.size(), kCipherChunk);
    int written = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(context, out, &written, in.data(), static_cast<int>(chunk))
                : EVP_DecryptUpdate(context, out, &written, in.data(), static_cast<int>(chunk));
    if (ok != 1 || written != static_cast<int>(chunk)) return false;
    in = in.subspan(chunk);
    out += chunk;
  }
  return true;
}

class PosixUserDataProtection final : public UserDataProtection {
 public:
  // A nullopt key file or machine id still builds the object, but check_usable then fails every
  // call.
  PosixUserDataProtection(std::optional<fs::path> key_file, std::optional<std::string> machine_id,
                          std::string user_id)
      : key_file_(std::move(key_file)),
        machine_id_(std::move(machine_id)),
        user_id_(std::move(user_id)) {}

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> data,
                                            std::string_view description) const override {
    // Usability is checked before any file is touched.
    if (auto usable = check_usable(); !usable) return std::unexpected(usable.error());
    if (description.size() > kMaxDescriptionSize) {
      return std::unexpected("the description of protected data is too long");
    }
    SecretKey master;
    // The key is read first and created only when missing. It is then read again, so the key used
    // is whichever one won the link race.
    auto loaded = read_master_key(*key_file_, master);
    if (!loaded && loaded.error().missing) {
      if (auto created = create_master_key(*key_file_); !created) {
        return std::unexpected(created.error());
      }
      loaded = read_master_key(*key_file_, master);
    }
    // This reports a refused key, a failed read, or a failure of the second read.
    if (!loaded) return std::unexpected(loaded.error().message);

    const std::size_t header_size = kFixedHeaderSize + description.size();
    // For example, a 14-byte secret with the 20-byte description "orvik signer session" gives 35 +
    // 20 + 14 + 16 = 85 bytes.
    Bytes blob(header_size + data.size() + kTagSize);
    std::ranges::copy(kMagic, blob.begin());
    blob[kVersionAt] = kVersion;
    // Only salt bytes 5..12 are random, because the marks fill 13..20. The nonce is drawn
    // separately.
    if (RAND_bytes(blob.data() + kSaltAt, static_cast<int>(kKeyMarkAt - kSaltAt)) != 1 ||
        RAND_bytes(blob.data() + kNonceAt, static_cast<int>(kNonceSize)) != 1) {
      return std::unexpected("no random bytes for protected data");
    }
    std::ranges::copy(key_mark(master), blob.begin() + kKeyMarkAt);
    std::ranges::copy(machine_mark(*machine_id_), blob.begin() + kMachineMarkAt);
    // Big-endian: 20 is stored as 0x00 0x14, and 300 as 0x01 0x2C.
    blob[kDescriptionLengthAt] = static_cast<std::uint8_t>(description.size() >> 8);
    blob[kDescriptionLengthAt + 1] = static_cast<std::uint8_t>(description.size() & 0xFF);
    std::ranges::copy(description, blob.begin() + kFixedHeaderSize);

    SecretKey key;
    // The header span includes the description, so both it and the salt are authenticated.
    const std::span<const std::uint8_t> header(blob.data(), header_size);
    if (auto derived = derive_cipher_key(master, header.subspan(kSaltAt, kSaltSize), *machine_id_,
                                         user_id_, key);
        !derived) {
      return std::unexpected(derived.error());
    }
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    // The order matters. The first init picks the cipher, the IV length is set before the second
    // init supplies key and nonce, the header goes in as AAD (null out), then the data, then the
    // final step, and the tag is read last into the bytes after the ciphertext.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), blob.data() + kNonceAt) !=
            1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &written, header.data(),
                          static_cast<int>(header.size())) != 1 ||
        !cipher_update(context.get(), true, data, blob.data() + header_size) ||
        EVP_EncryptFinal_ex(context.get(), blob.data() + header_size + data.size(), &written) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            blob.data() + header_size + data.size()) != 1) {
      return std::unexpected(cipher_failure());
    }
    return blob;
  }

  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) const override {
    if (auto usable = check_usable(); !usable) return std::unexpected(usable.error());
    // An empty blob or "OU" matches as far as it goes and reaches the cut-short checks below.
    const std::size_t magic_seen = std::min(blob.size(), kMagic.size());
    if (!std::ranges::equal(blob.first(magic_seen), std::span(kMagic).first(magic_seen))) {
      return std::unexpected("the data is not protected user data");
    }
    // "OUDP" alone ends here, before any key file access.
    if (blob.size() <= kVersionAt) return std::unexpected(std::string(kCutShort));
    if (blob[kVersionAt] != kVersion) {
      return std::unexpected("the protected data has an unknown version " +
                             std::to_string(blob[kVersionAt]));
    }
    // The version is checked before the full header length, so a short blob with a foreign version
    // still reports that version.
    if (blob.size() < kFixedHeaderSize) return std::unexpected(std::string(kCutShort));
    const std::size_t description_size =
        (std::size_t{blob[kDescriptionLengthAt]} << 8) | blob[kDescriptionLengthAt + 1];
    const std::size_t header_size = kFixedHeaderSize + description_size;
    // The description length comes from the blob itself, so a blob shorter than its claimed header
    // plus tag is refused. The ciphertext may be empty.
    if (blob.size() < header_size + kTagSize) return std::unexpected(std::string(kCutShort));

    SecretKey master;
    // A missing key fails with "is missing"; unprotect makes nothing.
    if (auto loaded = read_master_key(*key_file_, master); !loaded) {
      return std::unexpected(loaded.error().message);
    }
    SecretKey key;
    // The salt is used as stored, so a changed salt byte yields another key and the tag then
    // fails.
    if (auto derived = derive_cipher_key(master, blob.subspan(kSaltAt, kSaltSize), *machine_id_,
                                         user_id_, key);
        !derived) {
      return std::unexpected(derived.error());
    }
    const std::span<const std::uint8_t> header = blob.first(header_size);
    const std::span<const std::uint8_t> ciphertext =
        blob.subspan(header_size, blob.size() - header_size - kTagSize);
    std::array<std::uint8_t, kTagSize> tag{};
    // The tag is copied because EVP_CTRL_GCM_SET_TAG takes a non-const pointer.
    std::ranges::copy(blob.last(kTagSize), tag.begin());

    Bytes data(ciphertext.size());
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), blob.data() + kNonceAt) !=
            1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &written, header.data(),
                          static_cast<int>(header.size())) != 1 ||
        !cipher_update(context.get(), false, ciphertext, data.data()) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
      // Partial plaintext is wiped before the error is returned.
      OPENSSL_cleanse(data.data(), data.size());
      return std::unexpected(cipher_failure());
    }
    // The tag is checked last; until it holds, what was deciphered is nobody's data.
    if (EVP_DecryptFinal_ex(context.get(), data.data() + data.size(), &written) != 1) {
      OPENSSL_cleanse(data.data(), data.size());
      // The marks in the salt choose which reason is given.
      return std::unexpected(std::string(why_not_opened(blob, master, *machine_id_)));
    }
    return data;
  }

 private:
  std::expected<void, std::string> check_usable() const {
    if (!key_file_) {
      return std::unexpected(
          "the protection key has no place: the local application data folder is unknown");
    }
    // An empty machine id is treated the same as none.
    if (!machine_id_ || machine_id_->empty()) {
      return std::unexpected("the protection is not available: this machine has no id");
    }
    return {};
  }

  // Constant after construction.
  const std::optional<fs::path> key_file_;
  const std::optional<std::string> machine_id_;
  const std::string user_id_;
};

}  // namespace

std::string_view UserDataProtection::this_user_words() { return "этому пользователю"; }

std::unique_ptr<UserDataProtection> UserDataProtection::system(const Environment& environment,
                                                               const Paths& paths,
                                                               const MachineSource& machine) {
  // The same base as the profile folder: LOCALAPPDATA when set, else the platform's local data.
  std::optional<fs::path> base;
  // An empty LOCALAPPDATA counts as unset.
  if (auto value = environment.variable("LOCALAPPDATA"); value && !value->empty()) {
    base = fs::path(*value);
  } else {
    base = paths.local_app_data(environment);
  }
  std::optional<fs::path> key_file;
  // Without a base, key_file stays nullopt and every call fails in check_usable.
  if (base) key_file = *base / "orvik" / "protect.key";
  // The user id is the effective uid as decimal text, such as "1000"; the installation id may be
  // nullopt.
  return std::make_unique<PosixUserDataProtection>(std::move(key_file), machine.installation_id(),
                                                   std::to_string(::geteuid()));
}

std::unique_ptr<UserDataProtection> make_user_data_protection(fs::path key_file,
                                                              std::string machine_id,
                                                              std::string user_id) {
  // The values are used as given; an empty machine id is still refused by check_usable.
  return std::make_unique<PosixUserDataProtection>(std::move(key_file), std::move(machine_id),
                                                   std::move(user_id));
}

}  // namespace orvik::platform
