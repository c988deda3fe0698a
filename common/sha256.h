// SHA-256 of a stream of bytes, by the system's libcrypto, which is opened on the first use: a
// program that never hashes (the batch program outside --version) never loads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  std::uint64_t bytes() const { return bytes_; }
  // Lower-case hex of the digest of every byte given; false when the library could not be used.
  bool finish(std::string& hex);

 private:
  void* ctx_ = nullptr;
  bool ok_ = false;
  std::uint64_t bytes_ = 0;
};

// Lower-case hex of the digest of `bytes`; empty when the library could not be used.
std::string sha256_hex(std::string_view bytes);

}  // namespace common
