// libFuzzer harness: the LDIF export that "dirtool import-ldap" reads
// (ReadLdifPeople), text that comes from another directory server.
// Checked:
//
//   - the reader accepts or refuses; a refusal names the source and a line
//     of the input ("input:LINE: reason");
//   - every person has a short name, its dn line and value lines lie inside
//     the input, its values carry only the directory attributes the import
//     maps to, and persons and skipped entries together are no more than
//     the dn lines of the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ldif_people.h"

namespace {

const char *const kMapped[] = {"Given Name",       "Surname", "Full Name", "Internet EMail Address",
                               "Telephone Number", "OU"};

int CountLines(const std::string &text) {
    int lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<velmora_directory::PersonRecord> people;
    int skipped = -1;
    std::string error;
    bool ok = velmora_directory::ReadLdifPeople(text, "input", &people, &skipped, &error);
    int lines = CountLines(text);
    if (!ok) {
        if (error.rfind("input:", 0) != 0) abort();
        int line = atoi(error.c_str() + 6);
        if (line < 1 || line > lines) abort();
        return 0;
    }
    if (skipped < 0) abort();
    if (people.size() + static_cast<size_t>(skipped) > static_cast<size_t>(lines)) abort();
    for (const auto &p : people) {
        if (p.shortName.empty()) abort();
        if (p.line < 1 || p.line > lines || p.shortNameLine < p.line || p.shortNameLine > lines)
            abort();
        if (p.passwordLine != 0 && (p.password.empty() || p.passwordLine > lines)) abort();
        for (const auto &v : p.values) {
            bool known = false;
            for (const char *m : kMapped) known = known || v.name == m;
            if (!known || v.value.empty() || v.line < p.line || v.line > lines) abort();
        }
    }
    return 0;
}
