// Shared pieces of the libFuzzer harnesses: see fuzz_support.h.
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "bind/bind_throttle.h"
#include "connection.h"
#include "directory.h"
#include "directory_admin.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "text.h"

namespace fuzz {

MemoryChannel Channel;

namespace {

/* No response of the agent to one fuzz input comes near this: it would
 * mean output without end. */
constexpr size_t kMaxOutputBytes = 64u << 20;

std::mutex FoldersLock;
std::vector<std::string> *Folders = nullptr;  // guarded by FoldersLock

void RemoveFoldersAtExit() {
    std::lock_guard<std::mutex> guard(FoldersLock);
    if (!Folders) return;
    for (const std::string &f : *Folders) RemoveTree(f);
}

bool UsableFolder(const char *path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

int MemoryRead(Connection *, unsigned char *buffer, int length, int) {
    if (length <= 0 || Channel.position >= Channel.size) return 0;
    size_t n = Channel.size - Channel.position;
    if (n > (size_t)length) n = (size_t)length;
    if (Channel.chunked) {
        size_t piece = 1 + Channel.reads % 7;
        if (n > piece) n = piece;
    }
    Channel.reads++;
    memcpy(buffer, Channel.input + Channel.position, n);
    Channel.position += n;
    return (int)n;
}

int MemoryWrite(Connection *, unsigned char *buffer, int length, int) {
    if (length <= 0) return length;
    if (Channel.output.size() + (size_t)length > kMaxOutputBytes)
        FuzzFailure("the agent wrote more than 64 MiB for one input");
    Channel.output.append((const char *)buffer, (size_t)length);
    return length;
}

/* A DER element header at pos inside [pos, end): tag, shortest definite
 * length, content inside the range. */
struct Element {
    int tag = 0;
    size_t content = 0;  // offset of the first content byte
    size_t length = 0;
    size_t end() const { return content + length; }
};

Element ReadElementAt(const std::string &bytes, size_t pos, size_t end, const char *what) {
    Element e;
    if (pos + 2 > end) FuzzFailure(std::string("truncated header of ") + what);
    e.tag = (unsigned char)bytes[pos];
    unsigned first = (unsigned char)bytes[pos + 1];
    size_t p = pos + 2;
    if (first < 0x80) {
        e.length = first;
    } else {
        unsigned n = first & 0x7f;
        if (n == 0 || n > 4) FuzzFailure(std::string("indefinite or over-long length in ") + what);
        if (p + n > end) FuzzFailure(std::string("truncated length of ") + what);
        if ((unsigned char)bytes[p] == 0)
            FuzzFailure(std::string("length with a leading zero in ") + what);
        size_t v = 0;
        for (unsigned i = 0; i < n; i++) v = (v << 8) | (unsigned char)bytes[p + i];
        if (n == 1 && v < 0x80) FuzzFailure(std::string("long form for a short length in ") + what);
        e.length = v;
        p += n;
    }
    if (e.length > end - p) FuzzFailure(std::string("content runs past its container: ") + what);
    e.content = p;
    return e;
}

Element Expect(const std::string &bytes, size_t pos, size_t end, int tag, const char *what) {
    Element e = ReadElementAt(bytes, pos, end, what);
    if (e.tag != tag) {
        char text[96];
        snprintf(text, sizeof text, "%s has tag %02x, not %02x", what, e.tag, tag);
        FuzzFailure(text);
    }
    return e;
}

/* Shortest two's-complement INTEGER or ENUMERATED content. */
long long ReadInteger(const std::string &bytes, const Element &e, const char *what) {
    if (e.length < 1 || e.length > 5) FuzzFailure(std::string("bad length of ") + what);
    const unsigned char *p = (const unsigned char *)bytes.data() + e.content;
    if (e.length > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xff && (p[1] & 0x80))))
        FuzzFailure(std::string("non-minimal ") + what);
    long long v = (p[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < e.length; i++) v = (v << 8) | p[i];
    return v;
}

bool IsResultTag(int tag) {
    switch (tag) {
        case 0x61:
        case 0x65:
        case 0x67:
        case 0x69:
        case 0x6b:
        case 0x6d:
        case 0x6f:
        case 0x78:
            return true;
        default:
            return false;
    }
}

void ReadEntry(const std::string &bytes, const Element &op, Response *r) {
    size_t end = op.end();
    Element name = Expect(bytes, op.content, end, 0x04, "objectName");
    r->objectName = bytes.substr(name.content, name.length);
    Element attributes = Expect(bytes, name.end(), end, 0x30, "attribute list");
    if (attributes.end() != end) FuzzFailure("bytes after the attribute list");
    size_t p = attributes.content;
    for (int guard = 0; p < attributes.end(); guard++) {
        if (guard > 64) FuzzFailure("more than 64 attributes in one entry");
        Element attribute = Expect(bytes, p, attributes.end(), 0x30, "attribute");
        Element type = Expect(bytes, attribute.content, attribute.end(), 0x04, "attribute type");
        if (type.length == 0) FuzzFailure("empty attribute type");
        Element values = Expect(bytes, type.end(), attribute.end(), 0x31, "value set");
        if (values.end() != attribute.end()) FuzzFailure("bytes after a value set");
        // A typesOnly search sends every value set empty; only the root DSE
        // (the entry with the empty name) lists several values of a type.
        size_t v = values.content;
        for (int count = 0; v < values.end(); count++) {
            if (count == 1 && !r->objectName.empty())
                FuzzFailure("an attribute with more than one value");
            if (count > 64) FuzzFailure("more than 64 values of one attribute");
            v = Expect(bytes, v, values.end(), 0x04, "value").end();
        }
        p = attribute.end();
    }
}

std::string Base64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = ((unsigned char)bytes[i] << 16) | ((unsigned char)bytes[i + 1] << 8) |
                     (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = ((unsigned char)bytes[i] << 16) | ((unsigned char)bytes[i + 1] << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string UserEntry(const std::string &dn, const std::vector<std::string> &lines) {
    std::string text = "dn: " + dn + "\nobjectClass: User\n";
    for (const std::string &l : lines) text += l + "\n";
    return text + "\n";
}

}  // namespace

std::vector<std::string> PersonalBookValues(void) {
    std::vector<std::string> values = {
        "0\rmary.smith@example.org\rMary\rSmith\r+44 7700 900123\r\r\r\r\rsister\r\r",
        "0\ra.karimi@clinic.example\rAhmed\rKarimi\r\r\r\r\r\rdentist\r\r",
        // Fewer fields than the layout has, and text after the eleventh.
        "0\rshort@example.org\rSho",
        "0\r\r\r\r\r\r\r\r\r\r\rafter the eleventh",
        std::string("0\r") + std::string(300, 'm') + "@example.org\r" + std::string(200, 'G') +
            "\r" + std::string(200, 'S') + "\r+1\r\r\r\r\rlong\rentry\r",
    };
    for (int i = 0; i < 35; i++) {
        char entry[128];
        snprintf(entry, sizeof entry,
                 "0\rfriend%02d@example.org\rFriend\rNumber%02d\r555-%04d\r\r\r\r\rclub\r\r", i, i,
                 i);
        values.push_back(entry);
    }
    return values;
}

std::string AgentDirectoryText(void) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\nVelmora:Context: \\ACME\\Sales\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: staff.acme.example\n\n"
        "dn: \\ACME\\Sales\nobjectClass: Container\nVelmora:Domain: sales.acme.example\n\n";
    std::vector<std::string> jsmith = {
        "Given Name: John",      "Surname: Smith",
        "Full Name: John Smith", "Telephone Number: +44 20 7946 0100",
        "OU: Engineering",       "Internet EMail Address: john.smith@acme.example",
        "userPassword: secret"};
    for (const std::string &v : PersonalBookValues())
        jsmith.push_back("Velmora:Addressbook:: " + Base64(v));
    text += UserEntry("\\ACME\\Staff\\jsmith", jsmith);
    text += UserEntry("\\ACME\\Staff\\asmith",
                      {"Given Name: Alice", "Surname: Smith", "Velmora:Privacy: 1"});
    text += UserEntry("\\ACME\\Staff\\bsmith",
                      {"Given Name: Bob", "Surname: Smith", "Velmora:Privacy: -1"});
    text += UserEntry("\\ACME\\Staff\\hidden", {"Given Name: Hidden", "Surname: Smith",
                                                "Velmora:Privacy: 2", "userPassword: secret"});
    text += UserEntry("\\ACME\\Staff\\nosn", {});
    text += UserEntry("\\ACME\\Staff\\j.doe@x", {"Surname: Doe"});
    text += UserEntry("\\ACME\\Staff\\twin", {"userPassword: secret", "Given Name: Tom"});
    text += UserEntry("\\ACME\\Staff\\disabled",
                      {"Velmora:Messaging Disabled: 1", "Given Name: Dis", "userPassword: secret"});
    text +=
        UserEntry("\\ACME\\Staff\\long",
                  {"Given Name: " + std::string(200, 'g'), "Surname: Longname",
                   "Full Name: " + std::string(300, 'f'),
                   "Telephone Number: " + std::string(120, '5'), "OU: " + std::string(150, 'o')});
    text += UserEntry("\\ACME\\Sales\\cjones",
                      {"Given Name: Carol", "Surname: Jones", "userPassword: pw2",
                       "Velmora:EMail Address: carol@sales.acme.example"});
    text += UserEntry("\\ACME\\Sales\\twin", {"userPassword: secret", "Given Name: Tim"});
    text += UserEntry("\\ACME\\Sales\\noaddr", {"Given Name: Nora", "userPassword: pw3"});
    text +=
        "dn: \\ACME\\Staff\\support\nobjectClass: Alias\n"
        "aliasedObjectName: \\ACME\\Staff\\jsmith\n\n";
    return text;
}

[[noreturn]] void FuzzFailure(const std::string &why) {
    fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
    fflush(stderr);
    abort();
}

void RemoveTree(const std::string &path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                RemoveTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

/* Removes the folders that earlier runs of the harness tagged tag left
 * behind when they ended on a crash (libFuzzer then skips the exit
 * handlers): those whose process is gone. */
void RemoveStaleFolders(const std::string &base, const std::string &prefix) {
    DIR *d = opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            stale.push_back(base + "/" + name);
    }
    closedir(d);
    for (const std::string &f : stale) RemoveTree(f);
}

std::string MakeWorkFolder(const char *tag) {
    const char *tmp = getenv("TMPDIR");
    std::string base = UsableFolder("/dev/shm") ? "/dev/shm" : UsableFolder(tmp) ? tmp : "/tmp";
    std::string prefix = std::string("velmora-") + tag + "-";
    RemoveStaleFolders(base, prefix);
    std::string pattern = base + "/" + prefix + std::to_string((long)getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::string();
    std::lock_guard<std::mutex> guard(FoldersLock);
    if (!Folders) {
        Folders = new std::vector<std::string>();
        atexit(RemoveFoldersAtExit);
    }
    Folders->push_back(pattern);
    return pattern;
}

void SetUpDirectory(const std::string &folder, const std::string &text) {
    if (folder.empty()) FuzzFailure("no work folder");
    std::string db = folder + "/directory.db";
    setenv("VELMORA_DIRECTORY", db.c_str(), 1);
    unsetenv("VELMORA_SERVER");
    // Binds check real password hashes; one round keeps them cheap.
    setenv("VELMORA_PBKDF2_ITERATIONS", "1", 1);
    // Every input binds from the same address: the growing delay for
    // repeated failures would soon make each run wait seconds.
    BindDelayMaxMs = 0;
    std::string error;
    if (!DirectoryImportText(db, text, "fuzz directory", &error))
        FuzzFailure("the harness's directory does not import: " + error);
    MSGSrvInit();
    if (!DDBInit()) FuzzFailure("the harness's directory does not open");
    // The library's idle connections live in a static list; closing them
    // before static destruction keeps the leak check at exit quiet.
    atexit(DDBClose);
}

unsigned SetUpAddressBook(const std::string &folder, const std::vector<std::string> &contexts,
                          const char *officialName) {
    if (!OpenHandlePools()) FuzzFailure("out of memory for the pools");

    std::string dbf = folder + "/dbf";
    mkdir(dbf.c_str(), 0700);
    CopyText(DBF_DIR, sizeof DBF_DIR, dbf.c_str());
    CopyText(OfficialName, sizeof OfficialName, officialName);
    DDBInitValueStruct(nullptr, &Contexts);
    for (const std::string &c : contexts) DDBAddValue(c.c_str(), &Contexts);
    uint32_t nextUID = 1;
    RunRebuildCycle(&nextUID);
    if (nextUID == 1) FuzzFailure("the rebuild found no users");
    return nextUID - 1;
}

void InstallMemoryChannel(void) {
    FuncTbl[SLOT_READ_CLIENT] = MemoryRead;
    FuncTbl[SLOT_WRITE_CLIENT] = MemoryWrite;
}

void ResetChannel(const uint8_t *input, size_t size, bool chunked) {
    Channel.input = input;
    Channel.size = size;
    Channel.position = 0;
    Channel.chunked = chunked;
    Channel.reads = 0;
    Channel.output.clear();
}

Connection *MakeFuzzConnection(void) {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) FuzzFailure("cannot open /dev/null");
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connection *c = MakeConnection(fd, &peer);
    if (!c) FuzzFailure("out of memory for a connection");
    return c;
}

void RunOnThread(void *(*start)(void *), void *argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, start, argument);
    pthread_attr_destroy(&attributes);
    if (rc != 0) FuzzFailure("cannot start a connection thread");
    pthread_join(thread, nullptr);
}

std::vector<Response> ReadResponses(const std::string &output) {
    std::vector<Response> responses;
    size_t pos = 0;
    while (pos < output.size()) {
        Element message = Expect(output, pos, output.size(), 0x30, "LDAPMessage");
        Response r;
        Element id = Expect(output, message.content, message.end(), 0x02, "messageID");
        r.messageID = ReadInteger(output, id, "messageID");
        Element op = ReadElementAt(output, id.end(), message.end(), "protocol operation");
        // A SearchResultDone of a paged search carries its control.
        if (op.end() != message.end()) {
            Element controls = Expect(output, op.end(), message.end(), 0xa0, "controls");
            if (op.tag != 0x65 || controls.end() != message.end())
                FuzzFailure("bytes after the protocol operation");
        }
        r.tag = op.tag;
        if (IsResultTag(op.tag)) {
            Element code = Expect(output, op.content, op.end(), 0x0a, "resultCode");
            r.resultCode = (int)ReadInteger(output, code, "resultCode");
            Element matched = Expect(output, code.end(), op.end(), 0x04, "matchedDN");
            Element message2 = Expect(output, matched.end(), op.end(), 0x04, "errorMessage");
            size_t after = message2.end();
            // An ExtendedResponse may name itself and carry a value.
            if (op.tag == 0x78 && after < op.end() && (unsigned char)output[after] == 0x8a)
                after = Expect(output, after, op.end(), 0x8a, "responseName").end();
            if (op.tag == 0x78 && after < op.end() && (unsigned char)output[after] == 0x8b)
                after = Expect(output, after, op.end(), 0x8b, "responseValue").end();
            if (after != op.end()) FuzzFailure("bytes after an LDAPResult");
        } else if (op.tag == 0x64) {
            ReadEntry(output, op, &r);
        } else {
            char text[64];
            snprintf(text, sizeof text, "response type %02x the agent never sends", op.tag);
            FuzzFailure(text);
        }
        responses.push_back(r);
        pos = message.end();
    }
    return responses;
}

}  // namespace fuzz
