// The bind: the client's name and password checked against the directory
// (credentials.h, shared with the CardDAV login), and what a successful
// bind sets up for later searches on the connection (the personal address
// book and the search base).
#include "bind/bind.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "bind/credentials.h"
#include "carddav/metrics.h"
#include "globals.h"
#include "text.h"
#include "wire/ber_reader.h"
#include "wire/ldap.h"
#include "wire/result.h"

/* The directory attribute holding a user's personal address book. */
#define PERSONAL_BOOK_ATTRIBUTE "Velmora:Addressbook"
/* baseDN of a bound user whose address names no domain: no mail domain
 * equals it, so the domain restriction stays in force (an empty baseDN
 * would lift it, and a search could then choose its own). */
#define NO_DOMAIN_BASE "@"
static void ReleaseBindValues(Connection *c, DDBValueStruct *vs) {
    c->pendingValues = nullptr;
    DDBDestroyValueStruct(vs);
}

/* Answers the bind with resultCode and ends the connection: a failed bind
 * never leaves it open. */
static void RefuseBind(Connection *c, int messageID, int resultCode, DDBValueStruct *vs) {
    SendResult(c, LDAP_TAG_BIND_RESPONSE, resultCode, nullptr, messageID, nullptr);
    ReleaseBindValues(c, vs);
    CloseConnection(c);
}

/* Lets go of the personal address book and its candidate list, which the
 * connection owns and which always come as a pair. */
static void ReleasePersonalBook(Connection *c) {
    if (c->personalBook) {
        DDBDestroyValueStruct(c->personalBook);
        c->personalBook = nullptr;
    }
    free(c->personalCandidates);
    c->personalCandidates = nullptr;
    c->personalCount = 0;
}

/* Loads userName's personal address book onto a connection that holds
 * none (ResetToAnonymous has released an earlier one).  The book comes with
 * its candidate list or not at all: without a list it could not be
 * searched. */
static void LoadPersonalBook(Connection *c, const char *userName) {
    DDBValueStruct *book = DDBInitValueStruct(nullptr, nullptr);
    if (!book) return;
    c->personalBook = book;
    if (DDBRead(userName, PERSONAL_BOOK_ATTRIBUTE, book) <= 0) {
        c->personalBook = nullptr;
        DDBDestroyValueStruct(book);
        return;
    }
    c->personalCandidates = (unsigned int *)calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int));
    if (!c->personalCandidates) {
        syslog(LOG_ERR, "Out of memory, personal address book not loaded");
        c->personalBook = nullptr;
        DDBDestroyValueStruct(book);
    }
}

/* Every bind starts from an anonymous connection: whatever an earlier bind
 * set up (the identity Who am I? reports, the authenticated flag, the
 * user's personal address book, the domain restriction taken from the
 * user's address) is gone before the new bind is judged, whether it then
 * succeeds or fails.  Otherwise a front end that pools connections and
 * rebinds them would show one user's book to the next.  A search base the
 * client's own searches set is not the bind's and stays. */
static void ResetToAnonymous(Connection *c, char *baseDN, int *baseFromBind) {
    c->authenticated = false;
    c->boundShortName[0] = 0;
    ReleasePersonalBook(c);
    if (*baseFromBind) {
        baseDN[0] = 0;
        *baseFromBind = 0;
    }
}

void HandleBind(Connection *c, int messageID, int position, char *baseDN, int *baseFromBind) {
    ResetToAnonymous(c, baseDN, baseFromBind);

    unsigned char *buffer = RequestBytes(c);
    int p = position;
    int length = 0;

    if (!ReadElement(c, buffer, LDAP_TAG_BIND_REQUEST, &length, &p)) return;
    // Any protocol version is accepted.
    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &length, &p)) return;
    p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_OCTET_STRING, &length, &p)) return;

    int nameEmpty = length == 0;

    if (!LDAPRequireAuth && nameEmpty) {
        // Anonymous: the credentials are not looked at, and the connection
        // stays unauthenticated.
        CountMetric(METRIC_BINDS_ANONYMOUS);
        SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
        return;
    }

    const unsigned char *name = buffer + p;
    int nameLength = length;
    p += length;
    // A password of another method is none: the check refuses it.
    const unsigned char *password = nullptr;
    int passwordLength = 0;
    if (ReadElement(c, buffer, LDAP_TAG_AUTH_SIMPLE, &length, &p)) {
        password = buffer + p;
        passwordLength = length;
    }

    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    if (!vs) {
        syslog(LOG_ERR, "Out of memory, refusing connection");
        CloseConnection(c);
        return;
    }
    c->pendingValues = vs;
    CredentialRequest request = {&c->peer, name, nameLength, password, passwordLength};
    char userName[DDB_MAX_NAME];
    char message[CREDENTIALS_MESSAGE_SIZE];
    int checked = CheckCredentials(&request, vs, userName, message);
    if (checked == CREDENTIALS_UNAVAILABLE) {
        SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_UNAVAILABLE, message, messageID, nullptr);
        ReleaseBindValues(c, vs);
        return;
    }
    if (checked == CREDENTIALS_STOPPING) {
        ReleaseBindValues(c, vs);
        CloseConnection(c);
        return;
    }
    if (checked != CREDENTIALS_OK) {
        RefuseBind(c, messageID,
                   checked == CREDENTIALS_METHOD_REFUSED ? LDAP_RESULT_AUTH_METHOD_NOT_SUPPORTED
                                                         : LDAP_RESULT_INVALID_CREDENTIALS,
                   vs);
        return;
    }

    c->authenticated = true;
    const char *shortName = strrchr(userName, '\\');
    CopyText(c->boundShortName, sizeof c->boundShortName, shortName ? shortName + 1 : userName);

    if (DoPersonal) LoadPersonalBook(c, userName);
    if (UseUsersBaseDN) {
        BaseFromUsersAddress(userName, vs, baseDN);
        *baseFromBind = 1;
    }

    ReleaseBindValues(c, vs);
    SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
}
