// Secure random bytes and HMAC-SHA256 through OpenSSL.
#include "Personalization/Crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace corvel::crypto {

bool randomBytes(unsigned char* out, size_t count) {
    if (count > static_cast<size_t>(INT_MAX)) return false;
    return RAND_bytes(out, static_cast<int>(count)) == 1;
}

std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    // An empty key still needs a valid pointer.
    static const unsigned char empty = 0;
    const void* keyBytes = key.empty() ? static_cast<const void*>(&empty) : key.data();
    HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return digest;
}

std::string hex(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

} // namespace corvel::crypto
