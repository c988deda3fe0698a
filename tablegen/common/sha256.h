// SHA-256 (FIPS 180-4) of a byte string, for the manifest of the shipped tables and for the
// integrity check of kept work pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tablegen {

// Incremental SHA-256: update() any number of times, then digest() once.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t len);
  std::array<std::uint8_t, 32> digest();

 private:
  void block(const std::uint8_t* p);
  std::uint32_t h_[8];
  std::uint8_t buf_[64];
  std::size_t buflen_ = 0;
  std::uint64_t total_ = 0;  // bytes hashed so far
};

// Digest as 64 lowercase hexadecimal digits.
std::string to_hex(const std::array<std::uint8_t, 32>& d);
// SHA-256 of a byte string, as hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace tablegen
