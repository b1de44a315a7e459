#pragma once

// Move-only owners of the OpenSSL objects that the Linux certificate store and the development
// tools use, the text of OpenSSL's error queue, and small readers of OpenSSL objects.
// Thread contract: free functions without shared state; the error queue is the calling thread's.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orvik::platform::openssl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};

inline void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
inline void free_x509_stack_only(STACK_OF(X509) * stack) { sk_X509_free(stack); }

using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509Stack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_x509_stack>>;
// Owns the stack but not its certificates (as CMS_get0_signers hands them out).
using X509RefStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_x509_stack_only>>;
using X509Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

// The oldest error on the calling thread's OpenSSL queue as text ("unknown error" when the queue is
// empty); the queue is emptied. Error texts name the library and the reason, never key material.
[[nodiscard]] std::string take_error_text();

// What has been written to the memory BIO `bio` (empty when nothing was).
[[nodiscard]] std::string bio_text(BIO* bio);

// The SHA-1 digest of the DER certificate in upper-case hexadecimal (empty when it cannot be
// computed).
[[nodiscard]] std::string thumbprint_of(const X509* certificate);

}  // namespace orvik::platform::openssl
