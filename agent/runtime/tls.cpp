// The TLS listener's server context, made from the PEM certificate and key
// files that the "Address Book Agent" object names, and made again from the
// same files on SIGHUP, so that a renewed certificate serves new
// connections without a restart.
//
// SSLContext is swapped and read for a new session under TLSContextLock
// only; a session keeps a reference of its own to the context it was made
// from, so an old context lives on until its last connection has ended.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <syslog.h>

#include "globals.h"
#include "runtime/runtime.h"

#define TLS_CONSOLE_LINE_SIZE (2 * SSL_PATH_SIZE + 2 * TLS_ERROR_TEXT_SIZE)

/* Guards SSLContext against the swap of a reload (listener, reload and
 * shutdown threads). */
static pthread_mutex_t TLSContextLock = PTHREAD_MUTEX_INITIALIZER;

/* The reason of the last OpenSSL failure, for the log. */
static void LastTLSError(char *text, size_t size) {
    unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        snprintf(text, size, "unknown error");
    } else {
        ERR_error_string_n(code, text, size);
    }
    ERR_clear_error();
}

/* Notes what failed and why, frees the half-made context; null. */
static SSL_CTX *FailTLSLoad(SSL_CTX *context, const char *what, const char *file,
                            TLSLoadFailure *failure) {
    if (failure != nullptr) {
        failure->what = what;
        failure->file = file;
        LastTLSError(failure->reason, sizeof failure->reason);
    } else {
        ERR_clear_error();
    }
    SSL_CTX_free(context);
    return nullptr;
}

SSL_CTX *LoadTLSContext(const char *certificateFile, const char *keyFile, TLSLoadFailure *failure) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return FailTLSLoad(nullptr, "library", "context", failure);
    // Nothing older than TLS 1.2; renegotiation would let one client make
    // the agent redo handshakes at will.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        return FailTLSLoad(context, "library", "version", failure);
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile) != 1) {
        return FailTLSLoad(context, "certificate", certificateFile, failure);
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        return FailTLSLoad(context, "key", keyFile, failure);
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return FailTLSLoad(context, "key (it does not match the certificate)", keyFile, failure);
    }
    return context;
}

int SetupSSLContext(void) {
    if (SSLCertificateFile[0] == '\0' || SSLKeyFile[0] == '\0') {
        syslog(LOG_INFO,
               "No TLS certificate and key configured (Velmora:SSL Certificate, "
               "Velmora:SSL Key): LDAP over TLS not started");
        return 0;
    }
    TLSLoadFailure failure;
    SSL_CTX *context = LoadTLSContext(SSLCertificateFile, SSLKeyFile, &failure);
    if (context == nullptr) {
        syslog(LOG_ERR, "Cannot load the TLS %s %s: %s; LDAP over TLS not started", failure.what,
               failure.file, failure.reason);
        char line[TLS_CONSOLE_LINE_SIZE];
        snprintf(line, sizeof line,
                 "\rPINDAR: Cannot load the TLS %s %s (%s); LDAP over TLS not started\n",
                 failure.what, failure.file, failure.reason);
        WriteConsole(line);
        return 0;
    }
    pthread_mutex_lock(&TLSContextLock);
    SSLContext = context;
    __atomic_store_n(&StartTLSSessions, &NewTLSSession, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&TLSContextLock);
    // A TLS port of 0 turns the TLS listener off; StartTLS on the plain port
    // still uses the certificate.
    if (LDAP_SSL_LISTEN_PORT == 0)
        syslog(LOG_INFO,
               "LDAP over TLS is off (Velmora:SSL Port 0); StartTLS on port %d uses certificate %s",
               LDAP_LISTEN_PORT, SSLCertificateFile);
    else
        syslog(LOG_INFO, "LDAP over TLS on port %d with certificate %s", LDAP_SSL_LISTEN_PORT,
               SSLCertificateFile);
    return 1;
}

int ReloadSSLContext(void) {
    pthread_mutex_lock(&TLSContextLock);
    int inService = SSLContext != nullptr;
    pthread_mutex_unlock(&TLSContextLock);
    // Only a pair that is serving is renewed: starting a listener that
    // start-up did not start is a change of configuration, left to a
    // restart.
    if (!inService) {
        if (SSLCertificateFile[0] != '\0' && SSLKeyFile[0] != '\0')
            syslog(LOG_INFO, "Reload: LDAP over TLS is not running; a restart starts it");
        return 0;
    }
    TLSLoadFailure failure;
    SSL_CTX *context = LoadTLSContext(SSLCertificateFile, SSLKeyFile, &failure);
    if (context == nullptr) {
        syslog(LOG_ERR,
               "Reload: cannot load the TLS %s %s: %s; the previous certificate stays in service",
               failure.what, failure.file, failure.reason);
        return 0;
    }
    pthread_mutex_lock(&TLSContextLock);
    SSL_CTX *old = SSLContext;
    // The shutdown may have released the context meanwhile: then nothing
    // is put back.
    if (old != nullptr && !IsExiting()) {
        SSLContext = context;
        context = old;
    }
    pthread_mutex_unlock(&TLSContextLock);
    int swapped = context == old;
    SSL_CTX_free(context);
    if (swapped)
        syslog(LOG_INFO, "Reload: TLS certificate %s and key %s loaded for new connections",
               SSLCertificateFile, SSLKeyFile);
    return swapped;
}

SSL *NewTLSSession(void) {
    pthread_mutex_lock(&TLSContextLock);
    SSL *session = SSLContext != nullptr ? SSL_new(SSLContext) : nullptr;
    pthread_mutex_unlock(&TLSContextLock);
    return session;
}

void FreeSSLContext(void) {
    pthread_mutex_lock(&TLSContextLock);
    SSL_CTX *context = SSLContext;
    SSLContext = nullptr;
    __atomic_store_n(&StartTLSSessions, (TLSSessionSource) nullptr, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&TLSContextLock);
    SSL_CTX_free(context);
}
