// The CardDAV service's pure parts: the vCard writer (escaping, folding,
// both versions), the request-body parser (what it accepts, what it
// refuses), the URL space and its traversal check, and the query filter
// on cards (its folding, the index terms it plans).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "carddav/card_filter.h"
#include "carddav/paths.h"
#include "carddav/text_buffer.h"
#include "carddav/vcard.h"
#include "carddav/xml_request.h"

namespace {

std::string Take(TextBuffer *t) {
    std::string s = t->data ? std::string(t->data, t->length) : "";
    TextRelease(t);
    return s;
}

CardText T(const char *s) { return CardText{s, s ? strlen(s) : 0}; }

TEST(VCardText, EscapesWhatTheFormatReserves) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain", "plain"},
        {"a,b;c\\d", "a\\,b\\;c\\\\d"},
        {"two\r\nlines\nthree\rfour", "two\\nlines\\nthree\\nfour"},
        {"bell\x07tab\t", "belltab\t"},
        {"caf\xe9", "caf\xc3\xa9"},  // Latin-1 read as such
        {"M\xc3\xbcller", "M\xc3\xbcller"},
    };
    for (const Case &c : cases) {
        TextBuffer t;
        TextInit(&t);
        AppendVCardText(&t, c.in, strlen(c.in));
        EXPECT_EQ(Take(&t), c.out) << c.in;
    }
}

TEST(VCardText, FoldsAt75OctetsWithoutSplittingACharacter) {
    // 74 ASCII letters and then a two-byte letter: the letter must not be
    // cut after its first byte.
    std::string line(74, 'a');
    line += "\xc3\xbc";
    line += std::string(80, 'b');
    TextBuffer t;
    TextInit(&t);
    AppendFoldedLine(&t, line.data(), line.size());
    std::string folded = Take(&t);
    std::string expected = std::string(74, 'a') + "\r\n \xc3\xbc" + std::string(72, 'b') + "\r\n " +
                           std::string(8, 'b') + "\r\n";
    EXPECT_EQ(folded, expected);
    // Every physical line is at most 75 octets.
    size_t start = 0;
    while (start < folded.size()) {
        size_t end = folded.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, (size_t)VCARD_LINE_OCTETS);
        start = end + 2;
    }
}

TEST(VCardText, WholeCardsOfBothVersions) {
    CardView card;
    memset(&card, 0, sizeof card);
    card.uid = T("urn:uuid:1");
    card.fn = T("Ann Lee");
    card.surname = T("Lee");
    card.given = T("Ann");
    card.email = T("ann@x.example");
    card.telephone = T("+1 2");
    TextBuffer t;
    TextInit(&t);
    WriteVCard(&t, &card, VCARD_VERSION_3);
    EXPECT_EQ(Take(&t),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Velmora//pindar//EN\r\nUID:urn:uuid:1\r\n"
              "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=INTERNET:ann@x.example\r\nTEL:+1 2\r\n"
              "END:VCARD\r\n");
    TextInit(&t);
    WriteVCard(&t, &card, VCARD_VERSION_4);
    EXPECT_EQ(Take(&t),
              "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:individual\r\nPRODID:-//Velmora//pindar//EN\r\n"
              "UID:urn:uuid:1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:ann@x.example\r\n"
              "TEL;VALUE=text:+1 2\r\nEND:VCARD\r\n");
    // A card showing the mail address only still has the FN both versions
    // require, and 3.0's N.
    CardView bare;
    memset(&bare, 0, sizeof bare);
    bare.fn = T("m@x");
    bare.email = T("m@x");
    TextInit(&t);
    WriteVCard(&t, &bare, VCARD_VERSION_3);
    EXPECT_EQ(Take(&t),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Velmora//pindar//EN\r\nFN:m@x\r\nN:;;;;\r\n"
              "EMAIL;TYPE=INTERNET:m@x\r\nEND:VCARD\r\n");
}

struct ParseCase {
    const char *name;
    const char *method;
    const char *body;
    int ok;
    int kind;
};

TEST(DavRequestParser, AcceptsWhatClientsSendAndRefusesTheRest) {
    std::string deep;
    for (int i = 0; i < DAV_MAX_DEPTH + 1; i++) deep += "<a>";
    std::string deepBody = "<d:propfind xmlns:d=\"DAV:\">" + deep;
    std::string longHref =
        "<C:addressbook-multiget xmlns:D=\"DAV:\" "
        "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:href>" +
        std::string(DAV_HREF_SIZE + 1, 'x') + "</D:href></C:addressbook-multiget>";
    ParseCase cases[] = {
        {"empty propfind is allprop", "PROPFIND", "", 1, DAV_PROPFIND_ALLPROP},
        {"empty report", "REPORT", "", 0, 0},
        {"prop", "PROPFIND",
         "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>", 1,
         DAV_PROPFIND_PROP},
        {"propname", "PROPFIND", "<propfind xmlns=\"DAV:\"><propname/></propfind>", 1,
         DAV_PROPFIND_PROPNAME},
        {"not well-formed", "PROPFIND", "<d:propfind xmlns:d=\"DAV:\"><d:prop>", 0, 0},
        {"not xml", "REPORT", "hello", 0, 0},
        {"doctype", "PROPFIND",
         "<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><propfind "
         "xmlns=\"DAV:\"><prop>&e;</prop></propfind>",
         0, 0},
        {"laughs", "PROPFIND",
         "<!DOCTYPE p [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><propfind "
         "xmlns=\"DAV:\">&b;</propfind>",
         0, 0},
        {"too deep", "PROPFIND", deepBody.c_str(), 0, 0},
        {"propfind body on report", "REPORT", "<propfind xmlns=\"DAV:\"/>", 0, 0},
        {"report body on propfind", "PROPFIND",
         "<C:addressbook-query xmlns:C=\"urn:ietf:params:xml:ns:carddav\"/>", 0, 0},
        {"unknown report", "REPORT", "<D:expand-property xmlns:D=\"DAV:\"/>", 1, DAV_REPORT_OTHER},
        {"href too long", "REPORT", longHref.c_str(), 0, 0},
        {"bad nresults", "REPORT",
         "<C:addressbook-query xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><C:limit><C:nresults>-3"
         "</C:nresults></C:limit></C:addressbook-query>",
         0, 0},
        {"bad match type", "REPORT",
         "<C:addressbook-query xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><C:filter><C:prop-filter "
         "name=\"FN\"><C:text-match match-type=\"regex\">a</C:text-match></C:prop-filter>"
         "</C:filter></C:addressbook-query>",
         0, 0},
    };
    for (const ParseCase &c : cases) {
        DavRequest req;
        const char *why = nullptr;
        int ok = ParseDavRequest(c.method, c.body, strlen(c.body), &req, &why);
        EXPECT_EQ(ok, c.ok) << c.name << (why ? why : "");
        if (ok) {
            EXPECT_EQ(req.kind, c.kind) << c.name;
        } else {
            EXPECT_NE(why, nullptr) << c.name;
        }
        ReleaseDavRequest(&req);
    }
}

TEST(DavRequestParser, ReadsQueriesMultigetsAndSyncs) {
    const char query[] =
        "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" "
        "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/><C:address-data "
        "content-type=\"text/vcard\" version=\"4.0\"/><X:color xmlns:X=\"urn:x\"/></D:prop>"
        "<C:filter test=\"allof\"><C:prop-filter name=\"fn\"><C:text-match "
        "match-type=\"starts-with\" collation=\"i;unicode-casemap\"> Ann </C:text-match>"
        "</C:prop-filter><C:prop-filter name=\"EMAIL\"><C:is-not-defined/></C:prop-filter>"
        "</C:filter><C:limit><C:nresults>5</C:nresults></C:limit></C:addressbook-query>";
    DavRequest req;
    const char *why = nullptr;
    ASSERT_EQ(ParseDavRequest("REPORT", query, sizeof query - 1, &req, &why), 1) << why;
    EXPECT_EQ(req.kind, DAV_REPORT_QUERY);
    EXPECT_EQ(req.props, (unsigned)(DAV_PROP_GETETAG | DAV_PROP_ADDRESS_DATA));
    EXPECT_EQ(req.vcardVersion, 4);
    ASSERT_EQ(req.unknownCount, 1);
    EXPECT_STREQ(req.unknownProps[0], "urn:x color");
    EXPECT_EQ(req.filterAllOf, 1);
    ASSERT_EQ(req.filterCount, 2);
    EXPECT_EQ(req.filters[0].property, CARD_PROP_FN);
    ASSERT_EQ(req.filters[0].matchCount, 1);
    EXPECT_EQ(req.filters[0].matches[0].matchType, DAV_MATCH_STARTS_WITH);
    EXPECT_STREQ(req.filters[0].matches[0].text, "Ann");
    EXPECT_EQ(req.filters[1].isNotDefined, 1);
    EXPECT_EQ(req.limit, 5);
    ReleaseDavRequest(&req);

    const char multiget[] =
        "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
        "<D:prop><D:getetag/></D:prop><D:href>/a.vcf</D:href><D:href> /b%20c.vcf </D:href>"
        "</C:addressbook-multiget>";
    ASSERT_EQ(ParseDavRequest("REPORT", multiget, sizeof multiget - 1, &req, &why), 1);
    EXPECT_EQ(req.kind, DAV_REPORT_MULTIGET);
    ASSERT_EQ(req.hrefCount, 2);
    const char *first = NextHref(&req, nullptr);
    EXPECT_STREQ(first, "/a.vcf");
    EXPECT_STREQ(NextHref(&req, first), "/b%20c.vcf");
    EXPECT_EQ(NextHref(&req, NextHref(&req, first)), nullptr);
    ReleaseDavRequest(&req);

    const char sync[] =
        "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>urn:t:1</d:sync-token>"
        "<d:sync-level>1</d:sync-level><d:prop><d:getetag/><d:sync-token/></d:prop>"
        "</d:sync-collection>";
    ASSERT_EQ(ParseDavRequest("REPORT", sync, sizeof sync - 1, &req, &why), 1);
    EXPECT_EQ(req.kind, DAV_REPORT_SYNC);
    EXPECT_EQ(req.hasSyncToken, 1);
    EXPECT_STREQ(req.syncToken, "urn:t:1");
    EXPECT_EQ(req.props, (unsigned)(DAV_PROP_GETETAG | DAV_PROP_SYNC_TOKEN));
    ReleaseDavRequest(&req);
}

TEST(CardDAVPaths, TraversalInAnyEncodingIsRefused) {
    const char *refused[] = {"/carddav/../etc/passwd",
                             "/carddav/%2e%2e/x",
                             "/carddav/%2E./x",
                             "/carddav/%252e%252e/x",
                             "/carddav/%25252e%25252e/x",
                             "/carddav/%c0%ae%c0%ae/x",
                             "/carddav/%u002e%u002e/x",
                             "/carddav/\xef\xbc\x8e\xef\xbc\x8e/x",
                             "/a..b"};
    for (const char *p : refused) EXPECT_EQ(PathHasTraversal(p), 1) << p;
    const char *allowed[] = {"/carddav/books/j.smith/directory/", "/carddav/%2e/x", "/",
                             "/.well-known/carddav"};
    for (const char *p : allowed) EXPECT_EQ(PathHasTraversal(p), 0) << p;
}

TEST(CardDAVPaths, TheLayoutAndNothingElse) {
    struct Case {
        const char *path;
        int kind;
        const char *user;
        const char *card;
    } cases[] = {
        {"/", RES_SERVICE, "", ""},
        {"/carddav/", RES_SERVICE, "", ""},
        {"/.well-known/carddav", RES_WELL_KNOWN, "", ""},
        {"/metrics", RES_METRICS, "", ""},
        {"/carddav/principals/", RES_PRINCIPALS, "", ""},
        {"/carddav/principals/j%20s/", RES_PRINCIPAL, "j s", ""},
        {"/carddav/books/js/", RES_HOME, "js", ""},
        {"/carddav/books/js/directory/", RES_DIRECTORY, "js", ""},
        {"/carddav/books/js/personal", RES_PERSONAL, "js", ""},
        {"/carddav/books/js/directory/a%7Eb~0011aabb.vcf?x=1", RES_DIRECTORY_CARD, "js",
         "a~b~0011aabb.vcf"},
        {"/carddav/books/js/personal/p~00.vcf", RES_PERSONAL_CARD, "js", "p~00.vcf"},
        {"/carddav/books/js/other/", RES_NONE, "", ""},
        {"/carddav/books/js/directory/a/b", RES_NONE, "", ""},
        {"/carddav/books/js%00x/", RES_NONE, "", ""},
        {"/etc/passwd", RES_NONE, "", ""},
        {"/carddav/books/%zz/", RES_NONE, "", ""},
    };
    for (const Case &c : cases) {
        Resource r;
        int ok = ParseResourcePath(c.path, &r);
        EXPECT_EQ(ok, c.kind != RES_NONE) << c.path;
        EXPECT_EQ(r.kind, c.kind) << c.path;
        if (ok) {
            EXPECT_STREQ(r.user, c.user) << c.path;
            EXPECT_STREQ(r.card, c.card) << c.path;
        }
    }
}

DavRequest Query(int allOf, std::vector<DavPropFilter> filters) {
    DavRequest req;
    memset(&req, 0, sizeof req);
    req.kind = DAV_REPORT_QUERY;
    req.filterAllOf = allOf;
    for (const DavPropFilter &f : filters) req.filters[req.filterCount++] = f;
    return req;
}

DavPropFilter Match(int property, int type, const char *text, int negate = 0) {
    DavPropFilter f;
    memset(&f, 0, sizeof f);
    f.property = property;
    f.matchCount = 1;
    f.matches[0].matchType = type;
    f.matches[0].negate = negate;
    f.matches[0].collationKnown = 1;
    snprintf(f.matches[0].text, sizeof f.matches[0].text, "%s", text);
    return f;
}

// The filter folds as the index does: a card's FN equals the text typed
// without marks, in any case, with the letters that do not decompose
// spelt out; a text that is not UTF-8 is Latin-1.
TEST(CardFilter, FoldsLettersAsTheIndexDoes) {
    struct Case {
        const char *fn;
        const char *typed;
    } cases[] = {{"Müller", "muller"},   {"MÜLLER", "muller"},
                 {"Øystein", "oystein"}, {"Straße", "STRASSE"},
                 {"Æsir", "aesir"},      {"Łódź", "lodz"},
                 {"Ren\xe9", "rene"},    {"José García", "jose garcia"},
                 {"O’Brien", "o'brien"}};
    for (const Case &c : cases) {
        CardView card;
        memset(&card, 0, sizeof card);
        card.fn = T(c.fn);
        DavRequest equals = Query(0, {Match(CARD_PROP_FN, DAV_MATCH_EQUALS, c.typed)});
        EXPECT_TRUE(CardMatchesFilter(&card, &equals)) << c.fn;
        DavRequest reversed = Query(0, {Match(CARD_PROP_FN, DAV_MATCH_EQUALS, c.fn)});
        card.fn = T(c.typed);
        EXPECT_TRUE(CardMatchesFilter(&card, &reversed)) << c.fn;
    }
}

TEST(CardFilter, MatchesCardsAndPlansIndexScans) {
    CardView card;
    memset(&card, 0, sizeof card);
    card.fn = T("Max Müller");
    card.surname = T("Müller");
    card.given = T("Max");
    card.email = T("max.mueller@x.example");
    card.nickname = T("mmuller");
    struct Case {
        const char *name;
        DavRequest req;
        int matches;
        int indexable;
        const char *term;
    } cases[] = {
        {"fn starts", Query(0, {Match(CARD_PROP_FN, DAV_MATCH_STARTS_WITH, "max m")}), 1, 1,
         "max m"},
        {"n by surname", Query(0, {Match(CARD_PROP_N, DAV_MATCH_STARTS_WITH, "MUL")}), 1, 1, "mul"},
        {"n folded", Query(0, {Match(CARD_PROP_N, DAV_MATCH_STARTS_WITH, "Mül")}), 1, 1, "mul"},
        {"n equals", Query(0, {Match(CARD_PROP_N, DAV_MATCH_EQUALS, "max")}), 1, 1, "max"},
        {"email contains", Query(0, {Match(CARD_PROP_EMAIL, DAV_MATCH_CONTAINS, "MUELLER@")}), 1, 0,
         ""},
        {"tel undefined", Query(0, {Match(CARD_PROP_TEL, DAV_MATCH_CONTAINS, "1")}), 0, 0, ""},
        {"negated", Query(0, {Match(CARD_PROP_FN, DAV_MATCH_CONTAINS, "ller", 1)}), 0, 0, ""},
        {"ends", Query(0, {Match(CARD_PROP_NICKNAME, DAV_MATCH_ENDS_WITH, "LLER")}), 1, 0, ""},
        {"allof one indexable",
         Query(1, {Match(CARD_PROP_EMAIL, DAV_MATCH_CONTAINS, "x.ex"),
                   Match(CARD_PROP_NICKNAME, DAV_MATCH_STARTS_WITH, "mm")}),
         1, 1, "mm"},
        {"anyof one not indexable",
         Query(0, {Match(CARD_PROP_FN, DAV_MATCH_STARTS_WITH, "zz"),
                   Match(CARD_PROP_EMAIL, DAV_MATCH_CONTAINS, "max")}),
         1, 0, ""},
        {"non-ascii start", Query(0, {Match(CARD_PROP_FN, DAV_MATCH_STARTS_WITH, "Ümit")}), 0, 1,
         "umit"},
        {"leading blank", Query(0, {Match(CARD_PROP_FN, DAV_MATCH_STARTS_WITH, " max")}), 0, 0, ""},
        {"long text cut to a key",
         Query(0, {Match(CARD_PROP_FN, DAV_MATCH_STARTS_WITH,
                         "ééééééééééééééééééééééééééééééééééééééééé")}),
         0, 1, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
        {"no filter", Query(0, {}), 1, 0, ""},
    };
    for (Case &c : cases) {
        EXPECT_EQ(CardMatchesFilter(&card, &c.req), c.matches) << c.name;
        char terms[MAX_INDEX_TERMS][INDEX_TERM_SIZE];
        int count = 0;
        EXPECT_EQ(IndexTermsForFilter(&c.req, terms, &count), c.indexable) << c.name;
        if (c.indexable) {
            ASSERT_GE(count, 1) << c.name;
            EXPECT_STREQ(terms[0], c.term) << c.name;
        }
    }
}

}  // namespace
