/*
 * service.h - one CardDAV request after its login, and the answer it gets.
 *
 * server.cpp reads the request (method, target, headers, body), checks the
 * login, opens the user's books (books.h) and hands a DavCall to the
 * method's handler: discovery.cpp for PROPFIND, GET and HEAD, report.cpp
 * for REPORT.  A handler fills the HttpAnswer; server.cpp sends it.  One
 * service thread per call.
 */
#ifndef PINDAR_CARDDAV_SERVICE_H
#define PINDAR_CARDDAV_SERVICE_H

#include "carddav/books.h"
#include "carddav/paths.h"
#include "carddav/text_buffer.h"
#include "carddav/xml_request.h"

#define CONTENT_TYPE_XML "application/xml; charset=utf-8"
#define CONTENT_TYPE_VCARD "text/vcard; charset=utf-8"
#define CONTENT_TYPE_TEXT "text/plain; charset=utf-8"
#define DAV_DEPTH_INFINITY (-1)

struct HttpAnswer {
    unsigned int status;
    TextBuffer body;
    const char *contentType;
    /* An ETag header (quoted), empty for none. */
    char etag[CARD_ETAG_SIZE];
    /* HEAD: the headers of GET without the body. */
    int headOnly;
};

struct DavCall {
    const char *method;
    Resource resource;
    /* The Depth header: 0, 1 or DAV_DEPTH_INFINITY (also when absent). */
    int depth;
    /* The vCard version the Accept header asks for (GET), 0 for none. */
    int acceptVersion;
    /* If-None-Match of a GET, or null. */
    const char *ifNoneMatch;
    const char *body;
    size_t bodyLength;
    BookSession *books;
    HttpAnswer *answer;
};

/* 1 when the path's user is the logged-in user (or the path names no
 * user). */
int OwnResource(const DavCall *call);

/* Listings and reports hand their cards (books.h: CardVisitor) to
 * AddCardResponse with a CardResponses: each card becomes a <d:response>
 * of kind (RES_DIRECTORY_CARD or RES_PERSONAL_CARD) with the properties
 * req asks for, and is counted as sent. */
struct CardResponses {
    TextBuffer *out;
    DavCall *call;
    int kind;
    const DavRequest *req;
};
int AddCardResponse(void *context, BuiltCard *card);

/* Ends the multistatus begun in answer's body: a 207, or a 507 when the
 * body could not be built whole. */
void FinishMultistatus(HttpAnswer *answer);

/* Sets a plain-text answer. */
void AnswerText(HttpAnswer *answer, unsigned int status, const char *text);
/* Sets a 403 with a DAV:error body naming the precondition (inner XML). */
void AnswerPrecondition(HttpAnswer *answer, const char *error);

/* The handlers: called for the logged-in user's own resources only
 * (OwnResource). */
/* PROPFIND (discovery.cpp). */
void HandlePropfind(DavCall *call, const DavRequest *req);
/* GET and HEAD of a card or a collection (discovery.cpp). */
void HandleGet(DavCall *call);
/* REPORT (report.cpp). */
void HandleReport(DavCall *call, const DavRequest *req);

/* Writes the properties of one resource as a <d:response>: those asked
 * for that it has (200), those it lacks (404).  card is the card of a card
 * resource (null otherwise).  Shared by PROPFIND and the REPORTs. */
void AppendResourceResponse(TextBuffer *out, DavCall *call, int kind, const BuiltCard *card,
                            const DavRequest *req);

#endif
