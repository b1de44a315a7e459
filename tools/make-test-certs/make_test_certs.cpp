// make-test-certs DIR [--bulk N]
//
// Makes a certificate store for tests and the demo: DIR/store (a store folder for
// ASSISTANT_CERT_STORE), DIR/signing-ca.pem (the root CA, for the backend's signature checks) and
// DIR/manifest.json (what each store file holds: thumbprint, key, validity, chain). The root CA is
// also in the store's trusted roots (store/roots/); most certificates are issued by it, some by
// intermediate authorities whose certificates are in the certificate's PKCS#12 bag or in the
// store's intermediate folder (store/ca/), and a few cannot be trusted: issued by an expired
// intermediate, by a root that is not trusted, or by an authority nowhere to be found.
// With --bulk N it also makes DIR/bulk-store with N valid EC certificates and their keys.

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/posix/certificate_gost_engine.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace {

namespace fs = std::filesystem;
namespace ossl = orvik::platform::openssl;

// Seconds in a day. The plans count validity in days, and X509_gmtime_adj takes seconds from now,
// so -30 days becomes an offset of -2,592,000 seconds.
constexpr long kDay = 24 * 60 * 60;
// The password of the protected keys; test data, not a secret.
constexpr const char* kTestKeyPassword = "test-key-password";

// The key algorithm of a certificate. The GOST kinds need the gost engine, and the manifest
// records each kind through algorithm_name.
enum class KeyKind { kRsa, kEc, kGost256, kGost512 };
// How a certificate and its key are laid out on disk. make_entry derives from this both the file
// extension and whether the manifest reports a usable private key.
enum class Container {
  kPkcs12,
  kPemPair,
  kPemSingle,
  kCertificateOnly,
  kProtectedPemPair,
  kProtectedPkcs12
};

// One distinguished-name entry, added to the subject in list order.
struct Attribute {
  std::string field;  // short name or dotted object identifier
  std::string value;
};

// Who issues a certificate and where the authorities above it are found.
enum class Chain {
  kRoot,                 // the trusted root
  kBagIntermediate,      // an intermediate carried in the certificate's own PKCS#12 bag
  kFolderIntermediate,   // an intermediate in store/ca/
  kExpiredIntermediate,  // an intermediate in store/ca/ whose validity has ended
  kUntrustedRoot,        // a root carried in the certificate's PKCS#12 bag but not trusted
  kUnknownIssuer,        // an authority whose certificate is nowhere in the store
};

// One certificate of the store. Validity is given as day offsets from now, and the signs of these
// offsets alone decide the manifest's validity label.
struct CertificatePlan {
  std::string name;
  KeyKind kind;
  Container container;
  long not_before_days;  // relative to now
  long not_after_days;
  std::vector<Attribute> subject;
  Chain chain = Chain::kRoot;
};

// Prints the failing step with the text that ossl::take_error_text returns, then ends the process
// with status 1. Every OpenSSL failure in the tool ends here, so nothing is retried or recovered.
[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "make-test-certs: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               ossl::take_error_text().c_str());
  std::exit(1);
}

// Passes a non-null value through unchanged, so OpenSSL constructors can be wrapped inline. A null
// value ends the program through fail.
template <class T>
T check(T value, std::string_view what) {
  if (!value) fail(what);
  return value;
}

// OpenSSL calls return 1 on success and 0 or a negative number on failure, so any result at or
// below zero is fatal.
void check_ok(int result, std::string_view what) {
  if (result <= 0) fail(what);
}

ossl::PKey generate_key(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      // RSA keys are 2048-bit; EC keys below use the P-256 curve.
      return ossl::PKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), "RSA key"));
    case KeyKind::kEc:
      return ossl::PKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC key"));
    case KeyKind::kGost256:
    case KeyKind::kGost512: {
      // GOST keys exist only through the engine, so the engine is enabled before the context is
      // made from the NID.
      if (!orvik::platform::enable_gost_engine()) fail("the gost engine is not installed");
      const int nid =
          kind == KeyKind::kGost256 ? NID_id_GostR3410_2012_256 : NID_id_GostR3410_2012_512;
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
          check(EVP_PKEY_CTX_new_id(nid, nullptr), "GOST key context"), EVP_PKEY_CTX_free);
      check_ok(EVP_PKEY_keygen_init(context.get()), "GOST keygen init");
      // The parameter set has to be chosen after keygen init and before keygen.
      check_ok(EVP_PKEY_CTX_ctrl_str(context.get(), "paramset", "A"), "GOST parameter set");
      EVP_PKEY* key = nullptr;
      check_ok(EVP_PKEY_keygen(context.get(), &key), "GOST key");
      return ossl::PKey(key);
    }
  }
  // Reached only by a value outside the enum.
  fail("key kind");
}

// Gives the manifest's "algorithm" strings.
const char* algorithm_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      return "rsa";
    case KeyKind::kEc:
      return "ec";
    case KeyKind::kGost256:
      return "gost2012_256";
    case KeyKind::kGost512:
      return "gost2012_512";
  }
  return "";
}

// OBJ_txt2obj with 0 accepts both short names such as "CN" and dotted identifiers; an unknown
// field fails, naming the field. Values are added as UTF-8, so Cyrillic text is kept as written.
// Position -1 appends and set 0 starts a new entry, which keeps the list order.
void add_subject(X509_NAME* name, const std::vector<Attribute>& attributes) {
  for (const Attribute& attribute : attributes) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
        check(OBJ_txt2obj(attribute.field.c_str(), 0), attribute.field), ASN1_OBJECT_free);
    check_ok(
        X509_NAME_add_entry_by_OBJ(name, object.get(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(attribute.value.data()),
                                   static_cast<int>(attribute.value.size()), -1, 0),
        attribute.field);
  }
}

// Putting the issuer in the context lets "keyid" copy the issuer's subject key identifier into the
// authority key identifier. The certificate keeps its own copy of the extension, so the built one
// is freed after adding.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, &context, nid, value), value);
  check_ok(X509_add_ext(certificate, extension, -1), value);
  X509_EXTENSION_free(extension);
}

// With a null issuer the certificate is self-signed: it is its own signer, its issuer name is its
// own subject, and issuer_key must be the key being certified.
ossl::X509Ptr make_certificate(const std::vector<Attribute>& subject, EVP_PKEY* key,
                               long not_before_days, long not_after_days, X509* issuer,
                               EVP_PKEY* issuer_key, long serial, bool is_ca) {
  ossl::X509Ptr certificate(check(X509_new(), "certificate"));
  // The value 2 encodes X.509 version 3, which is needed to carry extensions.
  check_ok(X509_set_version(certificate.get(), 2), "version");
  check_ok(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial), "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before_days * kDay),
        "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after_days * kDay), "not after");
  add_subject(X509_get_subject_name(certificate.get()), subject);
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  check_ok(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)), "issuer");
  // The public key must be set before the "hash" subject key identifier, because that identifier
  // is computed from it.
  check_ok(X509_set_pubkey(certificate.get(), key), "public key");
  // The subject key identifier comes before any authority key identifier, because a self-signed
  // "keyid" reads it back from the signer.
  add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  // A root gets no authority key identifier. An intermediate gets one that points at the root.
  if (is_ca && issuer != nullptr) {
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (is_ca) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaf certificates carry signing and client-authentication usages and are never CAs.
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_key_usage,
                  "critical,digitalSignature,nonRepudiation");
    add_extension(certificate.get(), signer, NID_ext_key_usage, "emailProtection,clientAuth");
  }
  // Every issuer is an RSA authority from make_authority, so SHA-256 fits even when the leaf holds
  // a GOST key.
  check_ok(X509_sign(certificate.get(), issuer_key, EVP_sha256()), "signature");
  return certificate;
}

// Opens the file for binary writing and runs the writer on it. A failed open and a non-positive
// writer result are both fatal and name the path.
void write_with(const fs::path& file, const std::function<int(BIO*)>& writer) {
  ossl::Bio bio(check(BIO_new_file(file.c_str(), "wb"), file.string()));
  check_ok(writer(bio.get()), file.string());
}

// A file that holds a private key is the user's alone (0600) from its first byte, whatever the
// umask: the store refuses a key file that the group or others may read.
void write_private(const fs::path& file, const std::function<int(BIO*)>& writer) {
  // The content is first rendered into memory, so a writer failure exits before the file is
  // touched.
  ossl::Bio bio(check(BIO_new(BIO_s_mem()), file.string()));
  check_ok(writer(bio.get()), file.string());
  if (auto written = orvik::platform::replace_private_file(file, ossl::bio_text(bio.get()));
      !written) {
    std::fprintf(stderr, "make-test-certs: %s: %s\n", file.c_str(), written.error().c_str());
    std::exit(1);
  }
}

void write_certificate(const fs::path& file, X509* certificate) {
  // Writes one PEM certificate with ordinary permissions; no key goes through this path.
  write_with(file, [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// An unprotected key is written as plain PEM. A protected one is written as PKCS#8, encrypted with
// AES-256-CBC under kTestKeyPassword, and a reader must be given that password.
void write_key(const fs::path& file, EVP_PKEY* key, bool protect) {
  write_private(file, [&](BIO* bio) {
    if (!protect) return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>(kTestKeyPassword));
  });
}

void write_pkcs12(const fs::path& file, X509* certificate, EVP_PKEY* key, const char* password,
                  const std::string& name, X509* authority) {
  // Certificates go in a plain bag (-1), as issuers do, so that a protected file still shows its
  // certificate; the key bag is encrypted under the password (or an empty one). The authority,
  // when given, joins the certificate in the bag.
  ossl::X509Stack authorities(check(sk_X509_new_null(), "certificate stack"));
  if (authority != nullptr) {
    // The reference taken here is the one the stack holds, and the caller's Authorities entry
    // keeps its own.
    check_ok(X509_up_ref(authority), "certificate reference");
    check_ok(sk_X509_push(authorities.get(), authority), "certificate stack");
  }
  // The zero arguments leave the key encryption, the iteration counts and the key type to the
  // library defaults. The name becomes the friendly name in the bag.
  ossl::Pkcs12 p12(check(
      PKCS12_create(password, name.c_str(), key, certificate, authorities.get(), 0, -1, 0, 0, 0),
      "PKCS#12"));
  // The PKCS#12 always holds the key, so it goes through the owner-only writer.
  write_private(file, [&](BIO* bio) { return i2d_PKCS12_bio(bio, p12.get()); });
}

// The thumbprint is the SHA-1 digest of the certificate as uppercase hex. Its 20 bytes give 40
// characters; a byte 0x0A becomes "0A".
std::string thumbprint_of(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  check_ok(X509_digest(certificate, EVP_sha1(), digest.data(), &length), "thumbprint");
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02X}", digest[i]);
  return text;
}

// Realistic subjects of the marking system.
std::vector<Attribute> organisation(const std::string& name, const std::string& inn_le,
                                    const std::string& ogrn, const std::string& surname,
                                    const std::string& given, const std::string& person_inn) {
  // The subject of an organisation and its head: country, region, city, street, the name as both O
  // and CN, title, surname and given names, then identifier fields. Some of these take values
  // passed in and some take fixed values.
  return {{"C", "RU"},
          {"ST", "77 г. Москва"},
          {"L", "Москва"},
          {"street", "ул. Тверская, д. 7"},
          {"O", name},
          {"CN", name},
          {"title", "Генеральный директор"},
          {"SN", surname},
          {"GN", given},
          {"1.2.643.100.4", inn_le},
          {"1.2.643.100.1", ogrn},
          {"1.2.643.100.3", "12345678901"},
          {"1.2.643.3.131.1.1", person_inn}};
}

std::vector<Attribute> entrepreneur(const std::string& surname, const std::string& given,
                                    const std::string& inn) {
  // A shorter subject for a person: city, a CN made of the surname, a space and the given names,
  // and identifier fields. Only one of the identifiers is passed in; the others are fixed.
  return {{"C", "RU"},
          {"L", "Казань"},
          {"CN", surname + " " + given},
          {"SN", surname},
          {"GN", given},
          {"1.2.643.100.5", "304500116000157"},
          {"1.2.643.100.3", "11223344595"},
          {"1.2.643.3.131.1.1", inn}};
}

// Fourteen plans, one store file each. Most are valid from yesterday for a year (-1 to 365).
// rsa-expired (-400 to -30) and ec-not-yet-valid (30 to 400) test the validity window, and the
// last five choose a chain other than kRoot. Names should stay distinct, since they become file
// names.
std::vector<CertificatePlan> store_plans() {
  return {
      {"rsa-valid", KeyKind::kRsa, Container::kPkcs12, -1, 365,
       organisation("ООО \"Ромашка\"", "7701234567", "1027700132195", "Иванов", "Иван Иванович",
                    "770123456789")},
      {"ec-valid", KeyKind::kEc, Container::kPemPair, -1, 365,
       entrepreneur("Петров", "Пётр Сергеевич", "500100732259")},
      {"gost256-valid",
       KeyKind::kGost256,
       Container::kPkcs12,
       -1,
       365,
       {{"C", "RU"},
        {"O", "АО Альфа"},
        {"CN", "АО Альфа"},
        {"1.2.643.100.1", "1037700013020"},
        {"1.2.643.3.131.1.1", "007705123456"}}},
      {"gost512-valid", KeyKind::kGost512, Container::kPemSingle, -1, 365,
       organisation("ПАО Северный завод", "7802345678", "1027800000084", "Сидорова",
                    "Анна Петровна", "780234567890")},
      {"rsa-expired", KeyKind::kRsa, Container::kPemPair, -400, -30,
       organisation("ООО Прошлое", "7703000001", "1027700000001", "Смирнов", "Олег Ильич",
                    "770300000112")},
      {"ec-not-yet-valid", KeyKind::kEc, Container::kPkcs12, 30, 400,
       organisation("ООО Будущее", "7704000002", "1027700000002", "Кузнецова", "Мария Львовна",
                    "770400000223")},
      {"rsa-without-key", KeyKind::kRsa, Container::kCertificateOnly, -1, 365,
       organisation("ООО Без ключа", "7705000003", "1027700000003", "Попов", "Денис Олегович",
                    "770500000334")},
      {"ec-protected-key", KeyKind::kEc, Container::kProtectedPemPair, -1, 365,
       entrepreneur("Васильев", "Гордей Романович", "501200345678")},
      {"gost256-protected", KeyKind::kGost256, Container::kProtectedPkcs12, -1, 365,
       entrepreneur("Морозова", "Елена Викторовна", "502300456789")},
      {"rsa-bag-intermediate", KeyKind::kRsa, Container::kPkcs12, -1, 365,
       organisation("ООО Звено", "7706000004", "1027700000004", "Зайцев", "Павел Андреевич",
                    "770600000445"),
       Chain::kBagIntermediate},
      {"ec-folder-intermediate", KeyKind::kEc, Container::kPemPair, -1, 365,
       entrepreneur("Лебедева", "Ольга Игоревна", "503400567890"), Chain::kFolderIntermediate},
      {"ec-expired-intermediate", KeyKind::kEc, Container::kPemPair, -1, 365,
       entrepreneur("Новиков", "Артём Юрьевич", "504500678901"), Chain::kExpiredIntermediate},
      {"rsa-untrusted-root", KeyKind::kRsa, Container::kPkcs12, -1, 365,
       organisation("ООО Чужой корень", "7707000005", "1027700000005", "Орлов", "Илья Петрович",
                    "770700000556"),
       Chain::kUntrustedRoot},
      {"ec-unknown-issuer", KeyKind::kEc, Container::kPemPair, -1, 365,
       entrepreneur("Фёдоров", "Глеб Максимович", "505600789012"), Chain::kUnknownIssuer},
  };
}

// A key with its certificate. make_entry signs leaves with the key and puts the certificate's
// subject in them as the issuer.
struct Issuer {
  ossl::PKey key;
  ossl::X509Ptr certificate;
};

// The authorities certificates are issued by.
struct Authorities {
  Issuer root;                  // trusted: store/roots/ and signing-ca.pem
  Issuer bag_intermediate;      // in the PKCS#12 bags of the certificates it issues
  Issuer folder_intermediate;   // in store/ca/
  Issuer expired_intermediate;  // in store/ca/, its validity over
  Issuer untrusted_root;        // self-signed, in the bags of the certificates it issues
  Issuer unknown_issuer;        // issued by the root, kept nowhere

  // Maps a plan's chain to the authority that signs its leaf.
  [[nodiscard]] const Issuer& issuer_of(Chain chain) const {
    switch (chain) {
      case Chain::kRoot:
        return root;
      case Chain::kBagIntermediate:
        return bag_intermediate;
      case Chain::kFolderIntermediate:
        return folder_intermediate;
      case Chain::kExpiredIntermediate:
        return expired_intermediate;
      case Chain::kUntrustedRoot:
        return untrusted_root;
      case Chain::kUnknownIssuer:
        return unknown_issuer;
    }
    // Reached only by a value outside the enum.
    fail("chain");
  }
};

// Gives the manifest's "chain" strings, one per Chain value.
const char* chain_name(Chain chain) {
  switch (chain) {
    case Chain::kRoot:
      return "root";
    case Chain::kBagIntermediate:
      return "bag_intermediate";
    case Chain::kFolderIntermediate:
      return "folder_intermediate";
    case Chain::kExpiredIntermediate:
      return "expired_intermediate";
    case Chain::kUntrustedRoot:
      return "untrusted_root";
    case Chain::kUnknownIssuer:
      return "unknown_issuer";
  }
  return "";
}

// Always makes an RSA CA. The key is made before the certificate, because a self-signed authority
// (null issuer) is signed with its own key; otherwise the issuer's certificate and key sign it.
Issuer make_authority(const std::string& name, const Issuer* issuer, long not_before_days,
                      long not_after_days, long serial) {
  Issuer made{generate_key(KeyKind::kRsa), nullptr};
  made.certificate = make_certificate(
      {{"C", "RU"}, {"O", "Таврел тестовый УЦ"}, {"CN", name}}, made.key.get(), not_before_days,
      not_after_days, issuer != nullptr ? issuer->certificate.get() : nullptr,
      issuer != nullptr ? issuer->key.get() : made.key.get(), serial, true);
  return made;
}

Authorities make_authorities() {
  Authorities made;
  // The root is made first, because the intermediates take its address and read its certificate
  // and key. Authority serials 1 to 6 stay below the leaf serials, which start at 101.
  made.root = make_authority("Тестовый удостоверяющий центр Таврел", nullptr, -2, 3650, 1);
  made.bag_intermediate =
      make_authority("Промежуточный УЦ Таврел (в контейнере)", &made.root, -2, 1825, 2);
  made.folder_intermediate =
      make_authority("Промежуточный УЦ Таврел (в хранилище)", &made.root, -2, 1825, 3);
  // Valid from 800 days ago until 10 days ago, so every leaf it signs has an expired link in its
  // chain.
  made.expired_intermediate =
      make_authority("Промежуточный УЦ Таврел (истёк)", &made.root, -800, -10, 4);
  // Self-signed and never written to roots/, so its leaves reach it only through their bag.
  made.untrusted_root = make_authority("Посторонний корневой УЦ", nullptr, -2, 3650, 5);
  // Signed by the trusted root but written nowhere, so a leaf below it has no issuer certificate
  // that can be found.
  made.unknown_issuer = make_authority("Неизвестный УЦ Таврел", &made.root, -2, 1825, 6);
  return made;
}

// The trusted root in store/roots/ and the intermediates that live in store/ca/.
void write_authority_folders(const fs::path& store, const Authorities& authorities) {
  // An existing folder is no error for create_directories, so a rerun over an existing store
  // proceeds.
  for (const char* folder : {"roots", "ca"}) {
    std::error_code ec;
    fs::create_directories(store / folder, ec);
    if (ec) fail((store / folder).string() + ": " + ec.message());
  }
  // Only the root and the two folder intermediates are written. The bag intermediate and the
  // untrusted root travel in PKCS#12 bags, and the unknown issuer is left out.
  write_certificate(store / "roots" / "test-root.pem", authorities.root.certificate.get());
  write_certificate(store / "ca" / "folder-intermediate.crt",
                    authorities.folder_intermediate.certificate.get());
  write_certificate(store / "ca" / "expired-intermediate.cer",
                    authorities.expired_intermediate.certificate.get());
}

// Generates a key and a leaf certificate for one plan, writes them in the plan's container under
// folder, and returns the plan's manifest record.
nlohmann::json make_entry(const fs::path& folder, const CertificatePlan& plan,
                          const Authorities& authorities, long serial) {
  const Issuer& ca = authorities.issuer_of(plan.chain);
  // Only these two chains put their authority into the PKCS#12 bag; for PEM containers the value
  // goes unused.
  X509* bag_authority = plan.chain == Chain::kBagIntermediate || plan.chain == Chain::kUntrustedRoot
                            ? ca.certificate.get()
                            : nullptr;
  ossl::PKey key = generate_key(plan.kind);
  ossl::X509Ptr certificate =
      make_certificate(plan.subject, key.get(), plan.not_before_days, plan.not_after_days,
                       ca.certificate.get(), ca.key.get(), serial, false);
  std::string file;
  bool usable_key = true;
  switch (plan.container) {
    case Container::kPkcs12:
      file = plan.name + ".p12";
      // The empty password is the one a reader gives, so the manifest counts this key as usable.
      write_pkcs12(folder / file, certificate.get(), key.get(), "", plan.name, bag_authority);
      break;
    case Container::kProtectedPkcs12:
      file = plan.name + ".pfx";
      write_pkcs12(folder / file, certificate.get(), key.get(), kTestKeyPassword, plan.name,
                   bag_authority);
      // The key is present but encrypted, so the manifest reports no usable key.
      usable_key = false;
      break;
    case Container::kPemPair:
    case Container::kProtectedPemPair:
      file = plan.name + ".crt";
      write_certificate(folder / file, certificate.get());
      write_key(folder / (plan.name + ".key"), key.get(),
                plan.container == Container::kProtectedPemPair);
      // Both forms write a .key file beside the .crt. Only the unencrypted one counts as usable.
      usable_key = plan.container == Container::kPemPair;
      break;
    case Container::kPemSingle: {
      file = plan.name + ".pem";
      // The certificate and the unencrypted key share one file, which therefore gets owner-only
      // access. The && stops at the first failed write and yields 0, which write_private treats as
      // fatal.
      write_private(folder / file, [&](BIO* bio) {
        return PEM_write_bio_X509(bio, certificate.get()) &&
               PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      break;
    }
    case Container::kCertificateOnly:
      file = plan.name + ".cer";
      write_certificate(folder / file, certificate.get());
      usable_key = false;
      break;
  }
  // not_before is checked first: (30, 400) gives "not_yet_valid", (-400, -30) gives "expired" and
  // (-1, 365) gives "valid". The chain is not considered, so ec-expired-intermediate still reads
  // "valid".
  const char* validity = plan.not_before_days > 0  ? "not_yet_valid"
                         : plan.not_after_days < 0 ? "expired"
                                                   : "valid";
  return {{"name", plan.name},
          {"file", file},
          {"thumbprint", thumbprint_of(certificate.get())},
          {"algorithm", algorithm_name(plan.kind)},
          {"has_private_key", usable_key},
          {"validity", validity},
          {"chain", chain_name(plan.chain)}};
}

// The steps run in this order: authorities, then signing-ca.pem and the store's authority folders,
// then one leaf per plan with serials 101 to 114, then any bulk leaves from serial 115, and the
// manifest last.
int run(const fs::path& dir, std::optional<int> bulk) {
  std::error_code ec;
  // create_directories also creates DIR, and an existing folder is not an error.
  fs::create_directories(dir / "store", ec);
  if (ec) {
    std::fprintf(stderr, "make-test-certs: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const Authorities authorities = make_authorities();
  write_certificate(dir / "signing-ca.pem", authorities.root.certificate.get());
  write_authority_folders(dir / "store", authorities);

  nlohmann::json manifest = nlohmann::json::array();
  long serial = 100;
  for (const CertificatePlan& plan : store_plans()) {
    // The pre-increment gives the first plan serial 101.
    manifest.push_back(make_entry(dir / "store", plan, authorities, ++serial));
  }
  if (bulk) {
    fs::create_directories(dir / "bulk-store");
    // The bulk store gets the same root and folder intermediates, so its leaves chain as in the
    // main store.
    write_authority_folders(dir / "bulk-store", authorities);
    // Bulk records are discarded, so the manifest lists only the files in store/.
    for (int i = 0; i < *bulk; ++i) {
      // Names are padded to at least three digits: 7 gives "bulk-007" and 1000 gives "bulk-1000".
      // Bulk subjects differ only in the given name.
      const CertificatePlan plan{
          fmt::format("bulk-{:03}", i),
          KeyKind::kEc,
          Container::kPemPair,
          -1,
          365,
          entrepreneur("Тестов", fmt::format("Номер {}", i), "500100732259")};
      (void)make_entry(dir / "bulk-store", plan, authorities, ++serial);
    }
  }
  // The manifest is written only after every certificate file. The exit status is 0 only if the
  // stream is still good after the dump.
  std::ofstream out(dir / "manifest.json", std::ios::trunc);
  out << manifest.dump(2) << '\n';
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> bulk;
  // Besides a bare DIR, only the form DIR --bulk N is accepted. A count that does not parse as an
  // int, or is negative, exits with 2; zero gives an empty bulk-store.
  if (argc == 4 && std::string_view(argv[2]) == "--bulk") {
    int count = 0;
    const std::string_view text(argv[3]);
    if (std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc{} ||
        count < 0) {
      std::fprintf(stderr, "make-test-certs: --bulk takes a count\n");
      return 2;
    }
    bulk = count;
  } else if (argc != 2) {
    // Usage errors exit with 2, while run reports its own failures with 1.
    std::fprintf(stderr, "usage: make-test-certs DIR [--bulk N]\n");
    return 2;
  }
  return run(argv[1], bulk);
}
