// The verified-credential table: slots found by the digest's first bytes
// within a short probe window; an expired slot is free again.
#include "bind/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <string.h>

#include "clock.h"
#include "environment.h"

int CredentialCacheSeconds = DEFAULT_CREDENTIAL_SECONDS;

namespace {

const unsigned CACHE_SLOTS = 4096; /* a power of two */
const unsigned CACHE_PROBE = 4;
const int DIGEST_SIZE = 32;
const int CACHE_KEY_SIZE = 32;
/* The longest VELMORA_BIND_CACHE_SECONDS taken. */
const int MAX_CREDENTIAL_SECONDS = 3600;

struct CredentialRecord {
    unsigned char digest[DIGEST_SIZE];
    unsigned char stamp[DDB_STAMP_SIZE];
    long long expiresMs; /* 0: free */
};

pthread_mutex_t CacheLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t CacheOnce = PTHREAD_ONCE_INIT;
/* Guarded by CacheLock; CacheKey is written once, under CacheOnce. */
CredentialRecord Records[CACHE_SLOTS];
unsigned char CacheKey[CACHE_KEY_SIZE];
int CacheKeyMade = 0;

void MakeCacheKey(void) { CacheKeyMade = RAND_bytes(CacheKey, sizeof CacheKey) == 1; }

/* HMAC-SHA-256 over the full name, a zero byte and the password.  0 when
 * there is no key (no random source) or the digest fails: nothing is then
 * remembered at all. */
int CredentialDigest(const char *userName, const char *password, unsigned char *out) {
    pthread_once(&CacheOnce, MakeCacheKey);
    if (!CacheKeyMade) return 0;
    size_t nameLength = strlen(userName);
    size_t passwordLength = strlen(password);
    // One buffer: name, 0, password; cleared before it goes back.
    size_t total = nameLength + 1 + passwordLength;
    unsigned char local[DDB_MAX_NAME + 1 + 1024];
    if (total > sizeof local) return 0;
    memcpy(local, userName, nameLength);
    local[nameLength] = 0;
    memcpy(local + nameLength + 1, password, passwordLength);
    unsigned int length = 0;
    unsigned char *done = HMAC(EVP_sha256(), CacheKey, sizeof CacheKey, local, total, out, &length);
    OPENSSL_cleanse(local, total);
    return done != nullptr && length == (unsigned)DIGEST_SIZE;
}

unsigned SlotOf(const unsigned char *digest) {
    unsigned v = (unsigned)digest[0] | (unsigned)digest[1] << 8 | (unsigned)digest[2] << 16;
    return v & (CACHE_SLOTS - 1);
}

}  // namespace

void ReadCredentialCacheSetting(void) {
    ReadEnvironmentInt("VELMORA_BIND_CACHE_SECONDS", 0, MAX_CREDENTIAL_SECONDS,
                       &CredentialCacheSeconds);
}

int CredentialCacheHit(const char *userName, const char *password,
                       const unsigned char stamp[DDB_STAMP_SIZE]) {
    if (CredentialCacheSeconds <= 0 || !userName || !password || !password[0]) return 0;
    unsigned char digest[DIGEST_SIZE];
    if (!CredentialDigest(userName, password, digest)) return 0;
    long long now = MonotonicMs();
    unsigned slot = SlotOf(digest);
    int hit = 0;
    pthread_mutex_lock(&CacheLock);
    for (unsigned i = 0; i < CACHE_PROBE; i++) {
        CredentialRecord *r = &Records[(slot + i) & (CACHE_SLOTS - 1)];
        if (r->expiresMs == 0 || CRYPTO_memcmp(r->digest, digest, DIGEST_SIZE) != 0) continue;
        if (r->expiresMs > now && CRYPTO_memcmp(r->stamp, stamp, DDB_STAMP_SIZE) == 0)
            hit = 1;
        else
            r->expiresMs = 0;  // expired, or the entry has changed since
        break;
    }
    pthread_mutex_unlock(&CacheLock);
    OPENSSL_cleanse(digest, sizeof digest);
    return hit;
}

void CredentialCacheStore(const char *userName, const char *password,
                          const unsigned char stamp[DDB_STAMP_SIZE]) {
    if (CredentialCacheSeconds <= 0 || !userName || !password || !password[0]) return;
    unsigned char digest[DIGEST_SIZE];
    if (!CredentialDigest(userName, password, digest)) return;
    long long now = MonotonicMs();
    unsigned slot = SlotOf(digest);
    pthread_mutex_lock(&CacheLock);
    // The same credential's slot, else a free or expired one, else the one
    // that expires first.
    CredentialRecord *chosen = nullptr;
    for (unsigned i = 0; i < CACHE_PROBE; i++) {
        CredentialRecord *r = &Records[(slot + i) & (CACHE_SLOTS - 1)];
        if (r->expiresMs != 0 && CRYPTO_memcmp(r->digest, digest, DIGEST_SIZE) == 0) {
            chosen = r;
            break;
        }
        if (!chosen || (chosen->expiresMs > now && r->expiresMs < chosen->expiresMs)) chosen = r;
    }
    memcpy(chosen->digest, digest, DIGEST_SIZE);
    memcpy(chosen->stamp, stamp, DDB_STAMP_SIZE);
    chosen->expiresMs = now + (long long)CredentialCacheSeconds * 1000;
    pthread_mutex_unlock(&CacheLock);
    OPENSSL_cleanse(digest, sizeof digest);
}

void CredentialCacheClear(void) {
    pthread_mutex_lock(&CacheLock);
    memset(Records, 0, sizeof Records);
    pthread_mutex_unlock(&CacheLock);
}
