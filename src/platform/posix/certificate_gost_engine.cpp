#include "platform/posix/certificate_gost_engine.hpp"

#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

// The engine stays loaded for the life of the process: OpenSSL objects made with its methods may
// live anywhere in the program.
ENGINE* load_engine() {
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr) {
    ERR_clear_error();
    trace("certificate store: the gost engine is not available");
    return nullptr;
  }
  if (ENGINE_init(engine) != 1) {
    ENGINE_free(engine);
    ERR_clear_error();
    trace("certificate store: the gost engine cannot be initialised");
    return nullptr;
  }
  // Register only the GOST methods; no other algorithm changes hands.
  ENGINE_register_pkey_asn1_meths(engine);
  ENGINE_register_pkey_meths(engine);
  ENGINE_register_digests(engine);
  ENGINE_register_ciphers(engine);
  ENGINE_free(engine);  // the functional reference of ENGINE_init keeps it alive
  return engine;
}

ENGINE* gost_engine() {
  static ENGINE* const engine = load_engine();
  return engine;
}

}  // namespace

bool enable_gost_engine() { return gost_engine() != nullptr; }

const EVP_MD* gost_digest_for(const EVP_PKEY* key) {
  ENGINE* engine = gost_engine();
  if (engine == nullptr || key == nullptr) return nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256:
      return ENGINE_get_digest(engine, NID_id_GostR3411_2012_256);
    case NID_id_GostR3410_2012_512:
      return ENGINE_get_digest(engine, NID_id_GostR3411_2012_512);
    default:
      return nullptr;
  }
}

}  // namespace orvik::platform
