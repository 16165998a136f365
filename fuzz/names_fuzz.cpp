// libFuzzer harness: directory object names as the platform layer takes
// them (from bind names, configuration values, attribute values, paths).
//
// An input is up to four lines: a context, an object name, an attribute
// name and a fourth text (a default domain, a store path).  They go through
// the name rules of the directory services (ResolveName, IsValidFullName,
// ShortName, ParentName), the DDB and MSG calls that take names, the
// messaging library's path normalisation, and the agent's mail address
// derivation, against a small directory with unusual names.  Checked:
//
//   - ResolveName gives exactly the documented full name, or refuses;
//   - a valid full name splits into a valid container and a short name;
//   - names handed back (user lookup, object details, enumeration) are
//     terminated inside their buffers and name objects that exist;
//     enumerated users lie directly inside the context;
//   - reads add exactly the values they count, and leave the structure as
//     it was when they fail;
//   - MSGCleanPath leaves no "//", no "." component and no trailing "/",
//     and cleaning twice changes nothing;
//   - BuildMailAddress restores the name it was given and stays inside its
//     buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory.h"
#include "fuzz_support.h"
#include "messaging.h"
#include "store.h"
#include "store/mail_address.h"

namespace {

using velmora_directory::IsValidFullName;
using velmora_directory::ParentName;
using velmora_directory::ResolveName;
using velmora_directory::ShortName;

/* Longest enumeration followed per input. */
constexpr int kMaxEnumerated = 200;

const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\n"
    "Velmora:Context: \\ACME\\Staff\nVelmora:Context: Sales\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: staff.example\n\n"
    "dn: \\ACME\\Staff\\Sub Unit\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\Sub Unit\\deep.user\nobjectClass: User\nGiven Name: Deep\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\n"
    "Internet EMail Address: john@acme.example\nVelmora:Manager: asmith\n"
    "Velmora:Manager: \\ACME\\Sales\\twin\nVelmora:Manager: .\nuserPassword: secret\n\n"
    "dn: \\ACME\\Staff\\asmith\nobjectClass: User\n\n"
    "dn: \\ACME\\Staff\\x@y\nobjectClass: User\n\n"
    "dn: \\ACME\\Staff\\twin\nobjectClass: User\n\n"
    "dn: \\ACME\\Sales\nobjectClass: Container\nVelmora:Domain: sales.example\n\n"
    "dn: \\ACME\\Sales\\twin\nobjectClass: User\n\n"
    "dn: \\ACME\\Sales\\helpdesk\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\jsmith\n\n"
    "dn: \\ACME\\Caf\xc3\xa9\nobjectClass: Container\nVelmora:Domain: caf\xc3\xa9.example\n\n"
    "dn: \\ACME\\Caf\xc3\xa9\\\xc3\xbcmlaut\nobjectClass: User\n\n";

std::string LongContainer() { return "\\ACME\\" + std::string(200, 'L'); }

/* Splits the input at its first three line feeds. */
std::vector<std::string> Fields(const uint8_t *data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n' && fields.size() < 4) {
            fields.emplace_back();
        } else {
            fields.back().push_back((char)data[i]);
        }
    }
    fields.resize(4);
    // The calls take C texts: a zero byte ends each of them.
    for (std::string &f : fields) f = std::string(f.c_str());
    return fields;
}

bool Terminated(const char *buffer, size_t size) { return memchr(buffer, 0, size) != nullptr; }

bool EqualsNoCase(const std::string &a, const std::string &b) {
    return velmora_directory::EqualsNoCase(a.c_str(), b.c_str());
}

void CheckNameRules(const std::string &name, const std::string &context) {
    // ResolveName, for a roomy and for a tight buffer.
    const size_t sizes[] = {DDB_MAX_NAME, 1 + name.size() % 40};
    for (size_t size : sizes) {
        std::vector<char> out(size, '\x7f');
        bool ok = ResolveName(name.c_str(), context.c_str(), out.data(), size);
        std::string expected;
        bool possible = true;
        if (!name.empty() && name[0] == '\\') {
            expected = name;
        } else if (context.empty()) {
            possible = false;
        } else if (name == ".") {
            expected = context;
        } else {
            expected = context + "\\" + name;
        }
        bool fits = possible && expected.size() < size;
        if (ok != fits)
            fuzz::FuzzFailure("ResolveName(\"" + name + "\", \"" + context + "\") gave " +
                              (ok ? "a name" : "none"));
        if (ok && std::string(out.data()) != expected)
            fuzz::FuzzFailure("ResolveName gave \"" + std::string(out.data()) + "\", not \"" +
                              expected + "\"");
    }

    std::string shortName = ShortName(name), parent = ParentName(name);
    size_t slash = name.rfind('\\');
    if (slash == std::string::npos) {
        if (shortName != name || !parent.empty()) fuzz::FuzzFailure("split of a name without \\");
    } else {
        if (shortName != name.substr(slash + 1)) fuzz::FuzzFailure("ShortName of " + name);
        if (parent != (slash == 0 ? std::string() : name.substr(0, slash)))
            fuzz::FuzzFailure("ParentName of " + name);
    }
    if (IsValidFullName(name)) {
        if (name.size() >= DDB_MAX_NAME || name[0] != '\\') fuzz::FuzzFailure("valid: " + name);
        if (shortName.empty()) fuzz::FuzzFailure("a valid name with an empty short name: " + name);
        if (!parent.empty() && !IsValidFullName(parent))
            fuzz::FuzzFailure("the container of the valid name " + name + " is not valid");
    }
}

void CheckRead(int (*read)(const char *, const char *, DDBValueStruct *), const std::string &name,
               const std::string &attribute, DDBValueStruct *vs) {
    unsigned before = vs->count;
    int n = read(name.c_str(), attribute.c_str(), vs);
    unsigned expected = before + (n > 0 ? (unsigned)n : 0u);
    if (vs->count != expected)
        fuzz::FuzzFailure("a read of " + name + " counted " + std::to_string(n) + " but holds " +
                          std::to_string(vs->count - before));
    for (unsigned i = 0; i < vs->count; i++)
        if (!vs->values[i]) fuzz::FuzzFailure("a null value after a read of " + name);
}

void CheckDirectoryCalls(const std::string &context, const std::string &name,
                         const std::string &attribute, const std::string &extra) {
    DDBValueStruct vs;
    DDBInitValueStruct(context.empty() ? nullptr : context.c_str(), &vs);
    CheckRead(DDBRead, name, attribute, &vs);
    CheckRead(DDBReadDN, name, attribute, &vs);
    CheckRead(MSGGetParentAttribute, name, attribute, &vs);
    DDBFreeValues(&vs);

    char buffer[DDB_MAX_NAME];
    memset(buffer, 0x7f, sizeof buffer);
    int details = DDBGetObjectDetails(name.c_str(), 0, 0, buffer, &vs);
    if (details) {
        if (!Terminated(buffer, sizeof buffer)) fuzz::FuzzFailure("object details unterminated");
        if (!DDBIsObject(buffer, 0)) fuzz::FuzzFailure("object details name a missing object");
    }
    if (!name.empty() && name[0] == '\\' && (details != 0) != (DDBIsObject(name.c_str(), 0) != 0))
        fuzz::FuzzFailure("DDBIsObject and DDBGetObjectDetails disagree on " + name);

    char userName[DDB_MAX_NAME];
    memset(userName, 0x7f, sizeof userName);
    unsigned int address = 1;
    if (MSGFindUser(name.c_str(), userName, nullptr, &address, &vs)) {
        if (!Terminated(userName, sizeof userName)) fuzz::FuzzFailure("user name unterminated");
        if (!DDBIsObject(userName, 0)) fuzz::FuzzFailure("MSGFindUser named a missing object");
    }
    const char *store = MSGFindUserStore(ShortName(name).c_str(), extra.c_str());
    if (!store) fuzz::FuzzFailure("MSGFindUserStore gave no text");
    DDBFreeValues(&vs);

    // Users directly inside the context: the name resolved against the
    // structure's context, an alias standing for its target.
    std::string where;
    char full[DDB_MAX_NAME], known[DDB_MAX_NAME];
    if (ResolveName(name.c_str(), vs.context, full, sizeof full) &&
        DDBGetObjectDetails(full, 0, 0, known, &vs))
        where = known;
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    int guard = 0;
    for (const char *user; guard < kMaxEnumerated &&
                           (user = DDBEnumerateObjectsEx(name.c_str(), "User", 0, &es, &vs));
         guard++) {
        if (!IsValidFullName(user)) fuzz::FuzzFailure(std::string("enumerated ") + user);
        if (where.empty() || !EqualsNoCase(ParentName(user), where))
            fuzz::FuzzFailure(std::string("enumerated ") + user + " for " + name +
                              ", which resolves to \"" + where + "\"");
        if (!DDBIsObject(user, 0)) fuzz::FuzzFailure(std::string("enumerated missing ") + user);
    }
    DDBDestroyEnumStruct(&es);

    // The agent's mail address of the name.
    char object[4096];
    snprintf(object, sizeof object, "%s", name.c_str());
    std::string original = object;
    char out[MAIL_ADDRESS_SIZE];
    memset(out, 0x7f, sizeof out);
    unsigned before = vs.count;
    BuildMailAddress(object, extra.c_str(), out, &vs);
    if (original != object) fuzz::FuzzFailure("BuildMailAddress did not restore " + original);
    if (!Terminated(out, sizeof out)) fuzz::FuzzFailure("mail address unterminated");
    if (vs.count != before) fuzz::FuzzFailure("BuildMailAddress left values behind");
    DDBDestroyValueStruct(&vs);
}

void CheckCleanPath(const std::string &text) {
    char path[MSG_PATH_MAX];
    snprintf(path, sizeof path, "%s", text.c_str());
    if (!MSGCleanPath(path)) return;
    std::string once = path;
    if (once.find("//") != std::string::npos) fuzz::FuzzFailure("\"//\" left in " + once);
    if (once.size() > 1 && once.back() == '/') fuzz::FuzzFailure("trailing / left in " + once);
    if (once != ".") {
        size_t start = 0;
        for (;;) {
            size_t end = once.find('/', start);
            std::string part = once.substr(start, end == std::string::npos ? end : end - start);
            if (part == ".") fuzz::FuzzFailure("a \".\" component left in " + once);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (!MSGCleanPath(path) || once != path)
        fuzz::FuzzFailure("cleaning " + once + " again gave " + path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string folder = fuzz::MakeWorkFolder("fuzz-names");
    std::string text = kDirectory;
    text += "dn: " + LongContainer() + "\nobjectClass: Container\n\n";
    text += "dn: " + LongContainer() + "\\u\nobjectClass: User\n\n";
    fuzz::SetUpDirectory(folder, text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::vector<std::string> f = Fields(data, size);
    const std::string &context = f[0], &name = f[1], &attribute = f[2], &extra = f[3];
    CheckNameRules(name, context);
    CheckNameRules(context, name);
    CheckDirectoryCalls(context, name, attribute, extra);
    CheckCleanPath(extra);
    CheckCleanPath(name);
    return 0;
}
