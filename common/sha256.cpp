// SHA-256 through libcrypto's EVP interface, the library opened by name when first needed.
// (The project's one SHA-256: table sets, the generator's manifest and pieces, the scan's records.)
#include "common/sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>  // the prototypes; the functions are looked up in the opened library

namespace common {
namespace {

// Binds six libcrypto functions at run time and builds an incremental hash on them. The table of
// pointers is filled once per process, and each Sha256 object takes its context and its calls from
// it. A failure at any step is kept in ok_, which makes later updates skip the library, so a
// caller needs to test only the result of finish.
struct Crypto {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  bool ok = false;
};

// F is deduced from the member, so the untyped address from dlsym takes the exact type of the
// header's prototype; a missing symbol leaves it null.
template <class F>
void look_up(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
}

const Crypto& crypto() {
  // A local static is initialised once even when several threads hash first, and a failed load is
  // remembered, not retried.
  static const Crypto c = [] {
    Crypto k;
    void* lib = ::dlopen(UPPERLIM_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);  // kept open
    if (lib == nullptr) return k;
    look_up(lib, "EVP_MD_CTX_new", k.ctx_new);
    look_up(lib, "EVP_MD_CTX_free", k.ctx_free);
    look_up(lib, "EVP_sha256", k.sha256);
    look_up(lib, "EVP_DigestInit_ex", k.init);
    look_up(lib, "EVP_DigestUpdate", k.update);
    look_up(lib, "EVP_DigestFinal_ex", k.final);
    k.ok = k.ctx_new && k.ctx_free && k.sha256 && k.init && k.update && k.final;
    return k;
  }();
  return c;
}

}  // namespace

Sha256::Sha256() {
  const Crypto& c = crypto();
  if (!c.ok) return;
  EVP_MD_CTX* ctx = c.ctx_new();
  // Stored before init is tried, so the destructor frees the context even when init fails.
  ctx_ = ctx;
  ok_ = ctx != nullptr && c.init(ctx, c.sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) crypto().ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(const void* data, std::size_t n) {
  ok_ = ok_ && crypto().update(static_cast<EVP_MD_CTX*>(ctx_), data, n) == 1;
  bytes_ += n;
}

bool Sha256::finish(std::string& hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok_ = ok_ && crypto().final(static_cast<EVP_MD_CTX*>(ctx_), md, &len) == 1;
  if (!ok_) return false;
  static const char* digits = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xba gives 'b', then 'a'.
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  std::string hex;
  return h.finish(hex) ? hex : std::string();
}

}  // namespace common
