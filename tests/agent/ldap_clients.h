/*
 * ldap_clients.h - real LDAP clients for the black-box tests of searches:
 * a libldap session with every search parameter a client can set, the
 * ldapsearch program, and a 127.0.0.1 listener on a free port that serves
 * each client with a connection thread as the agent's listener does.
 *
 * Header-only; used on the test's own thread.  Make the listener after the
 * settings of the test and let it go before they change back: each
 * connection thread reads the settings of its own test.
 */
#ifndef VELMORA_TEST_LDAP_CLIENTS_H
#define VELMORA_TEST_LDAP_CLIENTS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"

namespace ldap_clients {

struct Entry {
    std::string dn;
    /* In wire order; a typesOnly answer has types with no values. */
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

    std::string Get(const std::string &type) const {
        for (const auto &a : attributes)
            if (a.first == type) return a.second.empty() ? "<no value>" : a.second[0];
        return "<none>";
    }
    std::string Types() const {
        std::string out;
        for (const auto &a : attributes) out += (out.empty() ? "" : ",") + a.first;
        return out;
    }
    size_t ValueCount() const {
        size_t n = 0;
        for (const auto &a : attributes) n += a.second.size();
        return n;
    }
};

inline std::vector<std::string> Dns(const std::vector<Entry> &entries) {
    std::vector<std::string> out;
    for (const Entry &e : entries) out.push_back(e.dn);
    return out;
}

/* What one libldap search asks for. */
struct Query {
    std::string base;
    std::string filter;
    int scope = LDAP_SCOPE_SUBTREE;
    std::vector<std::string> attributes;  // empty: all
    int typesOnly = 0;
    int sizeLimit = 0;
};

/* One libldap session; every operation waits at most a few seconds. */
class LdapClient {
  public:
    explicit LdapClient(int port) {
        setenv("LDAPNOINIT", "1", 1);  // no ldap.conf or ldaprc of the machine
        std::string url = "ldap://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(ldap_initialize(&ld_, url.c_str()), LDAP_SUCCESS);
        int version = LDAP_VERSION3;
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
        struct timeval limit = {5, 0};
        ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &limit);
        ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &limit);
        ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    }
    ~LdapClient() {
        if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    }
    LdapClient(const LdapClient &) = delete;
    LdapClient &operator=(const LdapClient &) = delete;

    int Bind(const std::string &name, const std::string &password) {
        struct berval cred;
        cred.bv_val = const_cast<char *>(password.c_str());
        cred.bv_len = password.size();
        return ldap_sasl_bind_s(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                                nullptr);
    }

    /* The entries of one search; *rc receives the result code (without rc,
     * anything but success is a test failure). */
    std::vector<Entry> Search(const Query &q, int *rc = nullptr) {
        std::vector<Entry> out;
        struct timeval limit = {5, 0};
        LDAPMessage *result = nullptr;
        std::vector<char *> attrs;
        for (const std::string &a : q.attributes) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        int code = ldap_search_ext_s(ld_, q.base.c_str(), q.scope, q.filter.c_str(),
                                     q.attributes.empty() ? nullptr : attrs.data(), q.typesOnly,
                                     nullptr, nullptr, &limit, q.sizeLimit, &result);
        if (rc)
            *rc = code;
        else
            EXPECT_EQ(code, LDAP_SUCCESS) << q.filter << ": " << ldap_err2string(code);
        out = Entries(result);
        if (result) ldap_msgfree(result);
        return out;
    }

    /* One page of a paged search (RFC 2696): *cookie is sent (empty for
     * the first page) and replaced by the one the agent returned (empty
     * after the last page, or when the answer carried no control); *rc
     * receives the result code. */
    std::vector<Entry> SearchPage(const Query &q, int pageSize, std::string *cookie, int *rc) {
        struct berval value = {cookie->size(), const_cast<char *>(cookie->data())};
        LDAPControl *page = nullptr;
        EXPECT_EQ(ldap_create_page_control(ld_, pageSize, &value, 0, &page), LDAP_SUCCESS);
        LDAPControl *controls[] = {page, nullptr};
        std::vector<char *> attrs;
        for (const std::string &a : q.attributes) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        struct timeval limit = {5, 0};
        LDAPMessage *result = nullptr;
        *rc = ldap_search_ext_s(ld_, q.base.c_str(), q.scope, q.filter.c_str(),
                                q.attributes.empty() ? nullptr : attrs.data(), q.typesOnly,
                                controls, nullptr, &limit, q.sizeLimit, &result);
        ldap_control_free(page);
        std::vector<Entry> out = Entries(result);
        cookie->clear();
        LDAPMessage *done = result ? ldap_first_message(ld_, result) : nullptr;
        while (done && ldap_msgtype(done) != LDAP_RES_SEARCH_RESULT)
            done = ldap_next_message(ld_, done);
        LDAPControl **returned = nullptr;
        int code = 0;
        if (done && ldap_parse_result(ld_, done, &code, nullptr, nullptr, nullptr, &returned, 0) ==
                        LDAP_SUCCESS) {
            *rc = code;
            LDAPControl *response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
            ber_int_t estimate = 0;
            struct berval next = {0, nullptr};
            if (response &&
                ldap_parse_pageresponse_control(ld_, response, &estimate, &next) == LDAP_SUCCESS) {
                cookie->assign(next.bv_val ? next.bv_val : "", next.bv_len);
                ber_memfree(next.bv_val);
            }
            ldap_controls_free(returned);
        }
        if (result) ldap_msgfree(result);
        return out;
    }

    std::vector<Entry> Search(const std::string &base, const std::string &filter,
                              int *rc = nullptr) {
        Query q;
        q.base = base;
        q.filter = filter;
        return Search(q, rc);
    }

  private:
    /* The entries of a search's messages. */
    std::vector<Entry> Entries(LDAPMessage *result) {
        std::vector<Entry> out;
        for (LDAPMessage *e = result ? ldap_first_entry(ld_, result) : nullptr; e;
             e = ldap_next_entry(ld_, e)) {
            Entry entry;
            char *dn = ldap_get_dn(ld_, e);
            entry.dn = dn ? dn : "";
            ldap_memfree(dn);
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a;
                 a = ldap_next_attribute(ld_, e, ber)) {
                std::vector<std::string> values;
                struct berval **vals = ldap_get_values_len(ld_, e, a);
                for (int i = 0; vals && vals[i]; i++)
                    values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
                ldap_value_free_len(vals);
                entry.attributes.emplace_back(a, values);
                ldap_memfree(a);
            }
            ber_free(ber, 0);
            out.push_back(entry);
        }
        return out;
    }

    LDAP *ld_ = nullptr;
};

inline bool HaveProgram(const char *name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

/* Runs argv (a program found on PATH) with LDAPNOINIT set, at most
 * seconds; returns its standard output and puts its exit status in *status
 * (-1 when it did not exit). */
inline std::string RunProgram(std::vector<std::string> argv, int *status,
                              const std::vector<std::string> &env = {}, int seconds = 60) {
    argv.insert(argv.begin(), {"timeout", std::to_string(seconds)});
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("LDAPNOINIT", "1", 1);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (int i = 0; i < 100000; i++) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return text;
}

/* ldapsearch (simple authentication, LDIF without wrapping) with args; its
 * output parsed into entries ("name:: base64" values stay encoded, with
 * the type written "name:"). */
inline std::vector<Entry> RunLdapsearch(int port, const std::vector<std::string> &args,
                                        int *status) {
    std::vector<std::string> argv = {
        "ldapsearch",   "-x",           "-LLL",
        "-o",           "ldif-wrap=no", "-o",
        "nettimeout=5", "-H",           "ldap://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text = RunProgram(argv, status);
    std::vector<Entry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string type = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ':') {
            type += ":";
            value = value.substr(1);
        }
        if (!value.empty() && value[0] == ' ') value = value.substr(1);
        if (type == "dn" || type == "dn:")
            entries.push_back(Entry{value, {}});
        else if (!entries.empty())
            entries.back().attributes.push_back({type, {value}});
    }
    return entries;
}

/* A 127.0.0.1 listener on a free port for one test. */
class TestListener {
  public:
    TestListener() {
        server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (server_ < 0 || bind(server_, (struct sockaddr *)&addr, sizeof addr) != 0 ||
            listen(server_, 16) != 0 || getsockname(server_, (struct sockaddr *)&addr, &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
        running_ = pthread_create(&thread_, nullptr, Accept, this) == 0;
    }
    ~TestListener() {
        __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
        if (running_) pthread_join(thread_, nullptr);
        if (server_ >= 0) close(server_);
        WaitForNoLiveConnections();
        EXPECT_EQ(LiveConnectionCount(), 0);
    }
    TestListener(const TestListener &) = delete;
    TestListener &operator=(const TestListener &) = delete;
    int port() const { return port_; }

  private:
    static void *Accept(void *self) {
        TestListener *l = static_cast<TestListener *>(self);
        // Bounded: the test ends long before, and stops the loop.
        for (int round = 0; round < 6000 && !__atomic_load_n(&l->stop_, __ATOMIC_ACQUIRE);
             round++) {
            struct pollfd p = {l->server_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            struct sockaddr_in peer;
            socklen_t len = sizeof peer;
            int fd = accept4(l->server_, (struct sockaddr *)&peer, &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Connection *c = MakeConnection(fd, &peer);
            if (!c)
                close(fd);
            else
                StartConnectionThread(c);
        }
        return nullptr;
    }

    int server_ = -1;
    int port_ = 0;
    int stop_ = 0;
    bool running_ = false;
    pthread_t thread_;
};

}  // namespace ldap_clients

#endif
