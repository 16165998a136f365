// The bind: the client's name and password checked against the directory,
// and what a successful bind sets up for later searches on the connection
// (the personal address book and the search base).
#include "protocol/bind.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "protocol/ber_reader.h"
#include "globals.h"
#include "store/mail_address.h"
#include "messaging.h"
#include "protocol/request_loop.h"
#include "protocol/result.h"
#include "text.h"

/* The directory attribute holding a user's personal address book. */
#define PERSONAL_BOOK_ATTRIBUTE "Velmora:Addressbook"
/* baseDN of a bound user whose address names no domain: no mail domain
 * equals it, so the domain restriction stays in force (an empty baseDN
 * would lift it, and a search could then choose its own). */
#define NO_DOMAIN_BASE "@"

/* Copies an element's content as text: at most BIND_TEXT_SIZE - 1 bytes,
 * ended early by a zero byte, always terminated. */
static void CopyElementText(char *dst, const unsigned char *src, int length) {
    int n = length < BIND_TEXT_SIZE - 1 ? length : BIND_TEXT_SIZE - 1;
    if (n < 0) n = 0;
    int i = 0;
    for (; i < n && src[i]; i++) dst[i] = (char)src[i];
    dst[i] = 0;
}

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

/* Replaces the personal address book of an earlier bind by userName's.  The
 * book and its candidate list are owned by the connection and always come
 * as a pair: without a list the book could not be searched. */
static void LoadPersonalBook(Connection *c, const char *userName) {
    if (c->personalBook) {
        DDBDestroyValueStruct(c->personalBook);
        c->personalBook = nullptr;
    }
    free(c->personalCandidates);
    c->personalCandidates = nullptr;
    c->personalCount = 0;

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

/* Limits the connection's searches to the bound user's mail domain: the
 * part of the address after its first "@". */
static void SetBaseFromAddress(char *userName, DDBValueStruct *vs, char *baseDN) {
    char address[MAIL_ADDRESS_SIZE];
    address[0] = 0;
    // An address that could not be read leaves no domain: the restriction
    // then shows nothing rather than everything.
    if (!BuildMailAddress(userName, OfficialName, address, vs)) address[0] = 0;
    const char *at = strchr(address, '@');
    if (at && at[1]) {
        CopyText(baseDN, BASE_DN_SIZE, at + 1);
    } else {
        CopyText(baseDN, BASE_DN_SIZE, NO_DOMAIN_BASE);
    }
}

void HandleBind(Connection *c, int messageID, int position, char *baseDN) {
    unsigned char *buffer = c->inputBuffer;
    int p = position;
    int length = 0;

    if (!ReadElement(c, buffer, LDAP_TAG_BIND_REQUEST, &length, &p)) return;
    // Any protocol version is accepted.
    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &length, &p)) return;
    p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_OCTET_STRING, &length, &p)) return;

    char text[BIND_TEXT_SIZE];
    CopyElementText(text, buffer + p, length);
    p += length;

    if (!LDAPRequireAuth && text[0] == 0) {
        // Anonymous: the credentials are not looked at, and the connection
        // stays unauthenticated.
        SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
        return;
    }

    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    if (!vs) {
        syslog(LOG_ERR, "Out of memory, refusing connection");
        CloseConnection(c);
        return;
    }
    c->pendingValues = vs;

    char userName[DDB_MAX_NAME];
    userName[0] = 0;
    unsigned int address = 0;
    if (!MSGFindUser(text, userName, nullptr, &address, vs)) {
        RefuseBind(c, messageID, LDAP_RESULT_INVALID_CREDENTIALS, vs);
        return;
    }
    userName[DDB_MAX_NAME - 1] = 0;

    if (!ReadElement(c, buffer, LDAP_TAG_AUTH_SIMPLE, &length, &p)) {
        RefuseBind(c, messageID, LDAP_RESULT_AUTH_METHOD_NOT_SUPPORTED, vs);
        return;
    }
    CopyElementText(text, buffer + p, length);

    // An empty password is an unauthenticated bind: it never proves who the
    // client is, whatever the directory holds for the user.
    int verified = text[0] != 0 && DDBVerifyPassword(userName, text, vs);
    explicit_bzero(text, sizeof text);
    if (!verified) {
        RefuseBind(c, messageID, LDAP_RESULT_INVALID_CREDENTIALS, vs);
        return;
    }

    DDBFreeValues(vs);
    c->authenticated = true;

    if (DoPersonal) LoadPersonalBook(c, userName);
    if (UseUsersBaseDN) SetBaseFromAddress(userName, vs, baseDN);

    ReleaseBindValues(c, vs);
    SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
}
