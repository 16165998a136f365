// MD5 over OpenSSL's EVP interface: the low-level MD5_Init family is
// deprecated in OpenSSL 3, and writing the digest by hand buys nothing.
#include "md5.h"

#include <openssl/evp.h>
#include <string.h>

extern "C" {

void MD5Init(MD5_CTX *context) {
    EVP_MD_CTX *evp = EVP_MD_CTX_new();
    context->evp = evp;
    context->failed = 0;
    if (!evp || EVP_DigestInit_ex(evp, EVP_md5(), NULL) != 1) context->failed = 1;
}

void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int length) {
    if (context->failed || length == 0) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context->evp), input, length) != 1)
        context->failed = 1;
}

void MD5Final(unsigned char digest[MD5_DIGEST_SIZE], MD5_CTX *context) {
    EVP_MD_CTX *evp = static_cast<EVP_MD_CTX *>(context->evp);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (context->failed || EVP_DigestFinal_ex(evp, out, &outLength) != 1 ||
        outLength != MD5_DIGEST_SIZE) {
        memset(digest, 0, MD5_DIGEST_SIZE);
    } else {
        memcpy(digest, out, MD5_DIGEST_SIZE);
    }
    EVP_MD_CTX_free(evp);
    context->evp = NULL;
    context->failed = 1;
}

}  // extern "C"
