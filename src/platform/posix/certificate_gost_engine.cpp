#include "platform/posix/certificate_gost_engine.hpp"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

// The engine and the methods taken from it, set up once, before any caller can use them.
struct GostEngine {
  ENGINE* engine = nullptr;
  const EVP_MD* streebog256 = nullptr;
  const EVP_MD* streebog512 = nullptr;
};

// Has the engine make every digest and cipher it offers. The engine makes a method the first time
// it is asked for one and keeps it in a static of its own, with no lock: asked first by two threads
// at once (one signing, one checking a chain), both would build it and one would use a method the
// other had replaced. Asked here, inside the one-time set-up, every later request finds it made.
void make_every_method(ENGINE* engine) {
  const int* nids = nullptr;
  if (const ENGINE_DIGESTS_PTR digests = ENGINE_get_digests(engine); digests != nullptr) {
    const int count = digests(engine, nullptr, &nids, 0);
    for (int i = 0; nids != nullptr && i < count; ++i) (void)ENGINE_get_digest(engine, nids[i]);
  }
  nids = nullptr;
  if (const ENGINE_CIPHERS_PTR ciphers = ENGINE_get_ciphers(engine); ciphers != nullptr) {
    const int count = ciphers(engine, nullptr, &nids, 0);
    for (int i = 0; nids != nullptr && i < count; ++i) (void)ENGINE_get_cipher(engine, nids[i]);
  }
  ERR_clear_error();
}

// The engine stays loaded for the life of the process: OpenSSL objects made with its methods may
// live anywhere in the program.
GostEngine load_engine() {
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr) {
    ERR_clear_error();
    trace("certificate store: the gost engine is not available");
    return {};
  }
  if (ENGINE_init(engine) != 1) {
    ENGINE_free(engine);
    ERR_clear_error();
    trace("certificate store: the gost engine cannot be initialised");
    return {};
  }
  make_every_method(engine);
  // Register only the GOST methods; no other algorithm changes hands.
  ENGINE_register_pkey_asn1_meths(engine);
  ENGINE_register_pkey_meths(engine);
  ENGINE_register_digests(engine);
  ENGINE_register_ciphers(engine);
  ENGINE_free(engine);  // the functional reference of ENGINE_init keeps it alive
  GostEngine loaded{
      .engine = engine,
      .streebog256 = ENGINE_get_digest(engine, NID_id_GostR3411_2012_256),
      .streebog512 = ENGINE_get_digest(engine, NID_id_GostR3411_2012_512),
  };
  ERR_clear_error();
  return loaded;
}

// Set up on the first call from any thread; the others wait for it (a function-local static).
const GostEngine& gost_engine() {
  static const GostEngine engine = load_engine();
  return engine;
}

}  // namespace

bool enable_gost_engine() { return gost_engine().engine != nullptr; }

const EVP_MD* gost_digest_for(const EVP_PKEY* key) {
  const GostEngine& engine = gost_engine();
  if (engine.engine == nullptr || key == nullptr) return nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256:
      return engine.streebog256;
    case NID_id_GostR3410_2012_512:
      return engine.streebog512;
    default:
      return nullptr;
  }
}

}  // namespace orvik::platform
