// The people of a standard LDIF export, for "dirtool import-ldap": see
// ldif_people.h.
#include "ldif_people.h"

#include <string>
#include <vector>

#include "store.h"

namespace velmora_directory {

namespace {

// The LDIF attributes taken, and the directory attribute each becomes;
// "all" keeps every value, else only the first.
struct Mapping {
    const char *ldif;
    const char *directory;
    bool all;
};
const Mapping kMappings[] = {
    {"givenName", "Given Name", false},
    {"sn", "Surname", false},
    {"cn", "Full Name", false},
    {"mail", "Internet EMail Address", true},
    {"telephoneNumber", "Telephone Number", true},
    {"ou", "OU", true},
};
const char *const kPersonClasses[] = {"inetOrgPerson", "organizationalPerson", "person"};

struct Line {
    std::string name;  // attribute type, options removed
    std::string value;
    int line = 0;
};

struct RawEntry {
    int line = 0;
    std::string dn;
    std::vector<Line> lines;
};

class LdifReader {
  public:
    LdifReader(const std::string &source, std::string *error) : source_(source), error_(error) {}

    bool Fail(int line, const std::string &why) {
        if (error_) *error_ = source_ + ":" + std::to_string(line) + ": " + why;
        return false;
    }

    // Unfolds the text into logical lines (a line that begins with one
    // blank continues the one before), then groups them into entries.
    bool Parse(const std::string &text, std::vector<RawEntry> *entries) {
        std::vector<std::pair<std::string, int>> logical;
        size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        int lineNo = 0;
        bool inComment = false;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            lineNo++;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == ' ') {
                if (inComment) continue;
                if (logical.empty() || logical.back().first.empty())
                    return Fail(lineNo, "a continuation line without a line to continue");
                logical.back().first += line.substr(1);
                continue;
            }
            inComment = !line.empty() && line[0] == '#';
            if (inComment) continue;
            logical.push_back({line, lineNo});
        }
        bool inEntry = false;
        bool first = true;
        for (const auto &[line, number] : logical) {
            if (line.empty()) {
                inEntry = false;
                continue;
            }
            Line parsed;
            if (!Split(line, number, &parsed)) return false;
            if (first && !inEntry && EqualsNoCase(parsed.name.c_str(), "version")) {
                if (parsed.value != "1")
                    return Fail(number, "LDIF version " + parsed.value + " is not 1");
                first = false;
                continue;
            }
            first = false;
            if (!inEntry) {
                if (!EqualsNoCase(parsed.name.c_str(), "dn"))
                    return Fail(number, "an entry must begin with a dn line");
                entries->push_back({number, parsed.value, {}});
                inEntry = true;
                continue;
            }
            if (EqualsNoCase(parsed.name.c_str(), "changetype") || parsed.name == "-")
                return Fail(number,
                            "a change record; import-ldap reads an export (slapcat, "
                            "ldapsearch -L)");
            entries->back().lines.push_back(parsed);
        }
        return true;
    }

  private:
    // TYPE[;options]: value, TYPE:: base64, TYPE:< URL (refused).
    bool Split(const std::string &line, int number, Line *out) {
        if (line == "-") {
            out->name.assign(1, '-');
            return true;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return Fail(number, "expected TYPE: VALUE");
        std::string type = line.substr(0, colon);
        size_t semicolon = type.find(';');
        if (semicolon != std::string::npos) type.resize(semicolon);
        out->name = type;
        out->line = number;
        size_t at = colon + 1;
        if (at < line.size() && line[at] == '<')
            return Fail(number, "a value given by URL (" + type + ":<) is not read");
        bool base64 = at < line.size() && line[at] == ':';
        if (base64) at++;
        while (at < line.size() && line[at] == ' ') at++;
        out->value = line.substr(at);
        if (base64) {
            std::string decoded;
            if (!Base64Decode(out->value, &decoded))
                return Fail(number, "bad base64 value of " + type);
            out->value = decoded;
        }
        return true;
    }

    std::string source_;
    std::string *error_;
};

bool IsPerson(const RawEntry &e) {
    for (const Line &l : e.lines) {
        if (!EqualsNoCase(l.name.c_str(), "objectClass")) continue;
        for (const char *c : kPersonClasses)
            if (EqualsNoCase(l.value.c_str(), c)) return true;
    }
    return false;
}

}  // namespace

bool ReadLdifPeople(const std::string &ldif, const std::string &source,
                    std::vector<PersonRecord> *people, int *skipped, std::string *error) {
    LdifReader reader(source, error);
    std::vector<RawEntry> entries;
    if (!reader.Parse(ldif, &entries)) return false;
    int others = 0;
    for (const RawEntry &e : entries) {
        if (!IsPerson(e)) {
            others++;
            continue;
        }
        PersonRecord p;
        p.line = e.line;
        p.dn = e.dn;
        const Line *uid = nullptr;
        const Line *cn = nullptr;
        bool haveOu = false;
        for (const Line &l : e.lines) {
            if (!uid && EqualsNoCase(l.name.c_str(), "uid")) uid = &l;
            if (!cn && EqualsNoCase(l.name.c_str(), "cn")) cn = &l;
            if (EqualsNoCase(l.name.c_str(), "ou")) haveOu = true;
        }
        const Line *name = uid ? uid : cn;
        if (!name || name->value.empty())
            return reader.Fail(e.line, e.dn + ": a person without uid or cn has no short name");
        p.shortName = name->value;
        p.shortNameLine = name->line;
        std::vector<std::string> taken;
        for (const Line &l : e.lines) {
            if (EqualsNoCase(l.name.c_str(), "userPassword")) {
                if (p.passwordLine)
                    return reader.Fail(l.line, e.dn + " has a second userPassword; keep one");
                if (l.value.empty()) return reader.Fail(l.line, "empty userPassword for " + e.dn);
                p.password = l.value;
                p.passwordLine = l.line;
                continue;
            }
            // The organisation stands in for the unit when there is none.
            std::string type = l.name;
            if (!haveOu && EqualsNoCase(type.c_str(), "o")) type = "ou";
            for (const Mapping &m : kMappings) {
                if (!EqualsNoCase(type.c_str(), m.ldif)) continue;
                bool seen = false;
                for (const std::string &t : taken) seen = seen || t == m.directory;
                if (seen && !m.all) break;
                if (l.value.empty()) break;
                taken.push_back(m.directory);
                p.values.push_back({m.directory, l.value, l.line});
                break;
            }
        }
        people->push_back(std::move(p));
    }
    if (skipped) *skipped = others;
    return true;
}

}  // namespace velmora_directory
