/*
 * Hashes bytes with libcrypto in a single call and spells the digest out in hexadecimal.
 */
#include "config/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvane::config {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");  // only on allocation failure inside libcrypto
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first, so the byte 0xA7 becomes "a7".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

}  // namespace korvane::config
