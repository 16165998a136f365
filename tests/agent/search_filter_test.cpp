// The filter walk, in place over prepared request bytes: which search terms
// a filter yields, in which order, and how many bytes each walk consumes.
//
// The terms are observed through the personal address book: the record
// below holds one personal entry per word, so the sequence of personal
// candidates is the sequence of terms collected (a term collects the entry
// whose mail field it starts).  The directory part is left out (no
// candidate array), so no index file is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "directory.h"
#include "ldap_wire.h"
#include "search/search.h"

namespace {

// Personal entry n (1-based) has the word kWords[n-1] as its mail field.
const char *const kWords[] = {"alpha", "bravo", "charlie", "delta"};

class FilterWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        c_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        ASSERT_NE(c_, nullptr);
        c_->socket = -1;
        c_->auxSocket = -1;
        book_ = DDBInitValueStruct(nullptr, nullptr);
        ASSERT_NE(book_, nullptr);
        for (const char *w : kWords)
            DDBAddValue((std::string("0\r") + w + "\rGiven\rSurname\r\r\r\r\r\r\r\r").c_str(),
                        book_);
        // A long word for the term-length cases: 255 letters a.
        DDBAddValue((std::string("0\r") + std::string(255, 'a') + "\r").c_str(), book_);
        c_->personalBook = book_;
        c_->personalCandidates =
            static_cast<unsigned int *>(calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int)));
    }
    void TearDown() override {
        if (c_) {
            free(c_->personalCandidates);
            free(c_);
        }
        DDBDestroyValueStruct(book_);
    }

    // Puts the filter bytes at a position behind a few bytes of padding (as
    // in a real message) and walks them; returns the bytes consumed.
    int Walk(const Bytes &filter) {
        const int at = 7;
        EXPECT_LE(at + filter.size(), (size_t)INPUT_BUFFER_FILL);
        memset(c_->inputBuffer, 0xee, sizeof c_->inputBuffer);
        memcpy(c_->inputBuffer + at, filter.data(), filter.size());
        c_->inputCount = at + (int)filter.size();
        c_->messageEnd = c_->inputCount;
        c_->personalCount = 0;
        return ParseFilter(c_, at);
    }

    std::vector<unsigned> Collected() const {
        return std::vector<unsigned>(c_->personalCandidates,
                                     c_->personalCandidates + c_->personalCount);
    }

    Connection *c_ = nullptr;
    DDBValueStruct *book_ = nullptr;
};

struct WalkCase {
    const char *name;
    const char *filter;
    std::vector<unsigned> terms;  // personal entries collected, in order
    bool wholeConsumed;           // true: the whole filter; false: 0
};

const WalkCase kWalkCases[] = {
    {"initial", "(cn=alpha*)", {1}, true},
    {"final component is a prefix", "(cn=*alpha)", {1}, true},
    {"any component is a prefix", "(cn=*bravo*)", {2}, true},
    {"only the first component", "(cn=al*ha)", {1}, true},
    {"capitals fold like the stored entries", "(sn=BrAv*)", {2}, true},
    {"or collects each term", "(|(cn=alpha*)(mail=alpha*))", {1, 1}, true},
    {"several components, walk goes on", "(|(cn=ch*ie)(sn=delta*))", {3, 4}, true},
    {"and is a union", "(&(cn=alpha*)(sn=bravo*))", {1, 2}, true},
    {"not is not walked", "(!(cn=alpha*))", {}, false},
    {"presence is not walked", "(cn=*)", {}, false},
    {"equality is not walked", "(cn=alpha)", {}, false},
    {"ordering and approx are not walked", "(cn>=alpha)", {}, false},
    {"unwalked sub-filter first", "(&(objectClass=person)(cn=alpha*))", {1}, true},
    {"unwalked sub-filter last", "(&(cn=alpha*)(objectClass=person))", {1}, true},
    {"unwalked kinds between terms",
     "(|(cn>=x)(cn=bravo*)(cn~=x)(cn<=x)(!(cn=alpha*))(cn=delta*))",
     {2, 4},
     true},
    {"outlook default",
     "(&(mail=*)(|(mail=alpha*)(cn=alpha*)(sn=alpha*)(givenName=alpha*)))",
     {1, 1, 1, 1},
     true},
    {"thunderbird autocomplete",
     "(|(cn=*charlie*)(mail=*charlie*)(givenName=*charlie*)(sn=*charlie*))",
     {3, 3, 3, 3},
     true},
    {"webmail", "(&(objectClass=inetOrgPerson)(mail=*)(|(cn=delta*)(mail=delta*)))", {4, 4}, true},
    {"directory url filter in front", "(&(&(objectClass=person)(ou=x))(|(cn=bravo*)))", {2}, true},
    {"empty and", "(&)", {}, true},
    {"no match", "(cn=zulu*)", {}, true},
};

TEST_F(FilterWalk, CollectsTheFirstComponentOfEverySubstringsFilter) {
    for (const WalkCase &wc : kWalkCases) {
        SCOPED_TRACE(wc.name);
        Bytes filter = EncodeFilter(wc.filter);
        ASSERT_FALSE(filter.empty()) << wc.filter;
        int consumed = Walk(filter);
        EXPECT_EQ(Collected(), wc.terms) << wc.filter;
        EXPECT_EQ(consumed, wc.wholeConsumed ? (int)filter.size() : 0) << wc.filter;
    }
}

// Substrings elements written byte by byte: the first component's kind and
// length decide whether there is a term at all.
TEST_F(FilterWalk, SubstringsWithoutAUsableFirstComponentCollectNothing) {
    auto substrings = [](const Bytes &components) {
        return BerTlv(0xa4, Concat({BerText(0x04, "cn"), BerTlv(0x30, components)}));
    };
    const Bytes bravo = EncodeFilter("(cn=bravo*)");
    struct Case {
        const char *name;
        Bytes first;
        std::vector<unsigned> terms;
    } cases[] = {
        {"kind 0x83", BerText(0x83, "alpha"), {2}},
        {"no component", Bytes(), {2}},
        {"term of 256 bytes", BerText(0x80, std::string(256, 'a')), {2}},
        {"term of 255 bytes", BerText(0x80, std::string(255, 'a')), {5, 2}},
        // A NUL is part of the value, which no stored name holds: not cut
        // there into the term "alp".
        {"term of 5 bytes with a NUL", BerText(0x80, std::string("alp\0x", 5)), {2}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes filter = BerTlv(0xa1, Concat({substrings(k.first), bravo}));
        EXPECT_EQ(Walk(filter), (int)filter.size());
        EXPECT_EQ(Collected(), k.terms);
    }
}

// Nesting is walked down to 32 levels (the search's own filter is the
// first); deeper sub-filters count as not walked, and the walk goes on with
// their siblings.  The depth is written out: the limit is part of what
// clients see, not a setting of the code.
TEST_F(FilterWalk, NestingDeeperThanTheLimitIsNotWalked) {
    auto nest = [](int ands, const Bytes &inner) {
        Bytes f = inner;
        for (int i = 0; i < ands; i++) f = BerTlv(0xa0, f);
        return f;
    };
    const Bytes alpha = EncodeFilter("(cn=alpha*)");
    const Bytes bravo = EncodeFilter("(cn=bravo*)");

    Bytes atLimit = nest(31, alpha);  // term at level 32
    EXPECT_EQ(Walk(atLimit), (int)atLimit.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>({1}));

    Bytes beyond = nest(32, alpha);  // term at level 33
    EXPECT_EQ(Walk(beyond), (int)beyond.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>());

    // The too-deep branch is stepped over; its sibling is still walked.
    Bytes mixed = BerTlv(0xa1, Concat({nest(32, alpha), bravo}));
    EXPECT_EQ(Walk(mixed), (int)mixed.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>({2}));

    // As deep as the buffer allows (some 250 levels): no trouble for the
    // stack.
    Bytes deepest = alpha;
    int levels = 0;
    for (; levels < 1000 && deepest.size() + 4 < (size_t)INPUT_BUFFER_FILL - 16; levels++)
        deepest = BerTlv(0xa0, deepest);
    EXPECT_GT(levels, 200);
    EXPECT_EQ(Walk(deepest), (int)deepest.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>());
}

// A sub-filter whose length runs past its parent cannot be stepped over:
// the walk of that parent ends there, and never reads past the parent.
TEST_F(FilterWalk, ASubFilterLongerThanItsParentEndsTheParentsWalk) {
    const Bytes alpha = EncodeFilter("(cn=alpha*)");
    const Bytes bravo = EncodeFilter("(cn=bravo*)");
    // (| (cn=alpha*) <0x87 claiming 50 bytes> ) followed by (cn=bravo*)
    // inside an outer AND: bravo is a sibling of the OR and still walked.
    Bytes broken = Concat({alpha, FromHex("87 32"), BytesOf("cn")});
    Bytes orPart = Concat({Bytes{0xa1}, BerLength(broken.size()), broken});
    Bytes filter = BerTlv(0xa0, Concat({orPart, bravo}));
    EXPECT_EQ(Walk(filter), (int)filter.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>({1, 2}));

    // A substrings filter whose term length runs past its element: no term.
    Bytes cut = Concat({BerText(0x04, "cn"), FromHex("30 05 80 09"), BytesOf("bra")});
    Bytes filter2 = BerTlv(0xa1, Concat({BerTlv(0xa4, cut), bravo}));
    EXPECT_EQ(Walk(filter2), (int)filter2.size());
    EXPECT_EQ(Collected(), std::vector<unsigned>({2}));
}

}  // namespace
