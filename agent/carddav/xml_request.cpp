// PROPFIND and REPORT bodies, read with expat's namespace processing: an
// element's name arrives as "namespace|localname".
#include "carddav/xml_request.h"

#include <expat.h>
#include <stdlib.h>
#include <string.h>

#include "text.h"

#define NS_DAV "DAV:"
#define NS_CARDDAV "urn:ietf:params:xml:ns:carddav"
#define NS_CALENDARSERVER "http://calendarserver.org/ns/"
#define NS_SEPARATOR '|'
/* The most character data kept for one element (an href is the longest). */
#define ELEMENT_TEXT_SIZE DAV_HREF_SIZE

namespace {

/* The elements whose place in the tree matters. */
enum Element {
    EL_OTHER = 0,
    EL_PROPFIND,
    EL_PROP,
    EL_ALLPROP,
    EL_PROPNAME,
    EL_HREF,
    EL_SYNC_COLLECTION,
    EL_SYNC_TOKEN,
    EL_SYNC_LEVEL,
    EL_QUERY,
    EL_MULTIGET,
    EL_FILTER,
    EL_PROP_FILTER,
    EL_TEXT_MATCH,
    EL_IS_NOT_DEFINED,
    EL_LIMIT,
    EL_NRESULTS,
    EL_ADDRESS_DATA,
    EL_PARAM_FILTER,
    EL_PROPERTY /* a child of DAV:prop: a property name */
};

struct NamedElement {
    const char *ns;
    const char *name;
    Element element;
};

const NamedElement Elements[] = {
    {NS_DAV, "propfind", EL_PROPFIND},
    {NS_DAV, "prop", EL_PROP},
    {NS_DAV, "allprop", EL_ALLPROP},
    {NS_DAV, "propname", EL_PROPNAME},
    {NS_DAV, "href", EL_HREF},
    {NS_DAV, "sync-collection", EL_SYNC_COLLECTION},
    {NS_DAV, "sync-token", EL_SYNC_TOKEN},
    {NS_DAV, "sync-level", EL_SYNC_LEVEL},
    {NS_CARDDAV, "addressbook-query", EL_QUERY},
    {NS_CARDDAV, "addressbook-multiget", EL_MULTIGET},
    {NS_CARDDAV, "filter", EL_FILTER},
    {NS_CARDDAV, "prop-filter", EL_PROP_FILTER},
    {NS_CARDDAV, "text-match", EL_TEXT_MATCH},
    {NS_CARDDAV, "is-not-defined", EL_IS_NOT_DEFINED},
    {NS_CARDDAV, "limit", EL_LIMIT},
    {NS_CARDDAV, "nresults", EL_NRESULTS},
    {NS_CARDDAV, "address-data", EL_ADDRESS_DATA},
    {NS_CARDDAV, "param-filter", EL_PARAM_FILTER},
};

struct NamedProperty {
    const char *ns;
    const char *name;
    unsigned bit;
};

const NamedProperty Properties[] = {
    {NS_DAV, "resourcetype", DAV_PROP_RESOURCETYPE},
    {NS_DAV, "displayname", DAV_PROP_DISPLAYNAME},
    {NS_DAV, "current-user-principal", DAV_PROP_CURRENT_USER_PRINCIPAL},
    {NS_DAV, "principal-URL", DAV_PROP_PRINCIPAL_URL},
    {NS_DAV, "supported-report-set", DAV_PROP_SUPPORTED_REPORT_SET},
    {NS_DAV, "getetag", DAV_PROP_GETETAG},
    {NS_DAV, "getcontenttype", DAV_PROP_GETCONTENTTYPE},
    {NS_DAV, "getcontentlength", DAV_PROP_GETCONTENTLENGTH},
    {NS_DAV, "sync-token", DAV_PROP_SYNC_TOKEN},
    {NS_DAV, "current-user-privilege-set", DAV_PROP_CURRENT_USER_PRIVILEGE_SET},
    {NS_DAV, "owner", DAV_PROP_OWNER},
    {NS_DAV, "principal-collection-set", DAV_PROP_PRINCIPAL_COLLECTION_SET},
    {NS_CARDDAV, "addressbook-home-set", DAV_PROP_ADDRESSBOOK_HOME_SET},
    {NS_CARDDAV, "addressbook-description", DAV_PROP_ADDRESSBOOK_DESCRIPTION},
    {NS_CARDDAV, "supported-address-data", DAV_PROP_SUPPORTED_ADDRESS_DATA},
    {NS_CARDDAV, "address-data", DAV_PROP_ADDRESS_DATA},
    {NS_CARDDAV, "max-resource-size", DAV_PROP_MAX_RESOURCE_SIZE},
    {NS_CARDDAV, "max-image-size", DAV_PROP_MAX_IMAGE_SIZE},
    {NS_CALENDARSERVER, "getctag", DAV_PROP_GETCTAG},
};

struct NamedCardProperty {
    const char *name;
    int property;
};

const NamedCardProperty CardProperties[] = {
    {"FN", CARD_PROP_FN},       {"N", CARD_PROP_N},
    {"EMAIL", CARD_PROP_EMAIL}, {"NICKNAME", CARD_PROP_NICKNAME},
    {"TEL", CARD_PROP_TEL},
};

struct ParseState {
    XML_Parser parser;
    DavRequest *req;
    const char *error;
    int depth;
    Element stack[DAV_MAX_DEPTH + 1];
    /* Character data of the element being read, when it is one whose text
     * counts. */
    int collecting;
    char text[ELEMENT_TEXT_SIZE];
    size_t textLength;
    /* Room of the href block. */
    size_t hrefCapacity;
};

void Fail(ParseState *s, const char *why) {
    if (!s->error) s->error = why;
    XML_StopParser(s->parser, XML_FALSE);
}

/* Splits an expat name into namespace and local name (ns "" for none). */
void SplitName(const char *name, const char **ns, size_t *nsLength, const char **local) {
    const char *bar = strchr(name, NS_SEPARATOR);
    if (!bar) {
        *ns = "";
        *nsLength = 0;
        *local = name;
        return;
    }
    *ns = name;
    *nsLength = (size_t)(bar - name);
    *local = bar + 1;
}

int IsNamespace(const char *ns, size_t nsLength, const char *want) {
    return strlen(want) == nsLength && memcmp(ns, want, nsLength) == 0;
}

Element Classify(const char *ns, size_t nsLength, const char *local) {
    for (const NamedElement &e : Elements)
        if (IsNamespace(ns, nsLength, e.ns) && strcmp(local, e.name) == 0) return e.element;
    return EL_OTHER;
}

const char *Attribute(const char **attributes, const char *name) {
    for (int i = 0; attributes[i]; i += 2)
        if (strcmp(attributes[i], name) == 0) return attributes[i + 1];
    return nullptr;
}

int EqualsAscii(const char *a, const char *b) { return a && EqualsIgnoreCase(a, b); }

void NoteProperty(ParseState *s, const char *ns, size_t nsLength, const char *local,
                  const char **attributes) {
    DavRequest *req = s->req;
    for (const NamedProperty &p : Properties) {
        if (IsNamespace(ns, nsLength, p.ns) && strcmp(local, p.name) == 0) {
            req->props |= p.bit;
            if (p.bit == DAV_PROP_ADDRESS_DATA) {
                const char *version = Attribute(attributes, "version");
                if (version && strcmp(version, "4.0") == 0) req->vcardVersion = 4;
                if (version && strcmp(version, "3.0") == 0) req->vcardVersion = 3;
            }
            return;
        }
    }
    if (req->unknownCount >= DAV_MAX_UNKNOWN_PROPS) return;  // answered as unknown without names
    char *slot = req->unknownProps[req->unknownCount];
    size_t localLength = strlen(local);
    if (nsLength + 1 + localLength >= DAV_PROP_NAME_SIZE) return;
    memcpy(slot, ns, nsLength);
    slot[nsLength] = ' ';
    memcpy(slot + nsLength + 1, local, localLength + 1);
    req->unknownCount++;
}

void BeginPropFilter(ParseState *s, const char **attributes) {
    DavRequest *req = s->req;
    if (req->filterCount >= DAV_MAX_PROP_FILTERS) {
        Fail(s, "too many prop-filters");
        return;
    }
    DavPropFilter *f = &req->filters[req->filterCount++];
    memset(f, 0, sizeof *f);
    const char *name = Attribute(attributes, "name");
    if (!name) {
        Fail(s, "prop-filter without a name");
        return;
    }
    for (const NamedCardProperty &p : CardProperties)
        if (EqualsAscii(name, p.name)) f->property = p.property;
    f->allOf = EqualsAscii(Attribute(attributes, "test"), "allof");
}

void BeginTextMatch(ParseState *s, const char **attributes) {
    DavRequest *req = s->req;
    if (req->filterCount == 0) return;
    DavPropFilter *f = &req->filters[req->filterCount - 1];
    if (f->matchCount >= DAV_MAX_TEXT_MATCHES) {
        Fail(s, "too many text-matches in one prop-filter");
        return;
    }
    DavTextMatch *m = &f->matches[f->matchCount++];
    memset(m, 0, sizeof *m);
    const char *type = Attribute(attributes, "match-type");
    m->matchType = DAV_MATCH_CONTAINS;
    if (type) {
        if (strcmp(type, "equals") == 0)
            m->matchType = DAV_MATCH_EQUALS;
        else if (strcmp(type, "starts-with") == 0)
            m->matchType = DAV_MATCH_STARTS_WITH;
        else if (strcmp(type, "ends-with") == 0)
            m->matchType = DAV_MATCH_ENDS_WITH;
        else if (strcmp(type, "contains") != 0)
            Fail(s, "unknown match-type");
    }
    const char *negate = Attribute(attributes, "negate-condition");
    m->negate = negate && strcmp(negate, "yes") == 0;
    const char *collation = Attribute(attributes, "collation");
    m->collationKnown = !collation || strcmp(collation, "i;unicode-casemap") == 0 ||
                        strcmp(collation, "i;ascii-casemap") == 0 ||
                        strcmp(collation, "i;octet") == 0;
}

/* The parent of the element being opened. */
Element Parent(const ParseState *s) { return s->depth > 0 ? s->stack[s->depth - 1] : EL_OTHER; }

void XMLCALL StartElement(void *data, const char *name, const char **attributes) {
    ParseState *s = (ParseState *)data;
    if (s->depth >= DAV_MAX_DEPTH) {
        Fail(s, "elements nested too deep");
        return;
    }
    const char *ns, *local;
    size_t nsLength;
    SplitName(name, &ns, &nsLength, &local);
    Element parent = Parent(s);
    Element element = parent == EL_PROP ? EL_PROPERTY : Classify(ns, nsLength, local);
    DavRequest *req = s->req;

    if (s->depth == 0) {
        // The root says what is asked.
        if (element == EL_PROPFIND)
            req->kind = DAV_PROPFIND_ALLPROP;
        else if (element == EL_QUERY)
            req->kind = DAV_REPORT_QUERY;
        else if (element == EL_MULTIGET)
            req->kind = DAV_REPORT_MULTIGET;
        else if (element == EL_SYNC_COLLECTION)
            req->kind = DAV_REPORT_SYNC;
        else
            req->kind = DAV_REPORT_OTHER;
    }
    switch (element) {
        case EL_PROPERTY:
            NoteProperty(s, ns, nsLength, local, attributes);
            break;
        case EL_PROP:
            if (req->kind == DAV_PROPFIND_ALLPROP && parent == EL_PROPFIND)
                req->kind = DAV_PROPFIND_PROP;
            break;
        case EL_PROPNAME:
            if (parent == EL_PROPFIND) req->kind = DAV_PROPFIND_PROPNAME;
            break;
        case EL_FILTER:
            if (parent == EL_QUERY)
                req->filterAllOf = EqualsAscii(Attribute(attributes, "test"), "allof");
            break;
        case EL_PROP_FILTER:
            if (parent == EL_FILTER) BeginPropFilter(s, attributes);
            break;
        case EL_TEXT_MATCH:
            if (parent == EL_PROP_FILTER) BeginTextMatch(s, attributes);
            break;
        case EL_IS_NOT_DEFINED:
            if (parent == EL_PROP_FILTER && req->filterCount > 0)
                req->filters[req->filterCount - 1].isNotDefined = 1;
            break;
        default:
            break;
    }
    s->collecting = (element == EL_HREF && parent == EL_MULTIGET) ||
                    (element == EL_TEXT_MATCH && parent == EL_PROP_FILTER) ||
                    (element == EL_SYNC_TOKEN && parent == EL_SYNC_COLLECTION) ||
                    (element == EL_SYNC_LEVEL && parent == EL_SYNC_COLLECTION) ||
                    (element == EL_NRESULTS && parent == EL_LIMIT);
    s->textLength = 0;
    s->stack[s->depth++] = element;
}

void XMLCALL CharacterData(void *data, const char *text, int length) {
    ParseState *s = (ParseState *)data;
    if (!s->collecting || length <= 0) return;
    if (s->textLength + (size_t)length >= sizeof s->text) {
        Fail(s, "a text is too long");
        return;
    }
    memcpy(s->text + s->textLength, text, (size_t)length);
    s->textLength += (size_t)length;
}

/* The collected text without the white space around it. */
const char *TrimmedText(ParseState *s, size_t *length) {
    s->text[s->textLength] = 0;
    char *start = s->text;
    char *end = s->text + s->textLength;
    while (start < end && (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n'))
        start++;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        end--;
    *end = 0;
    *length = (size_t)(end - start);
    return start;
}

void AddHref(ParseState *s, const char *href, size_t length) {
    DavRequest *req = s->req;
    if (req->hrefCount >= DAV_MAX_HREFS) {
        Fail(s, "too many hrefs");
        return;
    }
    if (req->hrefTextLength + length + 1 > s->hrefCapacity) {
        size_t capacity = s->hrefCapacity ? s->hrefCapacity * 2 : 4096;
        while (capacity < req->hrefTextLength + length + 1) capacity *= 2;
        char *grown = (char *)realloc(req->hrefText, capacity);
        if (!grown) {
            Fail(s, "out of memory");
            return;
        }
        req->hrefText = grown;
        s->hrefCapacity = capacity;
    }
    memcpy(req->hrefText + req->hrefTextLength, href, length);
    req->hrefText[req->hrefTextLength + length] = 0;
    req->hrefTextLength += length + 1;
    req->hrefCount++;
}

void XMLCALL EndElement(void *data, const char *) {
    ParseState *s = (ParseState *)data;
    if (s->depth == 0) return;
    Element element = s->stack[--s->depth];
    Element parent = Parent(s);
    if (!s->collecting) return;
    s->collecting = 0;
    DavRequest *req = s->req;
    size_t length = 0;
    const char *text = TrimmedText(s, &length);
    if (element == EL_HREF && parent == EL_MULTIGET) {
        AddHref(s, text, length);
    } else if (element == EL_TEXT_MATCH && req->filterCount > 0) {
        DavPropFilter *f = &req->filters[req->filterCount - 1];
        if (f->matchCount == 0) return;
        if (length >= DAV_MATCH_TEXT_SIZE) {
            Fail(s, "a text-match is too long");
            return;
        }
        memcpy(f->matches[f->matchCount - 1].text, text, length + 1);
    } else if (element == EL_SYNC_TOKEN) {
        if (length >= DAV_SYNC_TOKEN_SIZE) {
            Fail(s, "the sync-token is too long");
            return;
        }
        memcpy(req->syncToken, text, length + 1);
        req->hasSyncToken = length > 0;
    } else if (element == EL_SYNC_LEVEL) {
        if (strcmp(text, "1") == 0)
            req->syncLevel = 1;
        else if (strcmp(text, "infinite") == 0)
            req->syncLevel = 0;
        else
            Fail(s, "sync-level is neither 1 nor infinite");
    } else if (element == EL_NRESULTS) {
        char *end = nullptr;
        long n = strtol(text, &end, 10);
        if (length == 0 || *end != 0 || n < 1 || n > 1000000000L) {
            Fail(s, "nresults is not a positive number");
            return;
        }
        req->limit = (int)n;
    }
}

/* A document type declaration is refused outright: it is where entities
 * are declared, internal ones that expand without bound and external ones
 * that would name files or hosts. */
void XMLCALL StartDoctype(void *data, const char *, const char *, const char *, int) {
    Fail((ParseState *)data, "a DOCTYPE is not accepted");
}

void XMLCALL EntityDeclaration(void *data, const XML_Char *, int, const XML_Char *, int,
                               const XML_Char *, const XML_Char *, const XML_Char *,
                               const XML_Char *) {
    Fail((ParseState *)data, "entity declarations are not accepted");
}

int ExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                   const XML_Char *) {
    return XML_STATUS_ERROR;  // never fetched
}

}  // namespace

const char *NextHref(const DavRequest *req, const char *previous) {
    if (req->hrefCount == 0 || !req->hrefText) return nullptr;
    if (!previous) return req->hrefText;
    const char *next = previous + strlen(previous) + 1;
    return next < req->hrefText + req->hrefTextLength ? next : nullptr;
}

void ReleaseDavRequest(DavRequest *req) {
    free(req->hrefText);
    req->hrefText = nullptr;
    req->hrefTextLength = 0;
    req->hrefCount = 0;
}

int ParseDavRequest(const char *method, const char *body, size_t length, DavRequest *req,
                    const char **why) {
    memset(req, 0, sizeof *req);
    req->syncLevel = 1;
    *why = nullptr;
    int propfind = strcmp(method, "PROPFIND") == 0;
    if (length == 0) {
        // An empty PROPFIND asks for every property (RFC 4918, 9.1).
        if (propfind) {
            req->kind = DAV_PROPFIND_ALLPROP;
            return 1;
        }
        *why = "a REPORT needs a body";
        return 0;
    }
    if (length > (size_t)0x7fffffff) {
        *why = "the body is too large";
        return 0;
    }
    ParseState s;
    memset(&s, 0, sizeof s);
    s.req = req;
    s.parser = XML_ParserCreateNS(nullptr, NS_SEPARATOR);
    if (!s.parser) {
        *why = "out of memory";
        return 0;
    }
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(s.parser, CharacterData);
    XML_SetStartDoctypeDeclHandler(s.parser, StartDoctype);
    XML_SetEntityDeclHandler(s.parser, EntityDeclaration);
    XML_SetExternalEntityRefHandler(s.parser, ExternalEntity);
    XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    enum XML_Status status = XML_Parse(s.parser, body, (int)length, XML_TRUE);
    if (status != XML_STATUS_OK && !s.error) s.error = "the body is not well-formed XML";
    XML_ParserFree(s.parser);
    if (!s.error && propfind && req->kind != DAV_PROPFIND_ALLPROP &&
        req->kind != DAV_PROPFIND_PROP && req->kind != DAV_PROPFIND_PROPNAME)
        s.error = "a PROPFIND body must be a DAV:propfind";
    if (!s.error && !propfind &&
        (req->kind == DAV_PROPFIND_ALLPROP || req->kind == DAV_PROPFIND_PROP ||
         req->kind == DAV_PROPFIND_PROPNAME))
        s.error = "a REPORT body must name a report";
    if (s.error) {
        *why = s.error;
        return 0;
    }
    return 1;
}
