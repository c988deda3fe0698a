// SHA-256 of bytes and files through the table sets' libcrypto digest (tables/sha256.h).
#include "tools/sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tables/sha256.h"

namespace upperlim_tool {

// An empty result means the digest failed; no message is given.
std::string Sha256Hex(std::string_view bytes) {
  tables::detail::Sha256 h;
  h.update(bytes.data(), bytes.size());
  std::string hex;
  return h.finish(hex) ? hex : std::string();
}

// Hashes in pieces of 65536 bytes, so memory use does not grow with the file. hex is written only
// by finish, after the whole file was read.
bool Sha256File(const std::string& path, std::string& hex, std::string& message) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    message = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  tables::detail::Sha256 h;
  unsigned char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) h.update(buf, got);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and must
  // be asked before fclose ends the stream.
  const bool read_error = std::ferror(fp) != 0;
  std::fclose(fp);
  if (read_error) {
    message = "cannot read \"" + path + "\"";
    return false;
  }
  if (!h.finish(hex)) {
    message = "cannot compute the SHA-256 digest of \"" + path + "\"";
    return false;
  }
  return true;
}

}  // namespace upperlim_tool
