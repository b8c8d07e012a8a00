#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::base::crypto {

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex characters

// SHA-256 of data handed over in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string Hex();  // 64 lower-case hex characters; ends the stream

 private:
  void* ctx_;
};
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string Hex(std::string_view bytes);
// Cryptographically secure random bytes (the kernel's getrandom).
Result<std::string> RandomBytes(size_t n);
// Version-4 UUID, lower-case canonical form.
Result<std::string> UUIDv4();
std::string Base64RawURL(std::string_view bytes);  // URL-safe alphabet, no padding
std::string Base64Std(std::string_view bytes);     // standard alphabet, padded
Result<std::string> DecodeBase64RawURL(std::string_view text);
uint64_t Fnv1a64(std::string_view data);

}  // namespace vorn::base::crypto
