/*
 * search_wire.h - LDAP bytes for the search tests: SearchRequests with
 * filters written in the RFC 2254 string form, BindRequests, and a strict
 * reader of the agent's responses that also checks the DER length rules.
 *
 * Header-only, used by the search, entries and client tests on the test's
 * own thread.
 */
#ifndef VELMORA_TEST_SEARCH_WIRE_H
#define VELMORA_TEST_SEARCH_WIRE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace search_wire {

using Bytes = std::string;

/* A definite length in the shortest form. */
inline Bytes EncodeLength(size_t n)
{
    Bytes out;
    if (n < 0x80) {
        out.push_back((char)n);
        return out;
    }
    Bytes digits;
    while (n) {
        digits.insert(digits.begin(), (char)(n & 0xff));
        n >>= 8;
    }
    out.push_back((char)(0x80 + digits.size()));
    return out + digits;
}

inline Bytes Element(unsigned char tag, const Bytes &content)
{
    Bytes out(1, (char)tag);
    out += EncodeLength(content.size());
    out += content;
    return out;
}

/* INTEGER (or ENUMERATED with tag 0x0a) in the shortest two's-complement
 * form. */
inline Bytes Integer(long long value, unsigned char tag = 0x02)
{
    Bytes content;
    for (;;) {
        content.insert(content.begin(), (char)(value & 0xff));
        long long rest = value >> 8;
        bool signBit = (content[0] & 0x80) != 0;
        if ((rest == 0 && !signBit) || (rest == -1 && signBit))
            break;
        value = rest;
    }
    return Element(tag, content);
}

inline Bytes OctetString(const std::string &text, unsigned char tag = 0x04)
{
    return Element(tag, text);
}

/* RFC 2254 string filters, enough for what mail clients send: &, |, !,
 * =, =*, substrings, >=, <=, ~=.  No escapes.  A malformed filter gives an
 * empty result. */
class FilterEncoder {
public:
    explicit FilterEncoder(const std::string &text) : text_(text) {}
    Bytes Encode()
    {
        pos_ = 0;
        Bytes out;
        if (!Parse(&out) || pos_ != text_.size())
            return Bytes();
        return out;
    }

private:
    bool Parse(Bytes *out)
    {
        if (pos_ >= text_.size() || text_[pos_] != '(')
            return false;
        pos_++;
        if (pos_ >= text_.size())
            return false;
        char op = text_[pos_];
        if (op == '&' || op == '|' || op == '!') {
            pos_++;
            Bytes inner;
            while (pos_ < text_.size() && text_[pos_] == '(') {
                Bytes one;
                if (!Parse(&one))
                    return false;
                inner += one;
            }
            if (pos_ >= text_.size() || text_[pos_] != ')')
                return false;
            pos_++;
            unsigned char tag = op == '&' ? 0xa0 : op == '|' ? 0xa1 : 0xa2;
            *out = Element(tag, inner);
            return true;
        }
        size_t close = text_.find(')', pos_);
        if (close == std::string::npos)
            return false;
        std::string item = text_.substr(pos_, close - pos_);
        pos_ = close + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        char before = item[eq - 1];
        std::string value = item.substr(eq + 1);
        if (before == '>' || before == '<' || before == '~') {
            std::string attr = item.substr(0, eq - 1);
            unsigned char tag = before == '>' ? 0xa5 : before == '<' ? 0xa6 : 0xa8;
            *out = Element(tag, OctetString(attr) + OctetString(value));
            return true;
        }
        std::string attr = item.substr(0, eq);
        if (value == "*") {
            *out = Element(0x87, attr);
            return true;
        }
        if (value.find('*') == std::string::npos) {
            *out = Element(0xa3, OctetString(attr) + OctetString(value));
            return true;
        }
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t star = value.find('*', start);
            pieces.push_back(value.substr(start, star == std::string::npos ? star : star - start));
            if (star == std::string::npos)
                break;
            start = star + 1;
        }
        Bytes components;
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i].empty())
                continue;
            unsigned char tag = i == 0 ? 0x80 : i + 1 == pieces.size() ? 0x82 : 0x81;
            components += OctetString(pieces[i], tag);
        }
        *out = Element(0xa4, OctetString(attr) + Element(0x30, components));
        return true;
    }

    std::string text_;
    size_t pos_ = 0;
};

inline Bytes Filter(const std::string &text)
{
    return FilterEncoder(text).Encode();
}

/* The fields of a SearchRequest, each replaceable to build malformed ones. */
struct SearchFields {
    std::string base;
    Bytes scope = Integer(2, 0x0a);
    Bytes deref = Integer(0, 0x0a);
    Bytes sizeLimit = Integer(0);
    Bytes timeLimit = Integer(0);
    Bytes typesOnly = Element(0x01, Bytes(1, '\0'));
    Bytes filter;
    Bytes attributes = Element(0x30, "");
};

inline Bytes SearchRequest(int messageID, const SearchFields &f)
{
    Bytes op = OctetString(f.base) + f.scope + f.deref + f.sizeLimit + f.timeLimit + f.typesOnly +
               f.filter + f.attributes;
    return Element(0x30, Integer(messageID) + Element(0x63, op));
}

inline Bytes SearchRequest(int messageID, const std::string &base, const std::string &filter)
{
    SearchFields f;
    f.base = base;
    f.filter = Filter(filter);
    return SearchRequest(messageID, f);
}

/* A search whose filter is given as raw bytes. */
inline Bytes SearchRequestRaw(int messageID, const std::string &base, const Bytes &filter)
{
    SearchFields f;
    f.base = base;
    f.filter = filter;
    return SearchRequest(messageID, f);
}

inline Bytes SimpleBind(int messageID, const std::string &name, const std::string &password)
{
    Bytes op = Integer(3) + OctetString(name) + OctetString(password, 0x80);
    return Element(0x30, Integer(messageID) + Element(0x60, op));
}

/* One decoded response of the agent. */
struct Message {
    long long messageID = -1;
    int operation = -1;       /* 0x61, 0x64, 0x65 */
    std::string objectName;   /* SearchResultEntry */
    std::vector<std::pair<std::string, std::string>> attributes;
    int resultCode = -1;      /* LDAPResult */
    std::string matchedDN, errorMessage;
    size_t size = 0;          /* bytes of the whole message */

    /* The value of the first attribute of that type, "<none>" when absent. */
    std::string Get(const std::string &type) const
    {
        for (const auto &a : attributes)
            if (a.first == type)
                return a.second;
        return "<none>";
    }
    /* The attribute types in order, comma-separated. */
    std::string Types() const
    {
        std::string out;
        for (const auto &a : attributes)
            out += (out.empty() ? "" : ",") + a.first;
        return out;
    }
};

/* Strict reader over the agent's output: every length must be definite and
 * in the shortest form (DER), every element must lie inside its parent, and
 * every attribute must carry exactly one value.  error() names the first
 * fault. */
class ResponseReader {
public:
    explicit ResponseReader(const Bytes &bytes) : bytes_(bytes) {}

    /* Next whole message into *m; false at the end or on a fault. */
    bool Next(Message *m)
    {
        if (!error_.empty() || pos_ >= bytes_.size())
            return false;
        *m = Message();
        size_t start = pos_, end;
        if (!Header(0x30, pos_, bytes_.size(), &pos_, &end))
            return false;
        size_t p = pos_;
        size_t idEnd;
        if (!Header(0x02, p, end, &p, &idEnd))
            return false;
        m->messageID = IntegerValue(p, idEnd);
        p = idEnd;
        if (p >= end)
            return Fail("no protocol operation");
        m->operation = (unsigned char)bytes_[p];
        size_t opEnd;
        if (!Header(m->operation, p, end, &p, &opEnd) || opEnd != end)
            return Fail("operation does not fill the message");
        if (m->operation == 0x64) {
            size_t e;
            if (!Header(0x04, p, opEnd, &p, &e))
                return false;
            m->objectName = bytes_.substr(p, e - p);
            p = e;
            size_t listEnd;
            if (!Header(0x30, p, opEnd, &p, &listEnd) || listEnd != opEnd)
                return Fail("attribute list does not end the entry");
            while (p < listEnd) {
                size_t attrEnd, typeEnd, setEnd, valueEnd;
                if (!Header(0x30, p, listEnd, &p, &attrEnd) ||
                    !Header(0x04, p, attrEnd, &p, &typeEnd))
                    return false;
                std::string type = bytes_.substr(p, typeEnd - p);
                p = typeEnd;
                if (!Header(0x31, p, attrEnd, &p, &setEnd) || setEnd != attrEnd ||
                    !Header(0x04, p, setEnd, &p, &valueEnd) || valueEnd != setEnd)
                    return Fail("attribute " + type + " does not hold exactly one value");
                m->attributes.emplace_back(type, bytes_.substr(p, valueEnd - p));
                p = valueEnd;
            }
        } else {
            size_t e;
            if (!Header(0x0a, p, opEnd, &p, &e))
                return false;
            m->resultCode = (int)IntegerValue(p, e);
            p = e;
            if (!Header(0x04, p, opEnd, &p, &e))
                return false;
            m->matchedDN = bytes_.substr(p, e - p);
            p = e;
            if (!Header(0x04, p, opEnd, &p, &e))
                return false;
            m->errorMessage = bytes_.substr(p, e - p);
            p = e;
            if (p != opEnd)
                return Fail("bytes after errorMessage");
        }
        pos_ = end;
        m->size = end - start;
        return true;
    }

    /* Every message, or as many as could be read before a fault. */
    std::vector<Message> All()
    {
        std::vector<Message> out;
        Message m;
        while (Next(&m))
            out.push_back(m);
        return out;
    }

    const std::string &error() const { return error_; }
    size_t position() const { return pos_; }

private:
    bool Fail(const std::string &why)
    {
        if (error_.empty())
            error_ = why;
        return false;
    }

    bool Header(int tag, size_t p, size_t limit, size_t *content, size_t *end)
    {
        if (p + 2 > limit)
            return Fail("element header cut off");
        if ((unsigned char)bytes_[p] != tag) {
            char text[64];
            snprintf(text, sizeof text, "tag %02x where %02x was expected",
                     (unsigned char)bytes_[p], tag);
            return Fail(text);
        }
        unsigned b = (unsigned char)bytes_[p + 1];
        size_t length = 0, header = 2;
        if (b >= 0x80) {
            size_t n = b - 0x80;
            if (n < 1 || n > 4 || p + 2 + n > limit)
                return Fail("bad long-form length");
            for (size_t i = 0; i < n; i++)
                length = (length << 8) | (unsigned char)bytes_[p + 2 + i];
            header += n;
            if ((unsigned char)bytes_[p + 2] == 0 || length < 0x80 || (n > 1 && length < (1u << (8 * (n - 1)))))
                return Fail("length not in the shortest form");
        } else {
            length = b;
        }
        if (p + header + length > limit)
            return Fail("element runs past its parent");
        *content = p + header;
        *end = p + header + length;
        return true;
    }

    long long IntegerValue(size_t p, size_t end)
    {
        if (end <= p || end - p > 8) {
            Fail("bad integer");
            return -1;
        }
        if (end - p > 1 && (((unsigned char)bytes_[p] == 0 && !((unsigned char)bytes_[p + 1] & 0x80)) ||
                            ((unsigned char)bytes_[p] == 0xff && ((unsigned char)bytes_[p + 1] & 0x80)))) {
            Fail("integer not in the shortest form");
            return -1;
        }
        long long v = (signed char)bytes_[p];
        for (size_t i = p + 1; i < end; i++)
            v = (v << 8) | (unsigned char)bytes_[i];
        return v;
    }

    Bytes bytes_;
    size_t pos_ = 0;
    std::string error_;
};

inline std::string Hex(const Bytes &bytes)
{
    std::string out;
    char two[4];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02x ", b);
        out += two;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

inline Bytes FromHex(const std::string &text)
{
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char ch : text) {
        int d = ch >= '0' && ch <= '9' ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0)
            continue;
        value = value * 16 + (unsigned)d;
        if (++digits == 2) {
            out.push_back((char)value);
            value = 0;
            digits = 0;
        }
    }
    return out;
}

}  // namespace search_wire

#endif
