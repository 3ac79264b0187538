// Digests through OpenSSL, path coding and time stamps for request signing.
#include "signing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include <openssl/evp.h>
#include <vk/numbers.hpp>

namespace halvix::sigv4 {

namespace {

// OpenSSL looks an algorithm up by name on each one-shot call; fetching SHA-256 once and
// reusing a context per thread keeps a digest to the hashing itself.
const EVP_MD* sha256_method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

class Hasher {
  public:
    Hasher() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || sha256_method() == nullptr) throw std::bad_alloc();
    }
    ~Hasher() { EVP_MD_CTX_free(context_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void start() { EVP_DigestInit_ex2(context_, sha256_method(), nullptr); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    Digest finish() {
        Digest out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, out.data(), &length);
        return out;
    }

  private:
    EVP_MD_CTX* context_;
};

Hasher& hasher() {
    thread_local Hasher one;
    return one;
}

constexpr std::size_t kBlock = 64;  // SHA-256's block size, the HMAC key length

}  // namespace

Digest sha256(std::string_view data) {
    Hasher& h = hasher();
    h.start();
    h.add(data.data(), data.size());
    return h.finish();
}

// RFC 2104: H((K ^ opad) || H((K ^ ipad) || message)), a key longer than a block hashed first.
Digest hmac_sha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, kBlock> block{};
    if (key.size() > kBlock) {
        const Digest hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<unsigned char, kBlock> pad{};
    Hasher& h = hasher();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    h.start();
    h.add(pad.data(), pad.size());
    h.add(message.data(), message.size());
    const Digest inner = h.finish();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    h.start();
    h.add(pad.data(), pad.size());
    h.add(inner.data(), inner.size());
    return h.finish();
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (vk::is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" followed by two hexadecimal digits stands for that byte; anything else is itself.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

bool within(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `at`, or, when it is ill-formed, the
// negated length of its maximal subpart (at least 1), which becomes one U+FFFD: the rule
// the interpreter's decoder follows with errors="replace".
int sequence_at(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (within(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (within(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (within(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return -k;
        const auto byte = static_cast<unsigned char>(bytes[at + k]);
        const bool fits = k == 1 ? within(byte, second_low, second_high) : within(byte, 0x80, 0xBF);
        if (!fits) return -k;
    }
    return length;
}

bool unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           vk::is_digit(static_cast<char>(byte)) || byte == '-' || byte == '.' || byte == '_' ||
           byte == '~' || byte == '/';
}

void percent_encode_byte(unsigned char byte, std::string& out) {
    if (unreserved(byte)) {
        out.push_back(static_cast<char>(byte));
    } else {
        out.push_back('%');
        out.push_back(kUpperHex[byte >> 4]);
        out.push_back(kUpperHex[byte & 0x0F]);
    }
}

}  // namespace

std::string hex(const Digest& digest) {
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        out.push_back(kLowerHex[byte >> 4]);
        out.push_back(kLowerHex[byte & 0x0F]);
    }
    return out;
}

std::string canonical_path(std::string_view utf8) {
    const std::string bytes = percent_decode(utf8);
    std::string out;
    out.reserve(bytes.size() * 3);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int length = sequence_at(bytes, at);
        if (length > 0) {
            for (int k = 0; k < length; ++k)
                percent_encode_byte(static_cast<unsigned char>(bytes[at + k]), out);
            at += static_cast<std::size_t>(length);
        } else {
            out += "%EF%BF%BD";  // U+FFFD
            at += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

bool stamp_of(double seconds_since_epoch, Stamp& out) {
    const double whole = std::floor(seconds_since_epoch);
    // Years 1 to 9999, as the interpreter's datetime allows.
    if (!(whole >= -62135596800.0 && whole < 253402300800.0)) return false;
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return false;
    char amzdate[64];
    std::snprintf(amzdate, sizeof amzdate, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    out.amzdate = amzdate;
    out.datestamp = out.amzdate.substr(0, 8);
    return true;
}

}  // namespace halvix::sigv4
