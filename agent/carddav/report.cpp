// REPORT: addressbook-query, addressbook-multiget and sync-collection.
#include <string.h>

#include "carddav/dav_xml.h"
#include "carddav/metrics.h"
#include "carddav/service.h"
#include "carddav/settings.h"
#include "text.h"

namespace {

int IsBook(int kind) { return kind == RES_DIRECTORY || kind == RES_PERSONAL; }

int CardKindOf(int bookKind) {
    return bookKind == RES_DIRECTORY ? RES_DIRECTORY_CARD : RES_PERSONAL_CARD;
}

/* The request's own href, for the 507 of a truncated answer. */
void AppendTruncation(TextBuffer *out, DavCall *call) {
    TextBuffer href;
    TextInit(&href);
    AppendResourceHref(&href, call->resource.kind, call->books->shortName, nullptr);
    AppendStatusResponse(out, href.data ? href.data : "", 507,
                         "<d:number-of-matches-within-limits/>");
    out->failed |= href.failed;
    TextRelease(&href);
}

int Version(const DavRequest *req) {
    return req->vcardVersion ? req->vcardVersion : VCARD_VERSION_3;
}

void Query(DavCall *call, const DavRequest *req, TextBuffer *out) {
    CountMetric(METRIC_CARDDAV_SEARCHES);
    // The client's limit is honoured; the agent's own bounds every answer,
    // as it bounds an LDAP search.
    int limit = CARD_QUERY_LIMIT;
    if (req->limit > 0 && req->limit < limit) limit = req->limit;
    CardResponses r = {out, call, CardKindOf(call->resource.kind), req};
    WalkResult walked;
    if (call->resource.kind == RES_DIRECTORY)
        QueryDirectoryBook(call->books, req, Version(req), limit, AddCardResponse, &r, &walked);
    else
        WalkPersonalBook(call->books, Version(req), req, limit, AddCardResponse, &r, &walked);
    if (walked.truncated) AppendTruncation(out, call);
}

/* The href of a multiget, relative or absolute, as a resource. */
int HrefResource(const char *href, Resource *r) {
    const char *path = href;
    if (strncmp(href, "http://", 7) == 0 || strncmp(href, "https://", 8) == 0) {
        path = strchr(strstr(href, "://") + 3, '/');
        if (!path) return 0;
    }
    if (PathHasTraversal(path)) return 0;
    return ParseResourcePath(path, r);
}

void Multiget(DavCall *call, const DavRequest *req, TextBuffer *out) {
    int version = Version(req);
    for (const char *href = NextHref(req, nullptr); href && !out->failed;
         href = NextHref(req, href)) {
        Resource r;
        BuiltCard card;
        memset(&card, 0, sizeof card);
        int found = CARD_DECLINED;
        // A card of the book the report was sent to, of this user.
        if (HrefResource(href, &r) && r.kind == CardKindOf(call->resource.kind) &&
            EqualsIgnoreCase(r.user, call->books->shortName)) {
            found = r.kind == RES_DIRECTORY_CARD
                        ? FindDirectoryCard(call->books, r.card, version, &card)
                        : FindPersonalCard(call->books, r.card, version, &card);
        }
        if (found == CARD_SHOWN) {
            AppendResourceResponse(out, call, r.kind, &card, req);
            CountMetric(METRIC_CARDS_SENT);
        } else {
            AppendStatusResponse(out, href, 404, nullptr);
        }
        ReleaseCard(&card);
    }
}

/* 0 when the token cannot be answered (the answer is then a 403). */
int SyncCollection(DavCall *call, const DavRequest *req, TextBuffer *out) {
    int directory = call->resource.kind == RES_DIRECTORY;
    // The token is taken before the cards are read: a change made while
    // they are read shows at the next sync.
    char token[SYNC_TOKEN_SIZE];
    if (directory)
        DirectoryBookToken(call->books, token);
    else
        PersonalBookToken(call->books, token);
    if (req->hasSyncToken && strcmp(req->syncToken, token) != 0) {
        // The agent keeps no history of changes: a client with an older
        // token copies the book again (RFC 6578, 3.2).
        return 0;
    }
    if (!req->hasSyncToken) {
        CardResponses r = {out, call, CardKindOf(call->resource.kind), req};
        WalkResult walked;
        if (directory)
            WalkDirectoryBook(call->books, Version(req), AddCardResponse, &r, &walked);
        else
            WalkPersonalBook(call->books, Version(req), nullptr, CardDAVListingLimit,
                             AddCardResponse, &r, &walked);
        if (walked.truncated) AppendTruncation(out, call);
    }
    AppendTextElement(out, "d:sync-token", token);
    TextAppendString(out, "\n");
    return 1;
}

}  // namespace

void HandleReport(DavCall *call, const DavRequest *req) {
    HttpAnswer *answer = call->answer;
    const Resource *res = &call->resource;
    // Reports are answered by the books only.
    if (!IsBook(res->kind)) {
        AnswerPrecondition(answer, "<d:supported-report/>");
        return;
    }
    if (req->kind == DAV_REPORT_OTHER ||
        (req->kind == DAV_REPORT_SYNC && res->kind == RES_DIRECTORY &&
         DirectoryIsQueryOnly(call->books))) {
        AnswerPrecondition(answer, "<d:supported-report/>");
        return;
    }
    TextBuffer *out = &answer->body;
    TextRelease(out);
    BeginMultistatus(out);
    switch (req->kind) {
        case DAV_REPORT_QUERY:
            Query(call, req, out);
            break;
        case DAV_REPORT_MULTIGET:
            Multiget(call, req, out);
            break;
        case DAV_REPORT_SYNC:
            if (!SyncCollection(call, req, out)) {
                AnswerPrecondition(answer, "<d:valid-sync-token/>");
                return;
            }
            break;
        default:
            break;
    }
    FinishMultistatus(answer);
}
