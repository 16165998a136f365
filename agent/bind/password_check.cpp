// The dummy check: PBKDF2-SHA-512 of the given password under a random
// salt made at start, at the directory's cost for new hashes, its result
// discarded.
#include "bind/password_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "globals.h"

namespace {

const int DUMMY_SALT_SIZE = 16;
const int DUMMY_HASH_SIZE = 64;
/* The cost range taken from VELMORA_PBKDF2_ITERATIONS, as the directory
 * takes it. */
const long MAX_DUMMY_ITERATIONS = 1000000;

pthread_once_t DummyOnce = PTHREAD_ONCE_INIT;
/* Written once under DummyOnce. */
unsigned char DummySalt[DUMMY_SALT_SIZE];
int DummyIterations = DEFAULT_DUMMY_ITERATIONS;
/* Microseconds the last dummy check took; 0 until one has run. */
long long DummyMicroseconds = 0;

void InitDummy(void) {
    if (RAND_bytes(DummySalt, sizeof DummySalt) != 1) memset(DummySalt, 0x5a, sizeof DummySalt);
    const char *text = getenv("VELMORA_PBKDF2_ITERATIONS");
    if (text && *text) {
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        if (*end == 0 && v >= 1 && v <= MAX_DUMMY_ITERATIONS) DummyIterations = (int)v;
    }
}

long long NowMicroseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

void SpendDummyCheck(const char *password) {
    pthread_once(&DummyOnce, InitDummy);
    const char *text = password ? password : "";
    unsigned char hash[DUMMY_HASH_SIZE];
    long long started = NowMicroseconds();
    PKCS5_PBKDF2_HMAC(text, (int)strlen(text), DummySalt, sizeof DummySalt, DummyIterations,
                      EVP_sha512(), sizeof hash, hash);
    OPENSSL_cleanse(hash, sizeof hash);
    __atomic_store_n(&DummyMicroseconds, NowMicroseconds() - started, __ATOMIC_RELAXED);
}

int VerifyWithEqualWork(const char *userName, const char *password, DDBValueStruct *vs) {
    long long started = NowMicroseconds();
    int verified = userName && password && password[0] && DDBVerifyPassword(userName, password, vs);
    if (verified) return 1;
    long long spent = NowMicroseconds() - started;
    long long dummy = __atomic_load_n(&DummyMicroseconds, __ATOMIC_RELAXED);
    // A refusal quicker than half a hash had no hash to check: no user, no
    // password hash, an empty password or a storage failure.
    if (dummy == 0 || spent < dummy / 2) SpendDummyCheck(password);
    return 0;
}
