// capture_seeds: records the requests real LDAP clients send, as the seed
// corpus of the fuzzers.
//
//   capture_seeds CORPUS_DIR
//
// Listens on an ephemeral port of 127.0.0.1, points the OpenLDAP command
// line clients (ldapsearch, ldapwhoami, ldappasswd, ldapcompare,
// ldapmodify, ldapdelete, where installed) and libldap itself at it, and
// answers every request with a plain success so that each client goes on
// to its next request.  Writes, per client session:
//
//   CORPUS_DIR/request/<session>.bin      every byte the client sent
//   CORPUS_DIR/filter/<session>-<n>.bin   the Filter of its n-th search
//
// A few requests no installed client sends (a SASL bind, a bind of an
// unknown name with the right shape) are encoded with liblber.  Exit
// status 0 when every session was captured, 1 otherwise.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

constexpr int kSessionWaitMs = 10000;
constexpr size_t kMaxMessage = 1 << 20;

std::mutex Lock;
std::condition_variable Changed;
std::string CurrentLabel;  // guarded by Lock
int SessionsDone = 0;      // guarded by Lock
std::string CorpusDir;
int Failures = 0;

bool WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return out.good();
}

/* Reads one element header at pos of bytes; false when incomplete. */
bool Header(const Bytes &bytes, size_t pos, int *tag, size_t *headerLength, size_t *length) {
    if (pos + 2 > bytes.size()) return false;
    *tag = (unsigned char)bytes[pos];
    unsigned first = (unsigned char)bytes[pos + 1];
    if (first < 0x80) {
        *headerLength = 2;
        *length = first;
        return true;
    }
    unsigned n = first & 0x7f;
    if (n == 0 || n > 4 || pos + 2 + n > bytes.size()) return false;
    size_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | (unsigned char)bytes[pos + 2 + i];
    *headerLength = 2 + n;
    *length = v;
    return true;
}

/* An LDAPResult-shaped answer to the request: the request's message ID,
 * the response tag, result code, empty matched DN and message. */
Bytes Answer(const Bytes &messageID, int responseTag, int code) {
    Bytes op = {(char)0x0a, 0x01, (char)code, 0x04, 0x00, 0x04, 0x00};
    Bytes body = messageID + (char)responseTag + (char)op.size() + op;
    return Bytes(1, (char)0x30) + (char)body.size() + body;
}

/* The response a client waits for, or "" for none (unbind, abandon). */
Bytes ResponseTo(const Bytes &message) {
    int tag;
    size_t h, length;
    if (!Header(message, 0, &tag, &h, &length)) return "";
    size_t idStart = h;
    if (!Header(message, idStart, &tag, &h, &length) || tag != 0x02) return "";
    Bytes id = message.substr(idStart, h + length);
    size_t opStart = idStart + h + length;
    if (opStart >= message.size()) return "";
    switch ((unsigned char)message[opStart]) {
        case 0x60:
            return Answer(id, 0x61, 0);
        case 0x63:
            return Answer(id, 0x65, 0);
        case 0x66:
            return Answer(id, 0x67, 0);
        case 0x68:
            return Answer(id, 0x69, 0);
        case 0x4a:
            return Answer(id, 0x6b, 0);
        case 0x6c:
            return Answer(id, 0x6d, 0);
        case 0x6e:
            return Answer(id, 0x6f, 6);  // compareTrue
        // StartTLS refused (clients asked to try it go on in the clear);
        // any other extended operation succeeds.
        case 0x77:
            return Answer(id, 0x78, message.find("1.3.6.1.4.1.1466.20037") != Bytes::npos ? 2 : 0);
        default:
            return "";
    }
}

/* The Filter element of a SearchRequest message, or "". */
Bytes FilterOf(const Bytes &message) {
    int tag;
    size_t h, length;
    if (!Header(message, 0, &tag, &h, &length) || tag != 0x30) return "";
    size_t p = h;
    if (!Header(message, p, &tag, &h, &length) || tag != 0x02) return "";
    p += h + length;
    if (!Header(message, p, &tag, &h, &length) || tag != 0x63) return "";
    p += h;
    // baseObject, scope, derefAliases, sizeLimit, timeLimit, typesOnly.
    for (int field = 0; field < 6; field++) {
        if (!Header(message, p, &tag, &h, &length)) return "";
        p += h + length;
    }
    if (!Header(message, p, &tag, &h, &length) || p + h + length > message.size()) return "";
    return message.substr(p, h + length);
}

void Serve(int fd, const std::string &label) {
    Bytes session, pending;
    int searches = 0;
    char buffer[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kSessionWaitMs) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        session.append(buffer, (size_t)n);
        pending.append(buffer, (size_t)n);
        for (;;) {
            int tag;
            size_t h, length;
            if (!Header(pending, 0, &tag, &h, &length) || length > kMaxMessage ||
                pending.size() < h + length)
                break;
            Bytes message = pending.substr(0, h + length);
            pending.erase(0, h + length);
            Bytes filter = FilterOf(message);
            if (!filter.empty()) {
                std::string path =
                    CorpusDir + "/filter/" + label + "-" + std::to_string(++searches) + ".bin";
                if (!WriteFile(path, filter)) Failures++;
            }
            Bytes answer = ResponseTo(message);
            if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    close(fd);
    if (session.empty()) {
        fprintf(stderr, "capture_seeds: %s sent nothing\n", label.c_str());
        Failures++;
    } else if (!WriteFile(CorpusDir + "/request/" + label + ".bin", session)) {
        Failures++;
    } else {
        printf("%-28s %5zu bytes, %d searches\n", label.c_str(), session.size(), searches);
    }
}

void *AcceptLoop(void *argument) {
    int server = (int)(intptr_t)argument;
    for (;;) {
        int fd = accept(server, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        std::string label;
        {
            std::lock_guard<std::mutex> guard(Lock);
            label = CurrentLabel;
        }
        Serve(fd, label);
        std::lock_guard<std::mutex> guard(Lock);
        SessionsDone++;
        Changed.notify_all();
    }
}

/* Waits until the session count reaches target; false after the limit. */
bool WaitForSessions(int target) {
    std::unique_lock<std::mutex> guard(Lock);
    return Changed.wait_for(guard, std::chrono::milliseconds(kSessionWaitMs),
                            [&] { return SessionsDone >= target; });
}

int Expected = 0;

void Begin(const std::string &label) {
    std::lock_guard<std::mutex> guard(Lock);
    CurrentLabel = label;
    Expected++;
}

void End(const std::string &label) {
    if (!WaitForSessions(Expected)) {
        fprintf(stderr, "capture_seeds: no session for %s\n", label.c_str());
        Failures++;
        // Count it all the same so that later sessions are not misnamed.
        std::lock_guard<std::mutex> guard(Lock);
        SessionsDone = Expected;
    }
}

bool Installed(const char *program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

/* Runs a command line client (stdin from text), as one session. */
void RunClient(const std::string &label, std::vector<std::string> argv,
               const std::string &input = "") {
    if (!Installed(argv[0].c_str())) {
        printf("%-28s skipped: %s is not installed\n", label.c_str(), argv[0].c_str());
        return;
    }
    Begin(label);
    int in[2];
    if (pipe(in) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) perror("write");
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    End(label);
}

std::string Url(int port) { return "ldap://127.0.0.1:" + std::to_string(port); }

/* One libldap session: a bind, then the searches, then an unbind. */
void RunLibldap(const std::string &label, int port, const std::string &name,
                const std::string &password, const std::vector<std::string> &filters,
                const std::vector<const char *> &attributes, bool abandonLast) {
    Begin(label);
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, Url(port).c_str()) != LDAP_SUCCESS) {
        Failures++;
        return;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval limit = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    struct berval cred = {password.size(), const_cast<char *>(password.c_str())};
    ldap_sasl_bind_s(ld, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    std::vector<char *> attrs;
    for (const char *a : attributes) attrs.push_back(const_cast<char *>(a));
    attrs.push_back(nullptr);
    for (size_t i = 0; i < filters.size(); i++) {
        LDAPMessage *result = nullptr;
        if (abandonLast && i + 1 == filters.size()) {
            int id = 0;
            ldap_search_ext(ld, "", LDAP_SCOPE_SUBTREE, filters[i].c_str(), attrs.data(), 0,
                            nullptr, nullptr, &limit, 100, &id);
            ldap_abandon_ext(ld, id, nullptr, nullptr);
        } else {
            ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, filters[i].c_str(), attrs.data(), 0,
                              nullptr, nullptr, &limit, 100, &result);
        }
        if (result) ldap_msgfree(result);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    End(label);
}

/* A session of raw messages written by hand (liblber), for requests no
 * installed client sends. */
void RunRaw(const std::string &label, int port, const std::vector<Bytes> &messages) {
    Begin(label);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) {
        for (const Bytes &m : messages) {
            send(fd, m.data(), m.size(), MSG_NOSIGNAL);
            char buffer[256];
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) recv(fd, buffer, sizeof buffer, 0);
        }
    }
    close(fd);
    End(label);
}

Bytes Flatten(BerElement *ber) {
    struct berval *bv = nullptr;
    Bytes out;
    if (ber_flatten(ber, &bv) == 0) {
        out.assign(bv->bv_val, bv->bv_len);
        ber_bvfree(bv);
    }
    ber_free(ber, 1);
    return out;
}

Bytes SaslBind(int id, const char *name, const char *mechanism) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ist{s}}}", id, (ber_tag_t)0x60, 3, name, (ber_tag_t)0xa3, mechanism);
    return Flatten(ber);
}

Bytes Unbind(int id) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{itn}", id, (ber_tag_t)0x42);
    return Flatten(ber);
}

int StartListener(pthread_t *thread) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (server < 0 || bind(server, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(server, 8) != 0 || getsockname(server, (struct sockaddr *)&a, &len) != 0)
        return -1;
    if (pthread_create(thread, nullptr, AcceptLoop, (void *)(intptr_t)server) != 0) return -1;
    return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr, "usage: capture_seeds CORPUS_DIR\n");
        return argc == 2 ? 0 : 2;
    }
    CorpusDir = argv[1];
    mkdir(CorpusDir.c_str(), 0755);
    mkdir((CorpusDir + "/request").c_str(), 0755);
    mkdir((CorpusDir + "/filter").c_str(), 0755);
    setenv("LDAPNOINIT", "1", 1);  // no ldap.conf or ldaprc of the machine
    signal(SIGPIPE, SIG_IGN);

    pthread_t thread;
    int port = StartListener(&thread);
    if (port < 0) {
        perror("capture_seeds: listener");
        return 1;
    }
    std::string url = Url(port);
    std::vector<std::string> base = {"-x", "-H", url, "-o", "nettimeout=5"};
    auto with = [&](const char *program, std::vector<std::string> args) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), base.begin(), base.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };

    // ldapsearch, as people run it.
    RunClient("ldapsearch-anonymous", with("ldapsearch", {"-b", "", "(cn=smi*)"}));
    RunClient("ldapsearch-bound",
              with("ldapsearch", {"-D", "jsmith", "-w", "secret", "-b", "", "(cn=smi*)"}));
    RunClient("ldapsearch-dn-bind",
              with("ldapsearch", {"-D", "cn=jsmith,o=acme", "-w", "Velmora-Demo-1", "-b", "c=US",
                                  "(sn=smi*)", "mail", "cn"}));
    RunClient("ldapsearch-limits",
              with("ldapsearch", {"-b", "o=acme.example", "-s", "one", "-z", "50", "-l", "10", "-A",
                                  "-a", "always", "(|(givenName=seb*)(cn=pri*))", "mail", "cn"}));
    RunClient("ldapsearch-paged",
              with("ldapsearch", {"-E", "pr=10/noprompt", "-b", "", "(sn=mar*)"}));
    RunClient("ldapsearch-starttls-try", with("ldapsearch", {"-Z", "-b", "", "(mail=john*)"}));
    RunClient("ldapsearch-not-equal",
              with("ldapsearch", {"-b", "", "(&(!(cn=x*))(cn=bob)(cn=*)(cn>=a)(cn<=z)(cn~=bob))"}));
    RunClient("ldapsearch-extensible",
              with("ldapsearch", {"-b", "", "(|(cn:caseExactMatch:=Bob)(cn=*a*b*c*)(sn=*son))"}));
    RunClient("ldapsearch-long-prefix",
              with("ldapsearch", {"-b", "", "(cn=" + std::string(60, 'a') + "*)"}));

    // The other command line clients: operations the agent does not
    // perform, and extended requests.
    RunClient("ldapwhoami", with("ldapwhoami", {"-D", "jsmith", "-w", "secret"}));
    RunClient("ldappasswd",
              with("ldappasswd", {"-D", "jsmith", "-w", "secret", "-s", "new-secret"}));
    RunClient("ldapcompare", with("ldapcompare", {"cn=jsmith,o=acme", "mail:john@acme.example"}));
    RunClient(
        "ldapmodify", with("ldapmodify", {}),
        "dn: cn=jsmith,o=acme\nchangetype: modify\nreplace: telephoneNumber\ntelephoneNumber: 1\n");
    RunClient("ldapadd", with("ldapadd", {}),
              "dn: cn=new,o=acme\nobjectClass: person\ncn: new\nsn: n\n");
    RunClient("ldapdelete", with("ldapdelete", {"cn=old,o=acme"}));
    RunClient("ldapmodrdn", with("ldapmodrdn", {"cn=old,o=acme", "cn=new"}));

    // libldap with the filters mail clients send while a name is typed.
    RunLibldap("thunderbird", port, "", "",
               {"(|(cn=*smi*)(mail=*smi*)(givenName=*smi*)(sn=*smi*))"},
               {"cn", "mail", "givenName", "sn", "nsAIMid", "telephoneNumber"}, false);
    RunLibldap("outlook", port, "jsmith", "secret",
               {"(&(mail=*)(|(mail=smi*)(cn=smi*)(sn=smi*)(givenName=smi*)))"},
               {"cn", "commonName", "mail", "sn", "givenName", "telephoneNumber", "o"}, false);
    RunLibldap("evolution", port, "", "",
               {"(|(cn=smi*)(sn=smi*)(givenName=smi*)(mail=smi*)(fileAs=smi*))"},
               {"cn", "mail", "fileAs"}, false);
    RunLibldap("apple-mail", port, "", "", {"(|(givenName=jo*)(sn=jo*)(cn=jo*)(mail=jo*))"},
               {"givenName", "sn", "cn", "mail", "jpegPhoto"}, false);
    RunLibldap("webmail", port, "john.smith@acme.example", "secret",
               {"(&(objectClass=inetOrgPerson)(mail=*)(|(cn=smi*)(mail=smi*)(sn=smi*)))"}, {"*"},
               false);
    RunLibldap("typing-then-abandon", port, "", "", {"(cn=s*)", "(cn=sm*)", "(cn=smi*)"},
               {"cn", "mail"}, true);

    // Requests no installed client sends, encoded with liblber.
    RunRaw("sasl-bind", port, {SaslBind(1, "jsmith", "DIGEST-MD5"), Unbind(2)});

    bool done = WaitForSessions(Expected);
    printf("%d sessions, %d failures\n", Expected, Failures);
    return done && Failures == 0 ? 0 : 1;
}
