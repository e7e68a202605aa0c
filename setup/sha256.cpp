// SHA-256 through OpenSSL's libcrypto (its EVP digest interface).
#include "setup/sha256.h"

#include <openssl/evp.h>

namespace psl::setup {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // It fails only when libcrypto cannot make a digest at all; then no checksum matches a
  // recorded one, and what the set-up wrote counts as changed: left alone, never overwritten.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace psl::setup
