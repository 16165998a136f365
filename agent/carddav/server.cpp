// The CardDAV service on libmicrohttpd: the daemon and its limits, the
// reading of a request (its deadline, the size of its body), the checks
// every request passes before a book is read, and the sending of the
// answer.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "carddav/auth.h"
#include "carddav/carddav.h"
#include "carddav/dav_xml.h"
#include "carddav/metrics.h"
#include "carddav/service.h"
#include "carddav/settings.h"
#include "clock.h"
#include "globals.h"
#include "peer_address.h"
#include "runtime/admission.h"
#include "runtime/runtime.h"
#include "text.h"

/* The largest request body read: a multiget of thousands of cards fits
 * many times over. */
#define MAX_BODY_BYTES (1024 * 1024)
/* A request must have arrived whole this long after its first line, and
 * a connection that says nothing for as long is closed. */
#define REQUEST_DEADLINE_MS 30000
#define CONNECTION_IDLE_SECONDS 30
/* Connections at once, in all, and from one address (unless the agent's
 * per-address setting says otherwise). */
#define MAX_HTTP_CONNECTIONS 1024
#define DEFAULT_HTTP_PER_ADDRESS 64
/* Event loops of the daemon: requests block on the directory and on the
 * bind gate, so more loops than CPUs. */
#define MIN_SERVICE_THREADS 4
#define MAX_SERVICE_THREADS 32
#define LISTEN_BACKLOG 512
/* A certificate chain or key file larger than this is no PEM file. */
#define MAX_PEM_BYTES (1024 * 1024)
#define REALM "pindar address book"
#define DAV_CAPABILITIES "1, 3, addressbook"
#define ALLOWED_METHODS "OPTIONS, GET, HEAD, PROPFIND, REPORT"
#define LOOPBACK_NET 0x7f000000u
#define LOOPBACK_MASK 0xff000000u

namespace {

struct MHD_Daemon *Daemon = nullptr;
int ServiceTLS = 0;
char *CertificatePem = nullptr;
char *KeyPem = nullptr;

/* What is known of a request before it is answered; made when its first
 * line arrives, freed when the request ends. */
struct RequestState {
    long long startedMs;
    char *target; /* as sent: nothing decoded */
    int headersSeen;
    char *body;
    size_t bodyLength;
    size_t bodyCapacity;
    int overLimit;
};

/* The methods that would change a book: refused as a read-only book
 * refuses them, with the privilege that is missing. */
const char *const WriteMethods[] = {"PUT",        "DELETE", "MKCOL",  "PROPPATCH", "MOVE",
                                    "COPY",       "LOCK",   "UNLOCK", "POST",      "PATCH",
                                    "MKCALENDAR", "ACL",    "BIND",   "UNBIND",    "REBIND"};

int IsWriteMethod(const char *method) {
    for (const char *m : WriteMethods)
        if (strcmp(method, m) == 0) return 1;
    return 0;
}

int IsLoopback(unsigned int address) { return (ntohl(address) & LOOPBACK_MASK) == LOOPBACK_NET; }

int MetricsAllowed(unsigned int address) {
    if (IsLoopback(address)) return 1;
    for (int i = 0; i < MetricsAddressCount; i++)
        if (MetricsAddresses[i] == address) return 1;
    return 0;
}

unsigned int PeerAddress(struct MHD_Connection *connection) {
    const union MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return 0;
    return ((const struct sockaddr_in *)info->client_addr)->sin_addr.s_addr;
}

/* The peer's address as the bind's budgets and log lines take it. */
void PeerStorage(struct MHD_Connection *connection, struct sockaddr_storage *peer) {
    memset(peer, 0, sizeof *peer);
    const union MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info && info->client_addr) CopyPeerAddress(peer, info->client_addr);
}

void *BeginRequest(void *, const char *uri, struct MHD_Connection *) {
    RequestState *state = (RequestState *)calloc(1, sizeof(RequestState));
    if (!state) return nullptr;
    state->startedMs = MonotonicMs();
    state->target = strdup(uri ? uri : "");
    return state;
}

void EndRequest(void *, struct MHD_Connection *, void **context, enum MHD_RequestTerminationCode) {
    RequestState *state = (RequestState *)*context;
    if (!state) return;
    free(state->target);
    free(state->body);
    free(state);
    *context = nullptr;
}

void NoteConnection(void *, struct MHD_Connection *, void **,
                    enum MHD_ConnectionNotificationCode code) {
    CountCardDAVConnection(code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1);
}

/* Sends the answer (taking its body) and counts its status. */
enum MHD_Result Send(struct MHD_Connection *connection, HttpAnswer *answer, int challenge) {
    size_t length = 0;
    char *body = TextTake(&answer->body, &length);
    struct MHD_Response *response =
        body ? MHD_create_response_from_buffer(length, body, MHD_RESPMEM_MUST_FREE)
             : MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!response) {
        free(body);
        return MHD_NO;
    }
    if (answer->contentType && length > 0)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer->contentType);
    if (answer->etag[0]) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, answer->etag);
    MHD_add_response_header(response, "DAV", DAV_CAPABILITIES);
    if (answer->status == 405 || answer->status == 200)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS);
    if (answer->status == 301)
        MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, SERVICE_PATH);
    CountCardDAVStatus(answer->status);
    enum MHD_Result result = challenge
                                 ? MHD_queue_basic_auth_fail_response(connection, REALM, response)
                                 : MHD_queue_response(connection, answer->status, response);
    MHD_destroy_response(response);
    return result;
}

enum MHD_Result SendText(struct MHD_Connection *connection, unsigned int status, const char *text,
                         int challenge = 0) {
    HttpAnswer answer;
    memset(&answer, 0, sizeof answer);
    TextInit(&answer.body);
    AnswerText(&answer, status, text);
    return Send(connection, &answer, challenge);
}

int ParseDepth(struct MHD_Connection *connection) {
    const char *depth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Depth");
    if (!depth) return DAV_DEPTH_INFINITY;
    if (strcmp(depth, "0") == 0) return 0;
    if (strcmp(depth, "1") == 0) return 1;
    return DAV_DEPTH_INFINITY;
}

int AcceptedVersion(struct MHD_Connection *connection) {
    const char *accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept");
    if (accept && strstr(accept, "text/vcard") && strstr(accept, "version=4.0")) return 4;
    return 0;
}

/* A request of a logged-in user: its body parsed, its handler run. */
enum MHD_Result AnswerForUser(struct MHD_Connection *connection, const char *method,
                              RequestState *state, const Resource *resource, const char *userName,
                              const char *baseDN) {
    DavRequest req;
    memset(&req, 0, sizeof req);
    int propfind = strcmp(method, "PROPFIND") == 0;
    int report = strcmp(method, "REPORT") == 0;
    if (propfind || report) {
        const char *why = nullptr;
        if (!ParseDavRequest(method, state->body, state->bodyLength, &req, &why)) {
            ReleaseDavRequest(&req);
            return SendText(connection, 400, why ? why : "Malformed request body");
        }
    }
    BookSession books;
    if (!OpenBookSession(&books, userName, baseDN)) {
        ReleaseDavRequest(&req);
        return SendText(connection, 503, "Out of memory");
    }
    HttpAnswer answer;
    memset(&answer, 0, sizeof answer);
    TextInit(&answer.body);
    DavCall call;
    memset(&call, 0, sizeof call);
    call.method = method;
    call.resource = *resource;
    call.depth = ParseDepth(connection);
    call.acceptVersion = AcceptedVersion(connection);
    call.ifNoneMatch = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-None-Match");
    call.books = &books;
    call.answer = &answer;
    // Another user's books are not there for this one.
    if (!OwnResource(&call))
        AnswerText(&answer, 404, "Not found");
    else if (propfind)
        HandlePropfind(&call, &req);
    else if (report)
        HandleReport(&call, &req);
    else
        HandleGet(&call);
    CloseBookSession(&books);
    ReleaseDavRequest(&req);
    if (IsExiting()) {
        TextRelease(&answer.body);
        return SendText(connection, 503, "The address book agent is stopping");
    }
    return Send(connection, &answer, 0);
}

/* Everything a request passes before a book is read, in order: the path,
 * the method, the metrics page, the channel, the login. */
enum MHD_Result AnswerRequest(struct MHD_Connection *connection, const char *method,
                              RequestState *state) {
    // No path of the service holds "..": a request for one is looking for
    // a file, and finds nothing.
    if (PathHasTraversal(state->target)) return SendText(connection, 404, "Not found");
    // Every book is read-only, wherever the client would write.
    if (IsWriteMethod(method)) {
        HttpAnswer answer;
        memset(&answer, 0, sizeof answer);
        TextInit(&answer.body);
        AnswerPrecondition(&answer,
                           "<d:need-privileges><d:resource><d:href>/</d:href>"
                           "<d:privilege><d:write/></d:privilege></d:resource>"
                           "</d:need-privileges>");
        return Send(connection, &answer, 0);
    }
    Resource resource;
    if (!ParseResourcePath(state->target, &resource)) return SendText(connection, 404, "Not found");

    int readMethod = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    int davMethod = strcmp(method, "PROPFIND") == 0 || strcmp(method, "REPORT") == 0;
    if (strcmp(method, "OPTIONS") == 0) return SendText(connection, 200, "");
    if (!readMethod && !davMethod) return SendText(connection, 405, "Method not allowed");

    unsigned int peer = PeerAddress(connection);
    if (resource.kind == RES_METRICS) {
        if (!readMethod) return SendText(connection, 405, "Method not allowed");
        if (!MetricsAllowed(peer)) return SendText(connection, 403, "Forbidden");
        HttpAnswer answer;
        memset(&answer, 0, sizeof answer);
        TextInit(&answer.body);
        RenderMetrics(&answer.body);
        answer.status = 200;
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return Send(connection, &answer, 0);
    }
    if (resource.kind == RES_WELL_KNOWN) return SendText(connection, 301, "Moved");

    // Over plain HTTP a password would cross the network in clear: only a
    // peer on this host (a TLS proxy in front of the agent) may send one.
    if (!ServiceTLS && !IsLoopback(peer))
        return SendText(connection, 403,
                        "Credentials are taken over plain HTTP only from this host; use HTTPS");

    char *password = nullptr;
    char *name = MHD_basic_auth_get_username_password(connection, &password);
    if (!name) {
        if (password) MHD_free(password);
        return SendText(connection, 401, "Authentication required", 1);
    }
    char userName[DDB_MAX_NAME];
    char baseDN[BASE_DN_SIZE];
    struct sockaddr_storage peerAddress;
    PeerStorage(connection, &peerAddress);
    int login = CheckLogin(&peerAddress, name, password ? password : "", userName, baseDN);
    if (password) {
        explicit_bzero(password, strlen(password));
        MHD_free(password);
    }
    MHD_free(name);
    if (login == LOGIN_STOPPING)
        return SendText(connection, 503, "The address book agent is stopping");
    if (login == LOGIN_UNAVAILABLE)
        return SendText(connection, 503, "The directory cannot be read at the moment");
    if (login != LOGIN_OK) return SendText(connection, 401, "Authentication required", 1);
    return AnswerForUser(connection, method, state, &resource, userName, baseDN);
}

enum MHD_Result HandleRequest(void *, struct MHD_Connection *connection, const char *,
                              const char *method, const char *, const char *upload,
                              size_t *uploadSize, void **context) {
    RequestState *state = (RequestState *)*context;
    if (!state || !state->target) return MHD_NO;
    int late = MonotonicMs() - state->startedMs > REQUEST_DEADLINE_MS;
    if (!state->headersSeen) {
        state->headersSeen = 1;
        if (late) return SendText(connection, 408, "The request took too long");
        const char *declared = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (declared && strtoull(declared, nullptr, 10) > MAX_BODY_BYTES)
            return SendText(connection, 413, "The request body is larger than 1 MiB");
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // A body that keeps arriving past the deadline ends the connection.
        if (late) return MHD_NO;
        size_t n = *uploadSize;
        *uploadSize = 0;
        if (state->overLimit || state->bodyLength + n > MAX_BODY_BYTES) {
            state->overLimit = 1;
            return MHD_YES;
        }
        if (state->bodyLength + n + 1 > state->bodyCapacity) {
            size_t capacity = state->bodyCapacity ? state->bodyCapacity : 4096;
            while (capacity < state->bodyLength + n + 1) capacity *= 2;
            char *grown = (char *)realloc(state->body, capacity);
            if (!grown) return MHD_NO;
            state->body = grown;
            state->bodyCapacity = capacity;
        }
        memcpy(state->body + state->bodyLength, upload, n);
        state->bodyLength += n;
        state->body[state->bodyLength] = 0;
        return MHD_YES;
    }
    if (state->overLimit) return SendText(connection, 413, "The request body is larger than 1 MiB");
    if (late) return SendText(connection, 408, "The request took too long");
    return AnswerRequest(connection, method, state);
}

/* Reads a PEM file whole into a new NUL-terminated block; null when it
 * cannot (why set). */
char *ReadPemFile(const char *path, const char **why) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        *why = "cannot be read";
        return nullptr;
    }
    char *data = (char *)malloc(MAX_PEM_BYTES + 1);
    size_t n = data ? fread(data, 1, MAX_PEM_BYTES + 1, f) : 0;
    fclose(f);
    if (!data || n == 0 || n > MAX_PEM_BYTES) {
        free(data);
        *why = data ? "is empty or too large" : "out of memory";
        return nullptr;
    }
    data[n] = 0;
    return data;
}

void ReleasePem(void) {
    if (KeyPem) explicit_bzero(KeyPem, strlen(KeyPem));
    free(KeyPem);
    free(CertificatePem);
    KeyPem = CertificatePem = nullptr;
}

void ReportStartFailure(const char *reason) {
    syslog(LOG_ERR, "CardDAV service not started on port %d: %s", CARDDAV_LISTEN_PORT, reason);
    char line[256];
    snprintf(line, sizeof line, "\rPindar.AGT: CardDAV service not started on port %d: %s\n",
             CARDDAV_LISTEN_PORT, reason);
    WriteConsole(line);
}

unsigned int ServiceThreads(void) {
    // The CPUs the agent may run on (taskset, a cgroup's cpuset), not those
    // the machine has: more event loops than that only take turns on them,
    // and a request cut off by another loop's turn waits the whole turn.
    cpu_set_t allowed;
    long cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                    : sysconf(_SC_NPROCESSORS_ONLN);
    long n = cpus > 0 ? 2 * cpus : MIN_SERVICE_THREADS;
    if (n < MIN_SERVICE_THREADS) n = MIN_SERVICE_THREADS;
    if (n > MAX_SERVICE_THREADS) n = MAX_SERVICE_THREADS;
    return (unsigned int)n;
}

}  // namespace

int StartCardDAVService(void) {
    if (CARDDAV_LISTEN_PORT <= 0 || Daemon) return 0;
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    ServiceTLS = SSLCertificateFile[0] && SSLKeyFile[0];
    if (ServiceTLS) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            ReportStartFailure("this libmicrohttpd has no TLS");
            return 0;
        }
        const char *why = nullptr;
        CertificatePem = ReadPemFile(SSLCertificateFile, &why);
        if (CertificatePem) KeyPem = ReadPemFile(SSLKeyFile, &why);
        if (!CertificatePem || !KeyPem) {
            char reason[128];
            snprintf(reason, sizeof reason, "the certificate or key file %s", why);
            ReportStartFailure(reason);
            ReleasePem();
            return 0;
        }
        flags |= MHD_USE_TLS;
    }
    int perAddress = ConnectionsPerAddress > 0 ? ConnectionsPerAddress : DEFAULT_HTTP_PER_ADDRESS;
    // The certificate, the key and the protocols for HTTPS; none for plain
    // HTTP.
    struct MHD_OptionItem tls[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, CertificatePem},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, KeyPem},
        {MHD_OPTION_HTTPS_PRIORITIES, 0,
         const_cast<char *>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")},
        {MHD_OPTION_END, 0, nullptr},
    };
    struct MHD_OptionItem plain[] = {{MHD_OPTION_END, 0, nullptr}};
    Daemon = MHD_start_daemon(
        flags, (uint16_t)CARDDAV_LISTEN_PORT, nullptr, nullptr, HandleRequest, nullptr,
        MHD_OPTION_ARRAY, ServiceTLS ? tls : plain, MHD_OPTION_THREAD_POOL_SIZE, ServiceThreads(),
        MHD_OPTION_CONNECTION_LIMIT, (unsigned int)MAX_HTTP_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned int)perAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        (unsigned int)CONNECTION_IDLE_SECONDS, MHD_OPTION_LISTEN_BACKLOG_SIZE,
        (unsigned int)LISTEN_BACKLOG, MHD_OPTION_URI_LOG_CALLBACK, BeginRequest, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, EndRequest, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
        NoteConnection, nullptr, MHD_OPTION_END);
    if (!Daemon) {
        ReportStartFailure("the port is in use or cannot be opened");
        ReleasePem();
        return 0;
    }
    syslog(LOG_INFO, "CardDAV service on port %d (%s)", CARDDAV_LISTEN_PORT,
           ServiceTLS ? "HTTPS" : "plain HTTP, credentials from this host only");
    return 1;
}

void StopCardDAVService(void) {
    struct MHD_Daemon *daemon = __atomic_exchange_n(&Daemon, nullptr, __ATOMIC_ACQ_REL);
    if (!daemon) return;
    MHD_stop_daemon(daemon);
    ReleasePem();
}

int CardDAVServiceRunning(void) { return __atomic_load_n(&Daemon, __ATOMIC_ACQUIRE) != nullptr; }
