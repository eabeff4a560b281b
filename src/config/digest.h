// SHA-256 digests (OpenSSL libcrypto).
#pragma once

#include <string>
#include <string_view>

namespace korvane::config {

// Lower-case hexadecimal SHA-256 of `bytes` (64 digits).
std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::config
