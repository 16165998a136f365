// The body of every connection thread: the TLS handshake, then one LDAP
// request after the other until the client unbinds, a failure ends the
// connection or the agent stops.
#include "protocol/request_loop.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "bind/bind.h"
#include "globals.h"
#include "protocol/extended.h"
#include "search/search.h"
#include "tls_handshake.h"
#include "wire/ber_reader.h"
#include "wire/controls.h"
#include "wire/result.h"

/* Drops the bytes of the request just handled and moves whatever followed
 * it to the front, so that the next ReadMessage starts there: clients may
 * send several requests without waiting (a bind and a search together),
 * and those bytes must not be lost. */
static void DiscardHandledRequest(Connection *c) {
    int end = c->messageEnd;
    c->messageEnd = 0;
    if (c->largeInput != nullptr) {
        // The block held exactly the request just handled.
        ReleaseLargeRequest(c);
        return;
    }
    if (end <= 0) return;
    if (end >= c->inputCount) {
        c->inputCount = 0;
        return;
    }
    memmove(c->inputBuffer, c->inputBuffer + end, (size_t)(c->inputCount - end));
    c->inputCount -= end;
}

/* A request carrying a critical control the agent does not support is not
 * performed: it is answered with unavailableCriticalExtension (when its
 * operation has an answer) and the loop goes on with the next request.
 * Returns 1 when the request is to be dispatched, 2 when it has been
 * answered so, 0 when the connection has ended. */
static int AnswerUnsupportedCritical(Connection *c, int tag, int messageID, int position) {
    // An unbind and an abandon have no answer and cannot be refused.
    if (tag == LDAP_TAG_UNBIND_REQUEST || tag == LDAP_TAG_ABANDON_REQUEST) return 1;
    RequestControls controls;
    if (!ReadRequestControls(c, position, &controls)) return 0;
    if (!controls.unsupportedCritical) return 1;
    int responseTag = ResponseTagFor(tag);
    if (responseTag == 0) return 1;  // unknown: logged as unsupported
    SendResult(c, responseTag, LDAP_RESULT_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, messageID,
               nullptr);
    return 2;
}

extern "C" void *HandleConnection(void *connection) {
    Connection *c = (Connection *)connection;

    if (c->tlsFlag == 1) {
        // A handshake that did not complete leaves no usable channel.
        // It must end within its deadline (tls_handshake.h): a
        // client that never completes it holds no thread for long.
        if (!c->tls || !AcceptTLSWithinDeadline(c)) {
            CloseConnection(c);
            return nullptr;
        }
    }

    char baseDN[BASE_DN_SIZE];
    baseDN[0] = 0;
    // 1 while baseDN holds the domain a bind restricted the connection to,
    // which the next bind takes away again.
    int baseFromBind = 0;

    c->candidates = (unsigned int *)calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int));
    if (!c->candidates) {
        syslog(LOG_ERR, "Out of memory, refusing connection");
        CloseConnection(c);
        return nullptr;
    }
    c->candidateCount = 0;

    int messageID = 0;
    for (;;) {
        DiscardHandledRequest(c);
        MarkRequestHandled(c);
        int length = 0;
        int position = ReadMessage(c, c->inputBuffer, &messageID, &length);
        // ReadMessage ends the thread on every failure; a position that is
        // not past the header means the record is closing already.
        if (position <= 0 || c->state != 0) break;

        int tag = RequestBytes(c)[position];
        int dispatch = AnswerUnsupportedCritical(c, tag, messageID, position);
        if (dispatch == 0) break;
        if (dispatch == 2) tag = -1;  // answered already
        switch (tag) {
            case LDAP_TAG_UNBIND_REQUEST:
                CloseConnection(c);
                return nullptr;
            case LDAP_TAG_ABANDON_REQUEST:
                // Requests are answered one at a time, so there is never an
                // operation in progress to abandon.
                break;
            case LDAP_TAG_BIND_REQUEST:
                HandleBind(c, messageID, position, baseDN, &baseFromBind);
                break;
            case LDAP_TAG_SEARCH_REQUEST:
                HandleSearch(c, messageID, position, baseDN);
                break;
            case LDAP_TAG_EXTENDED_REQUEST:
                HandleExtended(c, messageID, position);
                break;
            case -1:
                break;
            default:
                syslog(LOG_INFO, "Received unsupported LDAP request %02x", tag);
                SendUnsupportedResult(c, tag, messageID);
                break;
        }

        if (IsExiting()) break;
    }
    CloseConnection(c);
    return nullptr;
}
