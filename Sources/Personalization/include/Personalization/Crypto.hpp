// The two cryptographic primitives the store needs, on OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::crypto {

// Fills `out` from the system's secure random generator. False when that failed.
bool randomBytes(unsigned char* out, size_t count);
// HMAC-SHA256 of `message` under `key` (any length).
std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view message);
// Lower-case hexadecimal, two digits per byte, first byte first.
std::string hex(const unsigned char* bytes, size_t count);

} // namespace corvel::crypto
