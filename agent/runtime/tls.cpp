// The TLS listener's server context, made from the PEM certificate and key
// files that the "Address Book Agent" object names.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <syslog.h>

#include "globals.h"
#include "runtime/runtime.h"

#define TLS_ERROR_TEXT_SIZE 256
#define TLS_CONSOLE_LINE_SIZE (2 * SSL_PATH_SIZE + 2 * TLS_ERROR_TEXT_SIZE)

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

static int FailTLSSetup(SSL_CTX *context, const char *what, const char *file) {
    char reason[TLS_ERROR_TEXT_SIZE];
    LastTLSError(reason, sizeof reason);
    syslog(LOG_ERR, "Cannot load the TLS %s %s: %s; LDAP over TLS not started", what, file, reason);
    char line[TLS_CONSOLE_LINE_SIZE];
    snprintf(line, sizeof line,
             "\rPINDAR: Cannot load the TLS %s %s (%s); LDAP over TLS not started\n", what, file,
             reason);
    WriteConsole(line);
    SSL_CTX_free(context);
    return 0;
}

int SetupSSLContext(void) {
    if (SSLCertificateFile[0] == '\0' || SSLKeyFile[0] == '\0') {
        syslog(LOG_INFO,
               "No TLS certificate and key configured (Velmora:SSL Certificate, "
               "Velmora:SSL Key): LDAP over TLS not started");
        return 0;
    }
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return FailTLSSetup(nullptr, "library", "context");
    // Nothing older than TLS 1.2; renegotiation would let one client make
    // the agent redo handshakes at will.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        return FailTLSSetup(context, "library", "version");
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(context, SSLCertificateFile) != 1) {
        return FailTLSSetup(context, "certificate", SSLCertificateFile);
    }
    if (SSL_CTX_use_PrivateKey_file(context, SSLKeyFile, SSL_FILETYPE_PEM) != 1) {
        return FailTLSSetup(context, "key", SSLKeyFile);
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return FailTLSSetup(context, "key (it does not match the certificate)", SSLKeyFile);
    }
    SSLContext = context;
    syslog(LOG_INFO, "LDAP over TLS on port %d with certificate %s", LDAP_SSL_LISTEN_PORT,
           SSLCertificateFile);
    return 1;
}
