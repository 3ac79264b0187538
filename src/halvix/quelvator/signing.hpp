// The pure C++ side of request signing: digests, path coding and time stamps. Nothing here
// touches Python, so every piece can be reasoned about (and benchmarked) on its own.
//
//   auto key = halvix::sigv4::hmac_sha256("AWS4" + secret, "20240102");
//   std::string path = halvix::sigv4::canonical_path("/a b/%7e");   // "/a%20b/~"
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace halvix::sigv4 {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two characters per byte.
std::string hex(const Digest& digest);

inline std::string_view bytes_of(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// A request path as it is signed: percent-escapes decoded (an invalid UTF-8 result is repaired
// with U+FFFD as the interpreter's "replace" handler does), then every byte outside the
// unreserved set and "/" escaped again with upper-case hexadecimal. `utf8` is the path's
// UTF-8 text; a path is thus encoded exactly once, whether it came encoded or not.
std::string canonical_path(std::string_view utf8);

// The signing time, cut to whole seconds, in its two signed forms.
struct Stamp {
    std::string amzdate;    // 20240102T030405Z
    std::string datestamp;  // 20240102
};

// Fails (false) for a time outside the years 1 to 9999.
bool stamp_of(double seconds_since_epoch, Stamp& out);

}  // namespace halvix::sigv4
