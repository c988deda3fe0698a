// SHA-256 of bytes through the table sets' libcrypto digest (tables/sha256.h).
#include "tools/sha256.h"

#include "tables/sha256.h"

namespace upperlim_tool {

// An empty result means the digest failed; no message is given.
std::string Sha256Hex(std::string_view bytes) {
  tables::detail::Sha256 h;
  h.update(bytes.data(), bytes.size());
  std::string hex;
  return h.finish(hex) ? hex : std::string();
}

}  // namespace upperlim_tool
