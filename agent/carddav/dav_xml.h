/*
 * dav_xml.h - the pieces of a WebDAV multistatus answer (RFC 4918), with
 * the prefixes every answer of the service declares once at its root:
 * d (DAV:), card (CardDAV), cs (CalendarServer's ctag).  Texts and hrefs
 * are escaped here.  Pure; any thread.
 */
#ifndef PINDAR_CARDDAV_DAV_XML_H
#define PINDAR_CARDDAV_DAV_XML_H

#include "carddav/text_buffer.h"

#define DAV_XML_DECLARATION "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
#define DAV_NAMESPACES                                                \
    "xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" " \
    "xmlns:cs=\"http://calendarserver.org/ns/\""

/* The reason phrase of an HTTP status ("Multi-Status" for 207). */
const char *HttpReason(unsigned int status);

void BeginMultistatus(TextBuffer *out);
void EndMultistatus(TextBuffer *out);
/* <d:response><d:href>href</d:href> (href already percent-encoded). */
void BeginResponse(TextBuffer *out, const char *href);
void EndResponse(TextBuffer *out);
/* A response that is only a status (a multiget's href that names no card,
 * the 507 of a truncated query), with an optional DAV:error body
 * (the element's inner XML, null for none). */
void AppendStatusResponse(TextBuffer *out, const char *href, unsigned int status,
                          const char *error);
void BeginPropstat(TextBuffer *out);
void EndPropstat(TextBuffer *out, unsigned int status);
/* <d:status>HTTP/1.1 ...</d:status> */
void AppendStatus(TextBuffer *out, unsigned int status);
/* An empty element for a property kept as "namespace localname". */
void AppendNamedProperty(TextBuffer *out, const char *name);
/* The tags of an element named name (a prefixed XML name), written
 * without formatting: every card of an answer has several. */
enum DavTag { DAV_TAG_OPEN, DAV_TAG_CLOSE, DAV_TAG_EMPTY };
void AppendTag(TextBuffer *out, const char *name, int tag);
/* <name>text</name>, text escaped. */
void AppendTextElement(TextBuffer *out, const char *name, const char *text);
/* A DAV:error document (a 403's body), inner XML as above. */
void AppendErrorDocument(TextBuffer *out, const char *error);

#endif
