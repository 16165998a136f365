/*
 * ldap_wire.h - LDAP messages as bytes, for the agent's tests: the one
 * request encoder and the one response parser.
 *
 * The encoder writes definite lengths in the shortest form, as clients do;
 * parts can be replaced one by one to build malformed requests.  The parser
 * is strict about the agent's output: every length definite and shortest
 * (DER), every element inside its parent, every attribute of an entry with
 * exactly one value, nothing after a result but the fields its operation
 * allows.  Plain functions and values; no state shared between threads.
 */
#ifndef VELMORA_TESTS_LDAP_WIRE_H
#define VELMORA_TESTS_LDAP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

/* The bytes of a text, and the text of bytes. */
Bytes BytesOf(const std::string &text);
std::string TextOf(const Bytes &bytes);
Bytes Concat(std::initializer_list<Bytes> parts);

/* Hex dump "30 0c 02 ..." for readable failure messages; FromHex reads
 * one back (anything but hex digits is skipped). */
std::string HexBytes(const Bytes &bytes);
Bytes FromHex(const std::string &hex);

/* --- the request encoder --- */

/* A definite length in the shortest form. */
Bytes BerLength(size_t length);
/* One BER element: tag, shortest definite length, content. */
Bytes BerTlv(uint8_t tag, const Bytes &content);
/* INTEGER (0x02) or ENUMERATED (0x0a), shortest two's-complement form. */
Bytes BerInteger(uint8_t tag, long long value);
Bytes BerText(uint8_t tag, const std::string &text);
/* LDAPMessage: SEQUENCE { messageID, protocolOp }. */
Bytes LdapMessage(int messageID, const Bytes &protocolOp);

/* BindRequest with simple authentication (version 3 unless given). */
Bytes EncodeBindRequest(int messageID, const std::string &name, const std::string &password,
                        int version = 3);
/* BindRequest with the SASL choice (0xa3) and the mechanism name. */
Bytes EncodeSaslBindRequest(int messageID, const std::string &name, const std::string &mechanism);
Bytes EncodeUnbindRequest(int messageID);
Bytes EncodeAbandonRequest(int messageID, int abandonedID);

/* A filter in the string form mail clients send (&, |, !, =, =*,
 * substrings, >=, <=, ~=; no escapes) as BER; empty when malformed. */
Bytes EncodeFilter(const std::string &text);
/* Filter (attribute=initial*) as substrings (0xa4). */
Bytes SubstringsFilter(const std::string &attribute, const std::string &initial);

/* The fields of a SearchRequest, each replaceable to build malformed ones;
 * the defaults are scope 2 (subtree), deref 0, limits 0, typesOnly false
 * and an empty attribute list. */
struct SearchFields {
    std::string base;
    Bytes scope = BerInteger(0x0a, 2);
    Bytes deref = BerInteger(0x0a, 0);
    Bytes sizeLimit = BerInteger(0x02, 0);
    Bytes timeLimit = BerInteger(0x02, 0);
    Bytes typesOnly = BerTlv(0x01, {0x00});
    Bytes filter;
    Bytes attributes = BerTlv(0x30, {});
};
Bytes EncodeSearchRequest(int messageID, const SearchFields &fields);
/* The default fields with base and the filter as raw bytes. */
Bytes EncodeSearchRequest(int messageID, const std::string &base, const Bytes &filter);
/* The default fields with base and the filter in string form. */
Bytes EncodeSearchRequest(int messageID, const std::string &base, const std::string &filter);

/* --- the response parser --- */

/* One decoded response of the agent. */
struct LdapResponse {
    bool valid = false;
    long long messageID = -1;
    int operationTag = -1;  /* 0x61 bind, 0x64 entry, 0x65 search done, ... */
    std::string objectName; /* SearchResultEntry */
    std::vector<std::pair<std::string, std::string>> attributes;
    int resultCode = -1; /* LDAPResult */
    std::string matchedDN, errorMessage;
    /* The fields after errorMessage (serverSaslCreds, responseName,
     * responseValue) as whole elements, and the message's controls. */
    Bytes resultExtras, controls;
    size_t size = 0; /* bytes of the whole message */

    /* The value of the first attribute of that type, "<none>" when absent. */
    std::string Get(const std::string &type) const;
    /* The attribute types in order, comma-separated. */
    std::string Types() const;
};

/* Reads messages one after the other from the agent's output. */
class ResponseReader {
  public:
    explicit ResponseReader(const Bytes &bytes) : bytes_(bytes) {}

    /* The next whole message into *m (valid true); false at the end or on
     * a fault, which error() then names. */
    bool Next(LdapResponse *m);
    /* Every message, or as many as could be read before a fault. */
    std::vector<LdapResponse> All();

    const std::string &error() const { return error_; }
    size_t position() const { return pos_; }

  private:
    bool Fail(const std::string &why);
    bool Header(int tag, size_t p, size_t limit, size_t *content, size_t *end);
    long long IntegerValue(size_t p, size_t end);
    std::string Text(size_t from, size_t to) const;
    bool Entry(size_t p, size_t end, LdapResponse *m);
    bool Result(size_t p, size_t end, LdapResponse *m);

    Bytes bytes_;
    size_t pos_ = 0;
    std::string error_;
};

/* One message as ReadLdapMessage returns it; valid false (error in *why
 * when given) unless it is exactly one well-formed response. */
LdapResponse ParseResponse(const Bytes &message, std::string *why = nullptr);
/* The same, and valid only for an LDAPResult-shaped response (not an
 * entry). */
LdapResponse ParseLdapResult(const Bytes &message);

#endif
