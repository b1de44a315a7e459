#include "platform/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/mutex.hpp"
#include "platform/environment.hpp"

namespace orvik::platform {
namespace {

std::string location(const char* variable, const char* fallback) {
  auto value = Environment::process().variable(variable);
  return value && !value->empty() ? *value : std::string(fallback);
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePointer = std::unique_ptr<X509_STORE, StoreFree>;

struct CertificatesFree {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};

struct ContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

std::string version_of(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return {};
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
         std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

// The certificates of one file and folder, read once. OpenSSL's store locks itself: many
// handshakes look into it at once, and the folder's certificates are added as they are needed.
struct ReadStore {
  TrustStore names;
  StorePointer store;
};

std::expected<StorePointer, std::string> read_store(const TrustStore& names) {
  StorePointer store(X509_STORE_new());
  if (!store) return std::unexpected("no memory for a trust store");
  // As libcurl reads a file and folder: a file that cannot be read fails every handshake.
  if (!names.file.empty() && X509_STORE_load_file(store.get(), names.file.c_str()) != 1) {
    return std::unexpected("error setting certificate file: " + names.file);
  }
  if (!names.folder.empty() && X509_STORE_load_path(store.get(), names.folder.c_str()) != 1) {
    return std::unexpected("error setting certificate path: " + names.folder);
  }
  return store;
}

// The stores read so far, one per file, folder and version of the file; a newer version of a file
// replaces the older.
class ReadStores {
 public:
  std::expected<std::shared_ptr<const ReadStore>, std::string> get(const TrustStore& names) {
    {
      MutexLock lock(mutex_);
      for (const auto& read : stores_) {
        if (read->names == names) return read;
      }
    }
    // Read outside the lock: a first handshake of another store never waits for this one.
    auto store = read_store(names);
    if (!store) return std::unexpected(std::move(store.error()));
    auto read =
        std::make_shared<const ReadStore>(ReadStore{.names = names, .store = std::move(*store)});
    MutexLock lock(mutex_);
    // An older version of the same file and folder is of no more use.
    std::erase_if(stores_, [&](const auto& kept) {
      return kept->names.file == names.file && kept->names.folder == names.folder;
    });
    stores_.push_back(read);
    return read;
  }

 private:
  Mutex mutex_;
  std::vector<std::shared_ptr<const ReadStore>> stores_ GUARDED_BY(mutex_);
};

ReadStores& read_stores() {
  static ReadStores stores;
  return stores;
}

// A lookup method that finds certificates by subject in a read store and adds them to the store of
// the context being checked, as OpenSSL's own folder lookup adds what it reads. The lookup holds a
// reference to the read store.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  auto* read = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* own = X509_LOOKUP_get_store(lookup);
  if (read == nullptr || own == nullptr) return 0;
  std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), read, nullptr, nullptr) != 1) return 0;
  std::unique_ptr<STACK_OF(X509), CertificatesFree> certificates(
      X509_STORE_CTX_get1_certs(context.get(), name));
  if (!certificates || sk_X509_num(certificates.get()) == 0) return 0;
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
    // A certificate already there is no failure.
    (void)X509_STORE_add_cert(own, sk_X509_value(certificates.get(), i));
  }
  // As OpenSSL's own lookups do, the object found is handed over without a reference of its own:
  // the caller takes one. The context's store holds the certificate meanwhile.
  X509* first = sk_X509_value(certificates.get(), 0);
  if (X509_OBJECT_set1_X509(found, first) != 1) return 0;
  X509_free(first);
  return 1;
}

void free_lookup(X509_LOOKUP* lookup) {
  X509_STORE_free(static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup)));
}

X509_LOOKUP_METHOD* read_store_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("read trust store");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, find_by_subject);
      X509_LOOKUP_meth_set_free(made, free_lookup);
    }
    return made;
  }();
  return method;
}

}  // namespace

std::optional<TrustStore> trust_store() {
  TrustStore store{
      .file = location(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      .folder = location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
  store.version = version_of(store.file);
  return store;
}

std::expected<void, std::string> check_peers_against(void* tls_context, const TrustStore& store) {
  auto read = read_stores().get(store);
  if (!read) return std::unexpected(std::move(read.error()));
  X509_STORE* own = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(tls_context));
  X509_LOOKUP_METHOD* method = read_store_lookup();
  if (own == nullptr || method == nullptr) return std::unexpected("no trust store to extend");
  X509_LOOKUP* lookup = X509_STORE_add_lookup(own, method);
  if (lookup == nullptr || X509_STORE_up_ref((*read)->store.get()) != 1) {
    return std::unexpected("no memory for a trust store");
  }
  // A context extended before holds a reference to an older read: it is let go.
  auto* earlier = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
  if (X509_LOOKUP_set_method_data(lookup, (*read)->store.get()) != 1) {
    X509_STORE_free((*read)->store.get());
    return std::unexpected("no memory for a trust store");
  }
  X509_STORE_free(earlier);
  return {};
}

}  // namespace orvik::platform
