// Percent-encoding for the pieces of a URL (a path segment, a mail draft's subject or body).
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// Every byte outside RFC 3986's unreserved set (ASCII letters, digits, "-._~") becomes "%XX"
// with upper-case hex, so a piece with a space, "?", "#", "/" or a line feed stands for itself.
// UTF-8 is encoded byte by byte.
inline std::string percentEncoded(std::string_view piece) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(piece.size());
    for (const unsigned char c : piece) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace corvel
