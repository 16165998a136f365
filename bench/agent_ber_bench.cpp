// The agent's hand-written BER paths against liblber on the same work:
//
//   Decode: one typical SearchRequest (base "", scope sub, the filter
//   (&(objectClass=inetOrgPerson)(|(cn=smi*)(sn=smi*)(mail=smi*))) and six
//   attributes), every field taken out, by the in-place reader
//   (ReadMessage, ReadElement on a connection whose input holds the whole
//   message) and by liblber (ber_init2 over the same bytes, ber_scanf and
//   ber_get_* / ber_first_element for the filter and the attribute list,
//   values taken in place with "m").
//
//   Encode: one typical SearchResultEntry (cn=jsmith with mail, givenName,
//   sn, cn, telephoneNumber and o) by the entry writer and by liblber's
//   ber_printf with LBER_USE_DER and ber_flatten2.
//
// The two sides of each pair produce the same fields and the same bytes
// (checked once before the timing).
//
//   agent_ber_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <lber.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "connection.h"
#include "wire/ber_reader.h"
#include "wire/entry_writer.h"
#include "wire/ldap.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back((unsigned char)n);
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back((unsigned char)n);
    } else {
        out.push_back(0x82);
        out.push_back((unsigned char)(n >> 8));
        out.push_back((unsigned char)n);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Text(unsigned char tag, const std::string &text) {
    return Tlv(tag, Bytes(text.begin(), text.end()));
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const char *const kAttributes[] = {"cn", "mail", "sn", "givenName", "telephoneNumber", "o"};

/* The request as Thunderbird-like clients send it. */
Bytes TypicalSearchRequest() {
    Bytes initial = Text(LDAP_TAG_SUBSTRING_INITIAL, "smi");
    auto substrings = [&](const char *type) {
        return Tlv(LDAP_TAG_FILTER_SUBSTRINGS,
                   Join({Text(LDAP_TAG_OCTET_STRING, type), Tlv(LDAP_TAG_SEQUENCE, initial)}));
    };
    Bytes filter = Tlv(
        LDAP_TAG_FILTER_AND,
        Join({Tlv(LDAP_TAG_FILTER_EQUALITY, Join({Text(LDAP_TAG_OCTET_STRING, "objectClass"),
                                                  Text(LDAP_TAG_OCTET_STRING, "inetOrgPerson")})),
              Tlv(LDAP_TAG_FILTER_OR,
                  Join({substrings("cn"), substrings("sn"), substrings("mail")}))}));
    Bytes attributes;
    for (const char *a : kAttributes) {
        Bytes one = Text(LDAP_TAG_OCTET_STRING, a);
        attributes.insert(attributes.end(), one.begin(), one.end());
    }
    Bytes search = Tlv(LDAP_TAG_SEARCH_REQUEST,
                       Join({Text(LDAP_TAG_OCTET_STRING, ""), Bytes{LDAP_TAG_ENUMERATED, 1, 2},
                             Bytes{LDAP_TAG_ENUMERATED, 1, 0}, Bytes{LDAP_TAG_INTEGER, 1, 100},
                             Bytes{LDAP_TAG_INTEGER, 1, 0}, Bytes{LDAP_TAG_BOOLEAN, 1, 0}, filter,
                             Tlv(LDAP_TAG_SEQUENCE, attributes)}));
    return Tlv(LDAP_TAG_SEQUENCE, Join({Bytes{LDAP_TAG_INTEGER, 1, 7}, search}));
}

/* What a decode takes out of the request: a checksum of every field, so
 * that neither side can skip one. */
struct Decoded {
    long sum = 0;
    int values = 0;
    void Take(const unsigned char *p, size_t n) {
        sum += (long)n;
        if (n) sum += p[0] + p[n - 1];
        values++;
    }
};

/* The in-place reader's walk of a filter (as the search's filter walk
 * reads it): each assertion's type and value. */
void WalkFilterInPlace(Connection *c, unsigned char *b, int p, int end, Decoded *d) {
    int length = 0;
    int tag = b[p];
    if (!ReadElementWithin(c, b, tag, end, &length, &p)) return;
    int stop = p + length;
    if (tag == LDAP_TAG_FILTER_AND || tag == LDAP_TAG_FILTER_OR) {
        while (p < stop) {
            int q = p, inner = 0;
            ReadElementWithin(c, b, b[q], stop, &inner, &q);
            WalkFilterInPlace(c, b, p, stop, d);
            p = q + inner;
        }
    } else if (tag == LDAP_TAG_FILTER_EQUALITY) {
        for (int i = 0; i < 2; i++) {
            ReadElementWithin(c, b, LDAP_TAG_OCTET_STRING, stop, &length, &p);
            d->Take(b + p, (size_t)length);
            p += length;
        }
    } else if (tag == LDAP_TAG_FILTER_SUBSTRINGS) {
        ReadElementWithin(c, b, LDAP_TAG_OCTET_STRING, stop, &length, &p);
        d->Take(b + p, (size_t)length);
        p += length;
        ReadElementWithin(c, b, LDAP_TAG_SEQUENCE, stop, &length, &p);
        int parts = p + length;
        while (p < parts) {
            ReadElementWithin(c, b, b[p], parts, &length, &p);
            d->Take(b + p, (size_t)length);
            p += length;
        }
    }
}

void DecodeInPlace(Connection *c, const Bytes &request, Decoded *d) {
    memcpy(c->inputBuffer, request.data(), request.size());
    c->inputCount = (int)request.size();
    c->messageEnd = 0;
    unsigned char *b = c->inputBuffer;
    int messageID = 0, length = 0;
    int p = ReadMessage(c, b, &messageID, &length);
    d->sum += messageID;
    ReadElement(c, b, LDAP_TAG_SEARCH_REQUEST, &length, &p);
    int end = p + length;
    static const int fields[] = {LDAP_TAG_OCTET_STRING, LDAP_TAG_ENUMERATED, LDAP_TAG_ENUMERATED,
                                 LDAP_TAG_INTEGER,      LDAP_TAG_INTEGER,    LDAP_TAG_BOOLEAN};
    for (int tag : fields) {
        ReadElementWithin(c, b, tag, end, &length, &p);
        d->Take(b + p, (size_t)length);
        p += length;
    }
    int q = p, filterLength = 0;
    ReadElementWithin(c, b, b[q], end, &filterLength, &q);
    WalkFilterInPlace(c, b, p, end, d);
    p = q + filterLength;
    ReadElementWithin(c, b, LDAP_TAG_SEQUENCE, end, &length, &p);
    int listEnd = p + length;
    while (p < listEnd) {
        ReadElementWithin(c, b, LDAP_TAG_OCTET_STRING, listEnd, &length, &p);
        d->Take(b + p, (size_t)length);
        p += length;
    }
}

void WalkFilterLber(BerElement *ber, Decoded *d) {
    ber_len_t length;
    ber_tag_t tag = ber_peek_tag(ber, &length);
    struct berval type, value;
    if (tag == LDAP_TAG_FILTER_AND || tag == LDAP_TAG_FILTER_OR) {
        char *last;
        for (tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
             tag = ber_next_element(ber, &length, last))
            WalkFilterLber(ber, d);
    } else if (tag == LDAP_TAG_FILTER_EQUALITY) {
        ber_scanf(ber, "{mm}", &type, &value);
        d->Take((const unsigned char *)type.bv_val, type.bv_len);
        d->Take((const unsigned char *)value.bv_val, value.bv_len);
    } else if (tag == LDAP_TAG_FILTER_SUBSTRINGS) {
        // ber_first_element steps into the SEQUENCE of parts itself.
        ber_scanf(ber, "{m", &type);
        d->Take((const unsigned char *)type.bv_val, type.bv_len);
        char *last;
        for (tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
             tag = ber_next_element(ber, &length, last)) {
            ber_scanf(ber, "m", &value);
            d->Take((const unsigned char *)value.bv_val, value.bv_len);
        }
    } else {
        ber_skip_tag(ber, &length);
    }
}

void DecodeLber(const Bytes &request, Decoded *d) {
    struct berval bv = {request.size(), (char *)request.data()};
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_init2(ber, &bv, LBER_USE_DER);
    ber_int_t messageID = 0, scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0;
    ber_int_t typesOnly = 0;
    struct berval base;
    ber_scanf(ber, "{i{meeiib", &messageID, &base, &scope, &deref, &sizeLimit, &timeLimit,
              &typesOnly);
    d->sum += messageID;
    d->Take((const unsigned char *)base.bv_val, base.bv_len);
    // The in-place side takes each of these as its content bytes.
    for (ber_int_t v : {scope, deref, sizeLimit, timeLimit, typesOnly}) {
        unsigned char one = (unsigned char)v;
        d->Take(&one, 1);
    }
    WalkFilterLber(ber, d);
    ber_len_t length;
    char *last;
    for (ber_tag_t tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &length, last)) {
        struct berval attribute;
        ber_scanf(ber, "m", &attribute);
        d->Take((const unsigned char *)attribute.bv_val, attribute.bv_len);
    }
    ber_free(ber, 0);
}

Connection *NewConnection() {
    Connection *c = (Connection *)calloc(1, sizeof(Connection));
    c->socket = -1;
    c->auxSocket = -1;
    c->registrySlot = -1;
    return c;
}

void BM_DecodeSearchRequest_InPlaceReader(benchmark::State &state) {
    Bytes request = TypicalSearchRequest();
    Connection *c = NewConnection();
    for (auto _ : state) {
        Decoded d;
        DecodeInPlace(c, request, &d);
        benchmark::DoNotOptimize(d.sum);
    }
    free(c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSearchRequest_InPlaceReader);

void BM_DecodeSearchRequest_Liblber(benchmark::State &state) {
    Bytes request = TypicalSearchRequest();
    for (auto _ : state) {
        Decoded d;
        DecodeLber(request, &d);
        benchmark::DoNotOptimize(d.sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSearchRequest_Liblber);

struct TypicalEntry {
    const char *type;
    const char *value;
};
const TypicalEntry kEntry[] = {
    {"mail", "john.smith@acme.example"},
    {"givenName", "John"},
    {"sn", "Smith"},
    {"cn", "John Smith"},
    {"telephoneNumber", "+1 555 0100"},
    {"o", "Sales"},
};
const char kEntryName[] = "cn=jsmith";

size_t EncodeWithWriter(std::string *out) {
    EntryWriter w;
    EntryWriterBegin(&w, nullptr, 7, kEntryName, sizeof kEntryName - 1);
    for (const TypicalEntry &a : kEntry)
        EntryWriterPut(&w, a.type, strlen(a.type), a.value, strlen(a.value));
    size_t length = 0;
    const unsigned char *bytes = EntryWriterFinish(&w, &length);
    if (out) out->assign((const char *)bytes, length);
    benchmark::DoNotOptimize(bytes);
    EntryWriterRelease(&w);
    return length;
}

size_t EncodeWithLber(std::string *out) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s{", 7, LDAP_TAG_SEARCH_ENTRY, kEntryName);
    for (const TypicalEntry &a : kEntry) ber_printf(ber, "{s[s]}", a.type, a.value);
    ber_printf(ber, "}}}");
    struct berval bytes = {0, nullptr};
    ber_flatten2(ber, &bytes, 0);
    if (out) out->assign(bytes.bv_val, bytes.bv_len);
    benchmark::DoNotOptimize(bytes.bv_val);
    size_t length = bytes.bv_len;
    ber_free(ber, 1);
    return length;
}

void BM_EncodeEntry_EntryWriter(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(EncodeWithWriter(nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEntry_EntryWriter);

void BM_EncodeEntry_LberPrintf(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(EncodeWithLber(nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEntry_LberPrintf);

/* Both sides of each pair do the same work: the same fields, the same
 * bytes. */
bool SidesAgree() {
    Bytes request = TypicalSearchRequest();
    Connection *c = NewConnection();
    Decoded inPlace, lber;
    DecodeInPlace(c, request, &inPlace);
    free(c);
    DecodeLber(request, &lber);
    std::string a, b;
    EncodeWithWriter(&a);
    EncodeWithLber(&b);
    bool ok = inPlace.sum == lber.sum && inPlace.values == lber.values && a == b;
    if (!ok)
        fprintf(stderr, "agent_ber_bench: the sides differ (decode %ld/%d vs %ld/%d, encode %s)\n",
                inPlace.sum, inPlace.values, lber.sum, lber.values, a == b ? "same" : "differs");
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (!SidesAgree()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
