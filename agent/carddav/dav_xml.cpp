// Multistatus answers.
#include "carddav/dav_xml.h"

#include <string.h>

const char *HttpReason(unsigned int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 207:
            return "Multi-Status";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "Unknown";
    }
}

void BeginMultistatus(TextBuffer *out) {
    TextAppendString(out, DAV_XML_DECLARATION "<d:multistatus " DAV_NAMESPACES ">\n");
}

void EndMultistatus(TextBuffer *out) { TextAppendString(out, "</d:multistatus>\n"); }

void BeginResponse(TextBuffer *out, const char *href) {
    TextAppendString(out, "<d:response><d:href>");
    TextAppendXML(out, href, strlen(href));
    TextAppendString(out, "</d:href>");
}

void EndResponse(TextBuffer *out) { TextAppendString(out, "</d:response>\n"); }

void AppendStatus(TextBuffer *out, unsigned int status) {
    // Written without printf: every card of an answer has one.
    char code[4] = {(char)('0' + status / 100 % 10), (char)('0' + status / 10 % 10),
                    (char)('0' + status % 10), ' '};
    TextAppendString(out, "<d:status>HTTP/1.1 ");
    TextAppend(out, code, sizeof code);
    TextAppendString(out, HttpReason(status));
    TextAppendString(out, "</d:status>");
}

void AppendStatusResponse(TextBuffer *out, const char *href, unsigned int status,
                          const char *error) {
    BeginResponse(out, href);
    AppendStatus(out, status);
    if (error) TextPrintf(out, "<d:error>%s</d:error>", error);
    EndResponse(out);
}

void BeginPropstat(TextBuffer *out) { TextAppendString(out, "<d:propstat><d:prop>"); }

void EndPropstat(TextBuffer *out, unsigned int status) {
    TextAppendString(out, "</d:prop>");
    AppendStatus(out, status);
    TextAppendString(out, "</d:propstat>");
}

void AppendNamedProperty(TextBuffer *out, const char *name) {
    const char *space = strchr(name, ' ');
    if (!space) return;
    const char *local = space + 1;
    // The local name came through expat: an XML name, safe as it is.
    TextPrintf(out, "<x:%s xmlns:x=\"", local);
    TextAppendXML(out, name, (size_t)(space - name));
    TextAppendString(out, "\"/>");
}

void AppendTag(TextBuffer *out, const char *name, int tag) {
    TextAppend(out, tag == DAV_TAG_CLOSE ? "</" : "<", tag == DAV_TAG_CLOSE ? 2 : 1);
    TextAppendString(out, name);
    TextAppend(out, tag == DAV_TAG_EMPTY ? "/>" : ">", tag == DAV_TAG_EMPTY ? 2 : 1);
}

void AppendTextElement(TextBuffer *out, const char *name, const char *text) {
    AppendTag(out, name, DAV_TAG_OPEN);
    TextAppendXML(out, text, strlen(text));
    AppendTag(out, name, DAV_TAG_CLOSE);
}

void AppendErrorDocument(TextBuffer *out, const char *error) {
    TextPrintf(out, DAV_XML_DECLARATION "<d:error " DAV_NAMESPACES ">%s</d:error>\n", error);
}
