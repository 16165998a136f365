/*
 * search.cpp - one SearchRequest, from its 0x63 tag to its SearchResultDone.
 *
 * The one path of both modes, each step in its own file:
 *   1. the request read once into a SearchRequest (search/request.h), its
 *      base into a SearchBase: each search has its own;
 *   2. its paging (search/paging.h);
 *   3. the candidates (search/plan.h): the default mode's terms, or the
 *      standard mode's index keys;
 *   4. the answer (search/answer.h): every candidate's entry, handed to
 *      the mode's policy, then the SearchResultDone.
 *
 * Runs on the connection's own thread.  A malformed request ends the
 * thread inside ReadElement.
 */
#include "search/search.h"

#include <string.h>

#include "carddav/metrics.h"
#include "globals.h"
#include "protocol/root_dse.h"
#include "protocol/subschema.h"
#include "search/answer.h"
#include "search/paging.h"
#include "search/plan.h"
#include "search/search_gate.h"
#include "store/address_book.h"
#include "wire/ber_reader.h"
#include "wire/result.h"

namespace {

/* A search's wait hook: while a write waits for a client that does not
 * read, the search lets go of its directory snapshot (and with it the
 * pooled directory connection) and of its place in the gate, so that a
 * stalled client holds up no other search; it takes its turn again once
 * the write has gone through. */
void SearchWaitHook(Connection *c, int event) {
    switch (event) {
        case WAIT_BEGINS:
            DDBReleaseReadScope();
            ReadScopesLetGo++;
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

/* Steps 3 and 4 of the standard mode. */
void AnswerStandard(Connection *c, int messageID, SearchRequest *r, const SearchBase *b,
                    const SearchPage *page) {
    SearchAnswer answer;
    BeginStandardAnswer(&answer, messageID, r, b, page);
    /* A base-scope read of a base that names no entry finds nothing. */
    if (b->namesEntry || r->scope != LDAP_SEARCH_SCOPE_BASE)
        answer.cut = CollectStandardCandidates(c, r, b);
    AnswerCandidates(c, &answer);
    FinishStandardAnswer(c, &answer);
}

}  // namespace

int ParseFilter(Connection *c, int position) {
    SearchFilter filter;
    int consumed = ReadSearchFilter(c, position, HeldRequestEnd(c), 0, &filter);
    CollectDefaultCandidates(c, &filter);
    return consumed;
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
    /* Whatever keeps a search from being answered at all is decided here,
     * before the request is read any further, and nowhere else: with no
     * index in service or no directory to read there is nothing to answer
     * from, and that is no empty answer. */
    char unavailable[128];
    if (!AddressBookAvailable(1, unavailable, sizeof unavailable)) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_UNAVAILABLE, unavailable, messageID,
                   nullptr);
        return;
    }

    SearchRequest request;
    if (!ReadSearchRequest(c, position, StandardSearchMode ? 1 : 0, &request)) return;
    SearchPage page;
    if (!BeginPagedSearch(c, messageID, position, request.operation, request.operationLength,
                          request.standard, &page))
        return;
    CountMetric(METRIC_LDAP_SEARCHES);
    SearchBase base;
    ReadSearchBase(&request, baseDN, &base);

    /* The collection and the entries run in turn with the other searches;
     * the result message after them needs no place. */
    EnterSearchGate(c);
    c->waitHook = SearchWaitHook;
    c->searchDomain = base.domain;
    if (request.standard) {
        AnswerStandard(c, messageID, &request, &base, &page);
    } else {
        CollectDefaultCandidates(c, &request.filter);
        SearchAnswer answer;
        BeginDefaultAnswer(&answer, messageID, base.domain);
        AnswerCandidates(c, &answer);
        SendSearchDone(c, messageID, LDAP_RESULT_SUCCESS);
    }
    c->waitHook = nullptr;
    c->searchDomain = nullptr;
    LeaveSearchGate(c);
    c->candidateCount = 0;
    c->personalCount = 0;
}
