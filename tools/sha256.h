// SHA-256 of a file or of bytes in memory, through OpenSSL's libcrypto (EVP interface), written
// as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace upperlim_tool {

// Digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// Digest of the file at `path`, read in blocks. False, with a one-line message, when the file
// cannot be opened or read or the digest cannot be computed.
bool Sha256File(const std::string& path, std::string& hex, std::string& message);

}  // namespace upperlim_tool
