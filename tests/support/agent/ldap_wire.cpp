// LDAP messages as bytes for the agent's tests: the request encoder and
// the response parser.
#include "ldap_wire.h"

#include <stdio.h>

Bytes BytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::string TextOf(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string HexBytes(const Bytes &bytes) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(piece, sizeof piece, i ? " %02x" : "%02x", bytes[i]);
        out += piece;
    }
    return out;
}

Bytes FromHex(const std::string &hex) {
    Bytes out;
    int high = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back((uint8_t)(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

/* ---- the request encoder ---------------------------------------------- */

Bytes BerLength(size_t length) {
    if (length < 0x80) return Bytes{(uint8_t)length};
    uint8_t octets[sizeof(size_t)];
    int count = 0;
    for (size_t v = length; v; v >>= 8) octets[count++] = (uint8_t)(v & 0xff);
    Bytes out{(uint8_t)(0x80 | count)};
    for (int i = count - 1; i >= 0; i--) out.push_back(octets[i]);
    return out;
}

Bytes BerTlv(uint8_t tag, const Bytes &content) {
    return Concat({Bytes{tag}, BerLength(content.size()), content});
}

Bytes BerInteger(uint8_t tag, long long value) {
    // Shortest two's-complement form.
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8) content.push_back((uint8_t)(value >> shift));
    while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                                  (content[0] == 0xff && (content[1] & 0x80)))) {
        content.erase(content.begin());
    }
    return BerTlv(tag, content);
}

Bytes BerText(uint8_t tag, const std::string &text) { return BerTlv(tag, BytesOf(text)); }

Bytes LdapMessage(int messageID, const Bytes &protocolOp) {
    return BerTlv(0x30, Concat({BerInteger(0x02, messageID), protocolOp}));
}

Bytes EncodeBindRequest(int messageID, const std::string &name, const std::string &password,
                        int version) {
    return LdapMessage(messageID,
                       BerTlv(0x60, Concat({BerInteger(0x02, version), BerText(0x04, name),
                                            BerText(0x80, password)})));
}

Bytes EncodeSaslBindRequest(int messageID, const std::string &name, const std::string &mechanism) {
    return LdapMessage(messageID, BerTlv(0x60, Concat({BerInteger(0x02, 3), BerText(0x04, name),
                                                       BerTlv(0xa3, BerText(0x04, mechanism))})));
}

Bytes EncodeUnbindRequest(int messageID) { return LdapMessage(messageID, BerTlv(0x42, {})); }

Bytes EncodeAbandonRequest(int messageID, int abandonedID) {
    return LdapMessage(messageID, BerInteger(0x50, abandonedID));
}

namespace {

// A recursive-descent reader of the string form, one filter at pos.
class FilterEncoder {
  public:
    explicit FilterEncoder(const std::string &text) : text_(text) {}
    Bytes Encode() {
        Bytes out;
        if (!Parse(&out) || pos_ != text_.size()) return Bytes();
        return out;
    }

  private:
    bool Parse(Bytes *out) {
        if (pos_ >= text_.size() || text_[pos_] != '(') return false;
        pos_++;
        if (pos_ >= text_.size()) return false;
        char op = text_[pos_];
        if (op == '&' || op == '|' || op == '!') return Combination(op, out);
        size_t close = text_.find(')', pos_);
        if (close == std::string::npos) return false;
        std::string item = text_.substr(pos_, close - pos_);
        pos_ = close + 1;
        return Item(item, out);
    }

    bool Combination(char op, Bytes *out) {
        pos_++;
        Bytes inner;
        while (pos_ < text_.size() && text_[pos_] == '(') {
            Bytes one;
            if (!Parse(&one)) return false;
            inner.insert(inner.end(), one.begin(), one.end());
        }
        if (pos_ >= text_.size() || text_[pos_] != ')') return false;
        pos_++;
        *out = BerTlv(op == '&' ? 0xa0 : op == '|' ? 0xa1 : 0xa2, inner);
        return true;
    }

    static bool Item(const std::string &item, Bytes *out) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        char before = item[eq - 1];
        std::string value = item.substr(eq + 1);
        if (before == '>' || before == '<' || before == '~') {
            uint8_t tag = before == '>' ? 0xa5 : before == '<' ? 0xa6 : 0xa8;
            *out =
                BerTlv(tag, Concat({BerText(0x04, item.substr(0, eq - 1)), BerText(0x04, value)}));
            return true;
        }
        std::string attr = item.substr(0, eq);
        if (value == "*") {
            *out = BerText(0x87, attr);
        } else if (value.find('*') == std::string::npos) {
            *out = BerTlv(0xa3, Concat({BerText(0x04, attr), BerText(0x04, value)}));
        } else {
            *out = BerTlv(0xa4, Concat({BerText(0x04, attr), BerTlv(0x30, Substrings(value))}));
        }
        return true;
    }

    // initial [0], any [1], final [2]: the pieces between the stars.
    static Bytes Substrings(const std::string &value) {
        std::vector<std::string> pieces;
        for (size_t start = 0;;) {
            size_t star = value.find('*', start);
            pieces.push_back(value.substr(start, star == std::string::npos ? star : star - start));
            if (star == std::string::npos) break;
            start = star + 1;
        }
        Bytes components;
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i].empty()) continue;
            uint8_t tag = i == 0 ? 0x80 : i + 1 == pieces.size() ? 0x82 : 0x81;
            Bytes one = BerText(tag, pieces[i]);
            components.insert(components.end(), one.begin(), one.end());
        }
        return components;
    }

    std::string text_;
    size_t pos_ = 0;
};

}  // namespace

Bytes EncodeFilter(const std::string &text) { return FilterEncoder(text).Encode(); }

Bytes SubstringsFilter(const std::string &attribute, const std::string &initial) {
    return BerTlv(0xa4, Concat({BerText(0x04, attribute), BerTlv(0x30, BerText(0x80, initial))}));
}

Bytes EncodeSearchRequest(int messageID, const SearchFields &f) {
    return LdapMessage(messageID,
                       BerTlv(0x63, Concat({BerText(0x04, f.base), f.scope, f.deref, f.sizeLimit,
                                            f.timeLimit, f.typesOnly, f.filter, f.attributes})));
}

Bytes EncodeSearchRequest(int messageID, const std::string &base, const Bytes &filter) {
    SearchFields f;
    f.base = base;
    f.filter = filter;
    return EncodeSearchRequest(messageID, f);
}

Bytes EncodeSearchRequest(int messageID, const std::string &base, const std::string &filter) {
    return EncodeSearchRequest(messageID, base, EncodeFilter(filter));
}

/* ---- the response parser ---------------------------------------------- */

std::string LdapResponse::Get(const std::string &type) const {
    for (const auto &a : attributes)
        if (a.first == type) return a.second;
    return "<none>";
}

std::string LdapResponse::Types() const {
    std::string out;
    for (const auto &a : attributes) out += (out.empty() ? "" : ",") + a.first;
    return out;
}

bool ResponseReader::Next(LdapResponse *m) {
    if (!error_.empty() || pos_ >= bytes_.size()) return false;
    *m = LdapResponse();
    size_t start = pos_, end, p, idEnd, opEnd;
    if (!Header(0x30, pos_, bytes_.size(), &p, &end)) return false;
    if (!Header(0x02, p, end, &p, &idEnd)) return false;
    m->messageID = IntegerValue(p, idEnd);
    p = idEnd;
    if (p >= end) return Fail("no protocol operation");
    m->operationTag = bytes_[p];
    if (!Header(m->operationTag, p, end, &p, &opEnd)) return false;
    if (opEnd != end) {
        // Only the controls [0] may follow the operation.
        size_t controlsStart = opEnd, controlsEnd;
        if (bytes_[opEnd] != 0xa0 || !Header(0xa0, opEnd, end, &controlsStart, &controlsEnd) ||
            controlsEnd != end)
            return Fail("operation does not fill the message");
        m->controls.assign(bytes_.begin() + opEnd, bytes_.begin() + end);
    }
    if (!(m->operationTag == 0x64 ? Entry(p, opEnd, m) : Result(p, opEnd, m)) || !error_.empty())
        return false;
    pos_ = end;
    m->size = end - start;
    m->valid = true;
    return true;
}

bool ResponseReader::Entry(size_t p, size_t opEnd, LdapResponse *m) {
    size_t e, listEnd;
    if (!Header(0x04, p, opEnd, &p, &e)) return false;
    m->objectName = Text(p, e);
    p = e;
    if (!Header(0x30, p, opEnd, &p, &listEnd) || listEnd != opEnd)
        return Fail("attribute list does not end the entry");
    while (p < listEnd) {
        size_t attrEnd, typeEnd, setEnd, valueEnd;
        if (!Header(0x30, p, listEnd, &p, &attrEnd) || !Header(0x04, p, attrEnd, &p, &typeEnd))
            return false;
        std::string type = Text(p, typeEnd);
        p = typeEnd;
        if (!Header(0x31, p, attrEnd, &p, &setEnd) || setEnd != attrEnd ||
            !Header(0x04, p, setEnd, &p, &valueEnd) || valueEnd != setEnd)
            return Fail("attribute " + type + " does not hold exactly one value");
        m->attributes.emplace_back(type, Text(p, valueEnd));
        p = valueEnd;
    }
    return true;
}

bool ResponseReader::Result(size_t p, size_t opEnd, LdapResponse *m) {
    size_t e;
    if (!Header(0x0a, p, opEnd, &p, &e)) return false;
    m->resultCode = (int)IntegerValue(p, e);
    p = e;
    if (!Header(0x04, p, opEnd, &p, &e)) return false;
    m->matchedDN = Text(p, e);
    p = e;
    if (!Header(0x04, p, opEnd, &p, &e)) return false;
    m->errorMessage = Text(p, e);
    p = e;
    // What may follow: serverSaslCreds [7] of a bind, responseName [10]
    // and responseValue [11] of an extended response.
    size_t extrasStart = p;
    while (p < opEnd) {
        uint8_t tag = bytes_[p];
        bool allowed = (m->operationTag == 0x61 && tag == 0x87) ||
                       (m->operationTag == 0x78 && (tag == 0x8a || tag == 0x8b));
        if (!allowed) return Fail("bytes after errorMessage");
        size_t content;
        if (!Header(tag, p, opEnd, &content, &e)) return false;
        p = e;
    }
    m->resultExtras.assign(bytes_.begin() + extrasStart, bytes_.begin() + opEnd);
    return error_.empty();
}

std::vector<LdapResponse> ResponseReader::All() {
    std::vector<LdapResponse> out;
    LdapResponse m;
    while (Next(&m)) out.push_back(m);
    return out;
}

bool ResponseReader::Fail(const std::string &why) {
    if (error_.empty()) error_ = why;
    return false;
}

std::string ResponseReader::Text(size_t from, size_t to) const {
    return std::string(bytes_.begin() + from, bytes_.begin() + to);
}

bool ResponseReader::Header(int tag, size_t p, size_t limit, size_t *content, size_t *end) {
    if (p + 2 > limit) return Fail("element header cut off");
    if (bytes_[p] != tag) {
        char text[64];
        snprintf(text, sizeof text, "tag %02x where %02x was expected", bytes_[p], tag);
        return Fail(text);
    }
    unsigned b = bytes_[p + 1];
    size_t length = 0, header = 2;
    if (b >= 0x80) {
        size_t n = b - 0x80;
        if (n < 1 || n > 4 || p + 2 + n > limit) return Fail("bad long-form length");
        for (size_t i = 0; i < n; i++) length = (length << 8) | bytes_[p + 2 + i];
        header += n;
        if (bytes_[p + 2] == 0 || length < 0x80 || (n > 1 && length < (1u << (8 * (n - 1)))))
            return Fail("length not in the shortest form");
    } else {
        length = b;
    }
    if (p + header + length > limit) return Fail("element runs past its parent");
    *content = p + header;
    *end = p + header + length;
    return true;
}

long long ResponseReader::IntegerValue(size_t p, size_t end) {
    if (end <= p || end - p > 8) {
        Fail("bad integer");
        return -1;
    }
    if (end - p > 1 && ((bytes_[p] == 0 && !(bytes_[p + 1] & 0x80)) ||
                        (bytes_[p] == 0xff && (bytes_[p + 1] & 0x80)))) {
        Fail("integer not in the shortest form");
        return -1;
    }
    long long v = (signed char)bytes_[p];
    for (size_t i = p + 1; i < end; i++) v = (v << 8) | bytes_[i];
    return v;
}

LdapResponse ParseResponse(const Bytes &message, std::string *why) {
    ResponseReader reader(message);
    LdapResponse m;
    if (!reader.Next(&m) || reader.position() != message.size()) {
        if (why) *why = reader.error().empty() ? "not one whole message" : reader.error();
        return LdapResponse();
    }
    return m;
}

LdapResponse ParseLdapResult(const Bytes &message) {
    LdapResponse m = ParseResponse(message);
    if (m.operationTag == 0x64) m.valid = false;
    return m;
}
