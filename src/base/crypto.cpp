/*
 * Hashing, random identifiers and text encodings, passing raw bytes around in std::string. The
 * one-shot, streaming and HMAC forms of SHA-256 share digest(), which finalises a context, so a
 * context needs SHA256_Init before it can hash again. Random bytes come from the kernel and feed
 * the UUIDs. The two Base64 encoders share one routine that differs by alphabet and padding, while
 * the decoder accepts just the URL-safe alphabet.
 */
#include "base/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

// The low-level digest, deprecated in OpenSSL 3, links only the hash itself. The EVP layer and
// RAND_bytes pull in libcrypto's provider tables, whose relocated pages every start of the
// executable copies.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/files.h"

namespace vorn::base::crypto {

namespace {
std::string digest(SHA256_CTX& ctx) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &ctx);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}
}  // namespace

std::string Sha256(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  return digest(ctx);
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift from going negative: 0xE3 gives index 14, then 3, so "e3".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

Sha256Stream::~Sha256Stream() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256Stream::Update(std::string_view data) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::Hex() { return crypto::Hex(digest(*static_cast<SHA256_CTX*>(ctx_))); }

// HMAC is H((k ^ 0x5c) || H((k ^ 0x36) || data)). A key over one 64-byte block is replaced by its
// 32-byte hash, and the result is filled with zero bytes to a full block before the two pads are
// made.
std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string k = key.size() > kBlock ? Sha256(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string pad(kBlock, '\0');
  SHA256_CTX ctx;
  for (size_t i = 0; i < kBlock; i++) pad[i] = static_cast<char>(k[i] ^ 0x36);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad.data(), kBlock);
  SHA256_Update(&ctx, data.data(), data.size());
  std::string inner = digest(ctx);
  for (size_t i = 0; i < kBlock; i++) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad.data(), kBlock);
  SHA256_Update(&ctx, inner.data(), inner.size());
  return digest(ctx);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has. For n = 0 it makes no call and returns an empty string.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("crypto/rand: read failed: " + files::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> UUIDv4() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  std::string& r = *b;
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. The top two bits of byte
  // 8 become the variant 10, so 0xFF turns into 0xBF. The other 122 bits stay random.
  r[6] = static_cast<char>((static_cast<unsigned char>(r[6]) & 0x0F) | 0x40);
  r[8] = static_cast<char>((static_cast<unsigned char>(r[8]) & 0x3F) | 0x80);
  std::string h = Hex(r);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

namespace {
std::string base64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  while (i + 3 <= in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  // One or two bytes are left over, giving two or three characters. For "M" (0x4D) v is 0x4D0000,
  // the indexes are 19 and 16, and the text is "TQ", or "TQ==" with padding.
  size_t rem = in.size() - i;
  if (rem) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rem == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rem == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += rem == 2 ? "=" : "==";
  }
  return out;
}
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64RawURL(std::string_view bytes) { return base64(bytes, kURL, false); }
std::string Base64Std(std::string_view bytes) { return base64(bytes, kStd, true); }

Result<std::string> DecodeBase64RawURL(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits shifted out at the top were already written: at most 6 bits are pending before 6
    // more arrive. For "TQ", acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is "M".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single character left over carries 6 bits, too few for a byte. Padding never gets this far,
  // since "=" is refused in the loop.
  if (text.size() % 4 == 1)
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  return out;
}

uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    // The product wraps modulo 2^64, as FNV-1a expects; unsigned arithmetic makes that well
    // defined.
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace vorn::base::crypto
