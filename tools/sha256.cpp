// SHA-256 through libcrypto's EVP digest interface.
#include "tools/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace upperlim_tool {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

std::string Hex(const unsigned char* digest, unsigned int len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Ctx ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    return std::string();
  return Hex(digest, len);
}

bool Sha256File(const std::string& path, std::string& hex, std::string& message) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    message = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  Ctx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  unsigned char buf[1 << 16];
  std::size_t got;
  while (ok && (got = std::fread(buf, 1, sizeof buf, fp)) > 0)
    ok = EVP_DigestUpdate(ctx.get(), buf, got) == 1;
  const bool read_error = std::ferror(fp) != 0;
  std::fclose(fp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (read_error) {
    message = "cannot read \"" + path + "\"";
    return false;
  }
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    message = "cannot compute the SHA-256 digest of \"" + path + "\"";
    return false;
  }
  hex = Hex(digest, len);
  return true;
}

}  // namespace upperlim_tool
