/*
 * Checks that a store certificate chains to a trusted root before it signs, and returns the chain
 * above it. A fresh X509_STORE receives OpenSSL's default trust locations and the store's roots
 * folder. An untrusted stack gathers the caller's companions and the ca folder as intermediate
 * candidates, and OpenSSL builds and verifies the path. A verification failure is mapped by
 * refusal_for to an HRESULT and an operator message, then wrapped by check_failure into a
 * SignCades COM error.
 */
#include "platform/posix/certificate_chain.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>
#include <memory>
#include <string_view>

#include "platform/posix/certificate_files.hpp"
#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

using StoreContext =
    std::unique_ptr<X509_STORE_CTX, openssl::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

struct Refusal {
  std::uint32_t hresult;
  std::string_view message;
};

// Depth is the position of the failing certificate in the built chain, with 0 for the certificate
// being checked. Only the validity errors tell the two cases apart, and any error not listed falls
// to the generic trust failure.
Refusal refusal_for(int error, int depth) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      if (depth == 0) return {kHresultChainExpired, kCertificateNotValidNow};
      return {kHresultChainExpired,
              "Срок действия сертификата удостоверяющего центра в цепочке сертификата закончился "
              "или ещё не наступил."};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return {kHresultUntrustedRoot,
              "Корневой сертификат удостоверяющего центра не входит в доверенные на этом "
              "компьютере."};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {kHresultNoChain,
              "Не удалось построить цепочку сертификата до доверенного корневого удостоверяющего "
              "центра."};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return {kHresultBadCertificateSignature, "Подпись сертификата в цепочке недействительна."};
    default:
      return {kHresultTrustFailure, "Сертификат не прошёл проверку цепочки доверия."};
  }
}

// The hex field is zero-padded to eight upper-case digits, so an hresult of 0x1F is shown as
// 0x0000001F. The last ComError field is given an empty string.
ComError check_failure(std::uint32_t hresult, std::string_view message) {
  return ComError{fmt::format("SignCades: {} (0x{:08X})", message, hresult), hresult, ""};
}

// Each certificate gains a reference before it is pushed, so `to` holds its own reference and
// `from` stays intact. A certificate whose push fails drops that reference again.
void append(STACK_OF(X509) * to, STACK_OF(X509) * from) {
  if (from == nullptr) return;
  for (int i = 0; i < sk_X509_num(from); ++i) {
    X509* certificate = sk_X509_value(from, i);
    if (X509_up_ref(certificate) != 1) continue;
    if (sk_X509_push(to, certificate) <= 0) X509_free(certificate);
  }
}

}  // namespace

std::expected<openssl::X509Stack, ComError> checked_chain(
    X509* certificate, STACK_OF(X509) * companions, const std::filesystem::path& store_folder) {
  // Empties the queue first so that take_error_text reports this function's failure, not one left
  // by earlier calls.
  ERR_clear_error();
  openssl::X509StorePtr trusted(X509_STORE_new());
  openssl::X509Stack untrusted(sk_X509_new_null());
  StoreContext context(X509_STORE_CTX_new());
  if (!trusted || !untrusted || !context) {
    return std::unexpected(check_failure(kHresultFail, openssl::take_error_text()));
  }
  // The system trust store may be missing or partly unreadable; the store's own roots still count.
  if (X509_STORE_set_default_paths(trusted.get()) != 1) {
    trace(fmt::format("certificate chain: system trust store: {}", openssl::take_error_text()));
  }
  ERR_clear_error();
  const openssl::X509Stack roots =
      read_certificate_folder(store_folder / std::string(kTrustedRootsFolder));
  for (int i = 0; roots && i < sk_X509_num(roots.get()); ++i) {
    // A root present in both places is added once; OpenSSL reports the second as an error.
    (void)X509_STORE_add_cert(trusted.get(), sk_X509_value(roots.get(), i));
  }
  // Errors from duplicate roots in the loop above must not be taken as the reason for a later
  // failure.
  ERR_clear_error();
  append(untrusted.get(), companions);
  const openssl::X509Stack authorities =
      read_certificate_folder(store_folder / std::string(kAuthoritiesFolder));
  append(untrusted.get(), authorities.get());

  if (X509_STORE_CTX_init(context.get(), trusted.get(), certificate, untrusted.get()) != 1) {
    return std::unexpected(check_failure(kHresultFail, openssl::take_error_text()));
  }
  if (X509_verify_cert(context.get()) != 1) {
    // The error and its depth are read from the context, not from the error queue, which is then
    // cleared.
    const int error = X509_STORE_CTX_get_error(context.get());
    const int depth = X509_STORE_CTX_get_error_depth(context.get());
    ERR_clear_error();
    trace(fmt::format("certificate chain: refused: {} (depth {})",
                      X509_verify_cert_error_string(error), depth));
    const Refusal refusal = refusal_for(error, depth);
    return std::unexpected(check_failure(refusal.hresult, refusal.message));
  }
  openssl::X509Stack chain(X509_STORE_CTX_get1_chain(context.get()));
  if (!chain || sk_X509_num(chain.get()) < 1) {
    return std::unexpected(check_failure(kHresultFail, openssl::take_error_text()));
  }
  // The built chain runs from the leaf first to the root last. For leaf, intermediate and root,
  // the result is intermediate then root. A certificate that is itself a trusted root leaves an
  // empty stack.
  X509_free(sk_X509_shift(chain.get()));  // the certificate itself, which the signer carries
  return chain;
}

}  // namespace orvik::platform
