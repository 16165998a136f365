/*
 * search.cpp - one SearchRequest, from its 0x63 tag to its SearchResultDone.
 *
 * The request is read in place in inputBuffer (ReadMessage has already
 * brought the whole message in).  The filter is not evaluated: it is walked
 * once, AND and OR both meaning "collect from every sub-filter", and the
 * first component of every substrings filter becomes a search term.  Every
 * other kind of filter contributes nothing.
 *
 * Runs on the connection's own thread.  A malformed request ends the thread
 * inside ReadElement.
 */
#include "protocol/search.h"

#include <string.h>

#include "carddav/metrics.h"
#include "globals.h"
#include "protocol/ber_reader.h"
#include "protocol/candidates.h"
#include "protocol/paging.h"
#include "protocol/request_loop.h"
#include "protocol/result.h"
#include "protocol/root_dse.h"
#include "protocol/search_base.h"
#include "protocol/search_gate.h"
#include "protocol/standard_search.h"
#include "protocol/subschema.h"
#include "store/address_book.h"
#include "text.h"

namespace {

/* Collects the first component of the substrings filter at position as a
 * search term.  Returns the size of the whole filter element, 0 when it does
 * not fit before limit. */
int WalkSubstrings(Connection *c, int position, int limit) {
    unsigned char *buffer = RequestBytes(c);
    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_FILTER_SUBSTRINGS, limit, &length, &p)) return 0;
    int end = p + length;
    int whole = end - position;

    /* The attribute description must be there and is not used: every term
     * is looked up against all names. */
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    p += length;

    if (!ReadElementWithin(c, buffer, LDAP_TAG_SEQUENCE, end, &length, &p)) return whole;
    int componentsEnd = p + length;

    /* Only the first component counts, whatever its kind, and always as a
     * prefix.  A first component of another kind, or one too long for a
     * term, defines no term.  Name matching: an any part (*v*, as
     * Thunderbird sends while one types) is such a term too, and the term
     * is looked up as the start of any word of a name or address
     * (store/name_lookup.h), not as an infix. */
    int kind = p < componentsEnd ? buffer[p] : -1;
    if (kind < LDAP_TAG_SUBSTRING_INITIAL || kind > LDAP_TAG_SUBSTRING_FINAL) return whole;
    if (!ReadElementWithin(c, buffer, kind, componentsEnd, &length, &p) || length > SEARCH_TERM_MAX)
        return whole;
    char term[SEARCH_TERM_MAX + 1];
    memcpy(term, buffer + p, (size_t)length);
    term[length] = 0;
    if (c->standard)
        CollectStandardTerm(c, term);
    else
        CollectCandidates(c, term);
    return whole;
}

/* The walk at depth (1 for the search's own filter).  Returns the bytes
 * consumed, 0 for a filter that is not walked: a kind other than AND, OR and
 * substrings, one nested deeper than FILTER_MAX_DEPTH, or one that does not
 * fit before limit. */
int WalkFilter(Connection *c, int position, int limit, int depth) {
    if (depth > FILTER_MAX_DEPTH || position >= limit) return 0;
    unsigned char *buffer = RequestBytes(c);
    int tag = buffer[position];
    if (tag == LDAP_TAG_FILTER_SUBSTRINGS) return WalkSubstrings(c, position, limit);
    if (tag == LDAP_TAG_FILTER_EQUALITY && c->standard)
        return WalkEqualityFilter(c, position, limit);
    if (tag != LDAP_TAG_FILTER_AND && tag != LDAP_TAG_FILTER_OR) return 0;

    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, tag, limit, &length, &p)) return 0;
    int end = p + length;
    while (p < end) {
        int consumed = WalkFilter(c, p, end, depth + 1);
        if (consumed == 0) {
            /* A sub-filter that is not walked is stepped over by its own
             * length, so that the siblings after it are still walked:
             * clients put such sub-filters first, as in
             * (&(objectClass=inetOrgPerson)(mail=*)(cn=X*)).  One whose
             * length runs past this element ends the walk of it. */
            int skipped = p;
            if (!ReadElementWithin(c, buffer, buffer[p], end, &length, &skipped)) break;
            consumed = skipped + length - p;
        }
        p += consumed;
    }
    return end - position;
}

/* A search's wait hook: while a write waits for a client that does not
 * read, the search lets go of its directory snapshot (and with it the
 * pooled directory connection) and of its place in the gate, so that a
 * stalled client holds up no other search; it takes its turn again once
 * the write has gone through. */
void SearchWaitHook(Connection *c, int event) {
    switch (event) {
        case WAIT_BEGINS:
            DDBReleaseReadScope();
            LeaveSearchGate(c);
            break;
        case WAIT_ENDED:
            EnterSearchGate(c);
            break;
        case CONNECTION_CLOSING:
            // Every index read of a search happens while this hook is in
            // place, so a search cut short lets go of its generation here.
            LetGoIndexGeneration(&c->indexGeneration);
            LeaveSearchGate(c);
            break;
    }
}

}  // namespace

int ParseFilter(Connection *c, int position) {
    return WalkFilter(c, position, HeldRequestEnd(c), 1);
}

void HandleSearch(Connection *c, int messageID, int position, char *baseDN) {
    /* The root DSE is there for every client, bound or not. */
    if (AnswerRootDSE(c, messageID, position)) return;
    /* So is the subschema entry the root DSE names (subschema.h). */
    if (AnswerSubschema(c, messageID, position)) return;
    if (LDAPRequireAuth && !c->authenticated) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_INSUFFICIENT_ACCESS, nullptr, messageID,
                   nullptr);
        return;
    }
    /* With no index in service or no directory to read there is nothing
     * to answer from: that is no empty answer. */
    char unavailable[128];
    if (!AddressBookAvailable(1, unavailable, sizeof unavailable)) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_UNAVAILABLE, unavailable, messageID,
                   nullptr);
        return;
    }
    if (!BeginPagedSearch(c, messageID, position)) return;
    CountMetric(METRIC_LDAP_SEARCHES);

    unsigned char *buffer = RequestBytes(c);
    int p = position;
    int length = 0;
    /* ReadElement ends the thread on a malformed request; it returns 0 only
     * when the connection is closing already. */
    if (!ReadElement(c, buffer, LDAP_TAG_SEARCH_REQUEST, &length, &p)) return;

    /* The first base that names a domain stays in force for the
     * connection (search_base.cpp). */
    if (!ReadElement(c, buffer, LDAP_TAG_OCTET_STRING, &length, &p)) return;
    TakeSearchBase(baseDN, buffer + p, length);
    const unsigned char *base = buffer + p;
    int baseLength = length;
    p += length;

    if (StandardSearchMode) {
        HandleStandardSearch(c, messageID, p, base, baseLength, baseDN);
        return;
    }

    /* scope, derefAliases, sizeLimit, timeLimit, typesOnly: any values are
     * answered alike. */
    static const int skippedFields[] = {LDAP_TAG_ENUMERATED, LDAP_TAG_ENUMERATED, LDAP_TAG_INTEGER,
                                        LDAP_TAG_INTEGER, LDAP_TAG_BOOLEAN};
    for (int tag : skippedFields) {
        if (!ReadElement(c, buffer, tag, &length, &p)) return;
        p += length;
    }

    /* The walk and the entries run in turn with the other searches; the
     * result message after them needs no place. */
    EnterSearchGate(c);
    c->waitHook = SearchWaitHook;
    ParseFilter(c, p);
    ExecuteSearch(c, messageID, baseDN);
    c->waitHook = nullptr;
    LeaveSearchGate(c);
    SendSearchDone(c, messageID, LDAP_RESULT_SUCCESS);
    c->candidateCount = 0;
    c->personalCount = 0;
}

void HandleStandardSearch(Connection *c, int messageID, int position, const unsigned char *base,
                          int baseLength, const char *baseDN) {
    StandardSearch standard;
    int p = position;
    if (!ReadStandardFields(c, &p, &standard)) return;
    EnterSearchGate(c);
    c->waitHook = SearchWaitHook;
    c->standard = &standard;
    CollectStandardCandidates(c, &standard, p, base, baseLength);
    ExecuteSearch(c, messageID, baseDN);
    c->standard = nullptr;
    c->waitHook = nullptr;
    LeaveSearchGate(c);
    SendSearchDone(c, messageID, StandardResultCode(&standard, base, baseLength));
    c->candidateCount = 0;
    c->personalCount = 0;
}
