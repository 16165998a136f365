/*
 * runtime_support.h - small helpers shared by the runtime's and channels'
 * tests: a connected TCP pair on 127.0.0.1, a self-signed certificate,
 * reads with a deadline.
 * Header-only; used on the test's own thread.
 */
#ifndef VELMORA_TESTS_RUNTIME_SUPPORT_H
#define VELMORA_TESTS_RUNTIME_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace runtime_test {

inline int CountOccurrences(const std::string &text, const std::string &what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

/* A connected TCP pair over 127.0.0.1: server() is the accepted end. */
class TcpPair {
  public:
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, (struct sockaddr *)&a, &len) != 0) {
            close(listener);
            return;
        }
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client_, (struct sockaddr *)&a, sizeof a) == 0) {
            len = sizeof peer_;
            server_ = accept(listener, (struct sockaddr *)&peer_, &len);
        }
        close(listener);
    }
    ~TcpPair() {
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
    }
    int client() const { return client_; }
    int server() const { return server_; }
    const struct sockaddr_in &peer() const { return peer_; }
    /* The server end changes owner (a Connection closes it). */
    int TakeServer() {
        int fd = server_;
        server_ = -1;
        return fd;
    }
    void CloseClient() {
        if (client_ >= 0) close(client_);
        client_ = -1;
    }
    /* Ends the client side with a reset instead of a FIN. */
    void ResetClient() {
        struct linger l = {1, 0};
        setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        CloseClient();
    }

  private:
    int client_ = -1;
    int server_ = -1;
    struct sockaddr_in peer_ {};
};

/* A fresh P-256 key and a self-signed certificate for CN=localhost, as PEM
 * texts. */
inline bool MakeSelfSignedPem(std::string *certPem, std::string *keyPem) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) return false;
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"localhost", -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    BIO *cb = BIO_new(BIO_s_mem());
    BIO *kb = BIO_new(BIO_s_mem());
    ok = ok && PEM_write_bio_X509(cb, cert) == 1 &&
         PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
        char *data = nullptr;
        long n = BIO_get_mem_data(cb, &data);
        certPem->assign(data, (size_t)n);
        n = BIO_get_mem_data(kb, &data);
        keyPem->assign(data, (size_t)n);
    }
    BIO_free(cb);
    BIO_free(kb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

/* A TLS server context holding a fresh self-signed certificate and its
 * key; nullptr when OpenSSL cannot make one.  The caller frees it. */
inline SSL_CTX *MakeSelfSignedServerContext() {
    std::string certPem, keyPem;
    if (!MakeSelfSignedPem(&certPem, &keyPem)) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    BIO *cb = BIO_new_mem_buf(certPem.data(), (int)certPem.size());
    BIO *kb = BIO_new_mem_buf(keyPem.data(), (int)keyPem.size());
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

/* Reads until n bytes arrived or the peer closed or timeoutMs passed. */
inline std::string ReadBytes(int fd, size_t n, int timeoutMs) {
    std::string got;
    long deadline = NowMs() + timeoutMs;
    while (got.size() < n) {
        long left = deadline - NowMs();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        char buf[8192];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

}  // namespace runtime_test

#endif
