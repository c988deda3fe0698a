// SHA-256 of bytes in memory, through OpenSSL's libcrypto (EVP interface), written
// as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace upperlim_tool {

// Digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace upperlim_tool
