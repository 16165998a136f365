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

#include "protocol/ber_reader.h"
#include "globals.h"
#include "protocol/request_loop.h"
#include "protocol/result.h"
#include "protocol/search_base.h"
#include "protocol/search_gate.h"
#include "text.h"

/* Protocol operation and field tags of a SearchRequest. */
#define TAG_SEARCH_REQUEST 0x63
#define TAG_OCTET_STRING 0x04
#define TAG_ENUMERATED 0x0a
#define TAG_INTEGER 0x02
#define TAG_BOOLEAN 0x01
#define TAG_SEQUENCE 0x30

/* Filter choices that are walked; every other one is skipped. */
#define FILTER_AND 0xa0
#define FILTER_OR 0xa1
#define FILTER_SUBSTRINGS 0xa4
/* Substring components: initial, any, final. */
#define SUBSTRING_INITIAL 0x80
#define SUBSTRING_FINAL 0x82

/* Result code of a search refused before a bind. */
#define RESULT_INSUFFICIENT_ACCESS 50

namespace {

/* Decodes the header of the element at position from bytes already in the
 * buffer, without reading more.  1 when the header and all the content lie
 * before limit; then *headerLength and *contentLength are set.  Lets the
 * walk check a sub-filter against the end of the element that encloses it
 * before it hands the sub-filter to ReadElement, so that no length in a
 * filter can carry the walk past its parent, or make it wait for input
 * that the client will never send. */
int ElementFits(const unsigned char *buffer, int position, int limit, int *headerLength,
                int *contentLength)
{
    if (position < 0 || limit - position < 2)
        return 0;
    unsigned int first = buffer[position + 1];
    unsigned long length;
    int header;
    if (first < 0x80) {
        length = first;
        header = 2;
    } else {
        int octets = (int)first - 0x80;
        if (octets < 1 || octets > 4 || limit - position < 2 + octets)
            return 0;
        length = 0;
        for (int i = 0; i < octets; i++)
            length = (length << 8) | buffer[position + 2 + i];
        header = 2 + octets;
    }
    if (length > (unsigned long)(limit - position - header))
        return 0;
    *headerLength = header;
    *contentLength = (int)length;
    return 1;
}

/* Where the filter walk must stop: the end of the message being handled,
 * or what the buffer holds when no message end is known. */
int FilterLimit(const Connection *c)
{
    int limit = c->inputCount;
    if (c->messageEnd > 0 && c->messageEnd < limit)
        limit = c->messageEnd;
    if (limit > INPUT_BUFFER_FILL)
        limit = INPUT_BUFFER_FILL;
    return limit;
}

/* Collects the first component of the substrings filter at position as a
 * search term.  Returns the size of the whole filter element, 0 when it does
 * not fit before limit. */
int WalkSubstrings(Connection *c, int position, int limit)
{
    unsigned char *buffer = c->inputBuffer;
    int header, length;
    if (!ElementFits(buffer, position, limit, &header, &length))
        return 0;
    int p = position;
    if (!ReadElement(c, buffer, FILTER_SUBSTRINGS, &length, &p))
        return 0;
    int end = p + length;
    int whole = end - position;

    /* The attribute description must be there and is not used: every term
     * is looked up against all names. */
    if (end - p < 2)
        return whole;
    if (buffer[p] != TAG_OCTET_STRING) {
        ReadElement(c, buffer, TAG_OCTET_STRING, &length, &p);  /* ends the connection */
        return whole;
    }
    if (!ElementFits(buffer, p, end, &header, &length) ||
        !ReadElement(c, buffer, TAG_OCTET_STRING, &length, &p))
        return whole;
    p += length;

    if (end - p < 2)
        return whole;
    if (buffer[p] != TAG_SEQUENCE) {
        ReadElement(c, buffer, TAG_SEQUENCE, &length, &p);  /* ends the connection */
        return whole;
    }
    if (!ElementFits(buffer, p, end, &header, &length) ||
        !ReadElement(c, buffer, TAG_SEQUENCE, &length, &p))
        return whole;
    int componentsEnd = p + length;

    /* Only the first component counts, whatever its kind, and always as a
     * prefix.  A first component of another kind, or one too long for a
     * term, defines no term. */
    int kind = p < componentsEnd ? buffer[p] : -1;
    if (kind < SUBSTRING_INITIAL || kind > SUBSTRING_FINAL)
        return whole;
    if (!ElementFits(buffer, p, componentsEnd, &header, &length) || length > SEARCH_TERM_MAX ||
        !ReadElement(c, buffer, kind, &length, &p))
        return whole;
    char term[SEARCH_TERM_MAX + 1];
    memcpy(term, buffer + p, (size_t)length);
    term[length] = 0;
    CollectCandidates(c, term);
    return whole;
}

/* The walk at depth (1 for the search's own filter).  Returns the bytes
 * consumed, 0 for a filter that is not walked: a kind other than AND, OR and
 * substrings, one nested deeper than FILTER_MAX_DEPTH, or one that does not
 * fit before limit. */
int WalkFilter(Connection *c, int position, int limit, int depth)
{
    if (depth > FILTER_MAX_DEPTH || position >= limit)
        return 0;
    unsigned char *buffer = c->inputBuffer;
    int tag = buffer[position];
    if (tag == FILTER_SUBSTRINGS)
        return WalkSubstrings(c, position, limit);
    if (tag != FILTER_AND && tag != FILTER_OR)
        return 0;

    int header, length;
    if (!ElementFits(buffer, position, limit, &header, &length))
        return 0;
    int p = position;
    if (!ReadElement(c, buffer, tag, &length, &p))
        return 0;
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
            if (!ElementFits(buffer, p, end, &header, &length) ||
                !ReadElement(c, buffer, buffer[p], &length, &skipped))
                break;
            consumed = skipped + length - p;
        }
        p += consumed;
    }
    return end - position;
}

}  // namespace

int ParseFilter(Connection *c, int position)
{
    return WalkFilter(c, position, FilterLimit(c), 1);
}

void HandleSearch(Connection *c, int messageID, int position, char *baseDN)
{
    if (LDAPRequireAuth && !c->authenticated) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, RESULT_INSUFFICIENT_ACCESS, nullptr, messageID,
                   nullptr);
        return;
    }

    unsigned char *buffer = c->inputBuffer;
    int p = position;
    int length = 0;
    /* ReadElement ends the thread on a malformed request; it returns 0 only
     * when the connection is closing already. */
    if (!ReadElement(c, buffer, TAG_SEARCH_REQUEST, &length, &p))
        return;

    /* The first base that names a domain stays in force for the
     * connection (search_base.cpp). */
    if (!ReadElement(c, buffer, TAG_OCTET_STRING, &length, &p))
        return;
    TakeSearchBase(baseDN, buffer + p, length);
    p += length;

    /* scope, derefAliases, sizeLimit, timeLimit, typesOnly: any values are
     * answered alike. */
    static const int skippedFields[] = {TAG_ENUMERATED, TAG_ENUMERATED, TAG_INTEGER, TAG_INTEGER,
                                        TAG_BOOLEAN};
    for (int tag : skippedFields) {
        if (!ReadElement(c, buffer, tag, &length, &p))
            return;
        p += length;
    }

    /* The walk and the entries run in turn with the other searches; the
     * result message after them needs no place. */
    EnterSearchGate(c);
    ParseFilter(c, p);
    ExecuteSearch(c, messageID, baseDN);
    LeaveSearchGate(c);
    SendResult(c, LDAP_TAG_SEARCH_DONE, 0, nullptr, messageID, nullptr);
    c->candidateCount = 0;
    c->personalCount = 0;
}
