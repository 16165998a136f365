// Password hashes ({PBKDF2-SHA512}<iterations>$<salt>$<hash>, salt and hash
// in standard base64) and the base64 coding they and the import format use
// (OpenSSL's, with a strict check of the text before it is decoded).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store.h"

namespace velmora_directory {

namespace {

const char kScheme[] = "{PBKDF2-SHA512}";
constexpr int kDefaultIterations = 210000;
// A stored hash names its own cost.  Anyone who can plant a value must not
// be able to make one bind cost minutes of CPU, so higher counts are
// refused outright rather than computed.
constexpr long kMaxIterations = 1000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 64;
constexpr size_t kMinStoredBytes = 16;  // salt and hash shorter than this are not ours

bool IsBase64Digit(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

struct ParsedHash {
    long iterations = 0;
    std::string salt;
    std::string hash;
};

bool ParseHash(const std::string &stored, ParsedHash *out) {
    const size_t schemeLen = sizeof(kScheme) - 1;
    if (stored.compare(0, schemeLen, kScheme) != 0) return false;
    size_t d1 = stored.find('$', schemeLen);
    if (d1 == std::string::npos) return false;
    size_t d2 = stored.find('$', d1 + 1);
    if (d2 == std::string::npos) return false;
    std::string count = stored.substr(schemeLen, d1 - schemeLen);
    if (count.empty() || count.size() > 9) return false;
    for (char c : count)
        if (c < '0' || c > '9') return false;
    out->iterations = std::strtol(count.c_str(), nullptr, 10);
    if (out->iterations < 1 || out->iterations > kMaxIterations) return false;
    if (!Base64Decode(stored.substr(d1 + 1, d2 - d1 - 1), &out->salt)) return false;
    if (!Base64Decode(stored.substr(d2 + 1), &out->hash)) return false;
    return out->salt.size() >= 8 && out->salt.size() <= 64 && out->hash.size() >= kMinStoredBytes &&
           out->hash.size() <= kHashBytes;
}

}  // namespace

std::string Base64Encode(const std::string &bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

bool Base64Decode(const std::string &text, std::string *bytes) {
    bytes->clear();
    // OpenSSL's decoder passes over blanks around the text and counts the
    // padding as bytes: only whole groups of the alphabet, with one or two
    // "=" at the very end, are taken, and the padding is taken off again.
    if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT32_MAX)) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        padding++;
    for (size_t i = 0; i + padding < text.size(); i++)
        if (!IsBase64Digit(static_cast<unsigned char>(text[i]))) return false;
    if (text.empty()) return true;
    bytes->resize(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&(*bytes)[0]),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < padding) {
        bytes->clear();
        return false;
    }
    bytes->resize(static_cast<size_t>(n) - padding);
    return true;
}

int PasswordIterations() {
    const char *env = std::getenv("VELMORA_PBKDF2_ITERATIONS");
    if (!env || !*env) return kDefaultIterations;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (errno != 0 || *end != 0 || v < 1 || v > kMaxIterations) return kDefaultIterations;
    return static_cast<int>(v);
}

std::string HashPassword(const std::string &password, int iterations) {
    if (iterations < 1 || iterations > kMaxIterations) return "";
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          iterations, EVP_sha512(), sizeof hash, hash) != 1)
        return "";
    std::string out = kScheme + std::to_string(iterations) + "$" +
                      Base64Encode(std::string(reinterpret_cast<char *>(salt), sizeof salt)) + "$" +
                      Base64Encode(std::string(reinterpret_cast<char *>(hash), sizeof hash));
    OPENSSL_cleanse(hash, sizeof hash);
    return out;
}

bool IsSupportedPasswordHash(const std::string &stored) {
    ParsedHash parsed;
    return ParseHash(stored, &parsed);
}

bool LooksLikeSchemeValue(const std::string &stored) {
    if (stored.size() < 3 || stored[0] != '{') return false;
    size_t close = stored.find('}');
    if (close == std::string::npos || close < 2 || close > 32) return false;
    for (size_t i = 1; i < close; i++) {
        char c = stored[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    }
    return true;
}

bool VerifyPasswordHash(const std::string &stored, const char *password) {
    if (!password || password[0] == 0) return false;
    ParsedHash parsed;
    if (!ParseHash(stored, &parsed)) return false;
    unsigned char computed[kHashBytes];
    size_t len = parsed.hash.size();
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                          reinterpret_cast<const unsigned char *>(parsed.salt.data()),
                          static_cast<int>(parsed.salt.size()), static_cast<int>(parsed.iterations),
                          EVP_sha512(), static_cast<int>(len), computed) != 1)
        return false;
    bool same = CRYPTO_memcmp(computed, parsed.hash.data(), len) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return same;
}

}  // namespace velmora_directory
