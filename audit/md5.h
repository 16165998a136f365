/*
 * md5.h - MD5 message digest under the interface of RFC 1321's reference
 * implementation (MD5Init, MD5Update, MD5Final), exported by qrtaudit under
 * these names.  The digest itself is OpenSSL's; this module only adapts its
 * streaming interface.  Used by the summary writer for the control
 * identifier; any thread may use its own context.
 */
#ifndef QRTAUDIT_MD5_H
#define QRTAUDIT_MD5_H

/* Bytes of an MD5 digest. */
#define MD5_DIGEST_SIZE 16

extern "C" {

/* A running digest.  MD5Init takes an OpenSSL digest context that MD5Final
 * gives back, so every MD5Init must be followed by one MD5Final. */
typedef struct MD5_CTX {
    void *evp;  /* the OpenSSL digest context; NULL when it could not be made */
    int failed; /* 1 when a step failed: MD5Final then yields all zeros */
} MD5_CTX;

/* Starts a digest in context. */
void MD5Init(MD5_CTX *context);
/* Feeds length bytes of input (any bytes, NULs included). */
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int length);
/* Writes the 16 digest bytes to digest and releases the context's
 * resources; the context must be started again before reuse.  When any
 * step failed (out of memory), digest is all zeros. */
void MD5Final(unsigned char digest[MD5_DIGEST_SIZE], MD5_CTX *context);

}  // extern "C"

#endif
