// libFuzzer harness: the CardDAV service's request-body parser.
//
// Each input is one PROPFIND or REPORT body (the first byte chooses the
// method, the rest is the body), parsed with ParseDavRequest as the
// service parses what a client sends.
//
// Checked: a refusal names its reason; an accepted body gives a record
// within its bounds: known kinds, counts within their arrays, every text
// terminated inside its buffer, the hrefs a walk of exactly hrefCount
// terminated texts inside their block.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "carddav/xml_request.h"

namespace {

void Require(bool condition) {
    if (!condition) abort();
}

void CheckTerminated(const char *text, size_t size) { Require(memchr(text, 0, size) != nullptr); }

void CheckRecord(const DavRequest &req) {
    Require(req.kind >= DAV_PROPFIND_ALLPROP && req.kind <= DAV_REPORT_OTHER);
    Require((req.props & ~(unsigned)DAV_PROP_ALL) == 0);
    Require(req.unknownCount >= 0 && req.unknownCount <= DAV_MAX_UNKNOWN_PROPS);
    for (int i = 0; i < req.unknownCount; i++)
        CheckTerminated(req.unknownProps[i], DAV_PROP_NAME_SIZE);
    Require(req.vcardVersion == 0 || req.vcardVersion == 3 || req.vcardVersion == 4);
    Require(req.filterCount >= 0 && req.filterCount <= DAV_MAX_PROP_FILTERS);
    for (int i = 0; i < req.filterCount; i++) {
        const DavPropFilter &f = req.filters[i];
        Require(f.property >= 0 && f.property <= CARD_PROP_TEL);
        Require(f.matchCount >= 0 && f.matchCount <= DAV_MAX_TEXT_MATCHES);
        for (int k = 0; k < f.matchCount; k++) {
            CheckTerminated(f.matches[k].text, DAV_MATCH_TEXT_SIZE);
            Require(f.matches[k].matchType >= DAV_MATCH_CONTAINS &&
                    f.matches[k].matchType <= DAV_MATCH_ENDS_WITH);
        }
    }
    Require(req.limit >= 0);
    CheckTerminated(req.syncToken, DAV_SYNC_TOKEN_SIZE);
    Require(req.hrefCount >= 0 && req.hrefCount <= DAV_MAX_HREFS);
    int walked = 0;
    for (const char *href = NextHref(&req, nullptr); href; href = NextHref(&req, href)) {
        Require(href >= req.hrefText && href < req.hrefText + req.hrefTextLength);
        size_t room = req.hrefText + req.hrefTextLength - href;
        CheckTerminated(href, room);
        Require(strlen(href) < DAV_HREF_SIZE);
        walked++;
        Require(walked <= req.hrefCount);
    }
    Require(walked == req.hrefCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *method = (data[0] & 1) ? "REPORT" : "PROPFIND";
    DavRequest req;
    const char *why = nullptr;
    int ok = ParseDavRequest(method, (const char *)data + 1, size - 1, &req, &why);
    if (ok)
        CheckRecord(req);
    else
        Require(why != nullptr && why[0] != 0);
    ReleaseDavRequest(&req);
    return 0;
}
