// libFuzzer harness: whole client sessions through the request loop.
//
// Each input is the byte stream one client sends (LDAP messages back to
// back: binds, searches, unbind, abandon, anything).  It is served by
// HandleConnection on a connection thread of its own, reading from and
// writing to the in-memory channel, against a real directory and real index
// files built once at start.  Every input runs twice:
//
//   1. open settings (anonymous binds, personal address books), the input
//      handed over in as large reads as the reader asks for;
//   2. every restriction on (authentication required, the search base of
//      the bound user, a base required), the input arriving 1 to 7 bytes
//      per read;
//   3. open settings in the standard search mode (sizeLimit, attribute
//      lists, equality filters, scope base), whole reads.
//
// What the agent wrote must be well-formed LDAP in DER (fuzz_support.cpp);
// a user at privacy level 2 must never be listed, nor one with messaging
// disabled; and with authentication required no entry and no successful
// search may come before a successful bind.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "connection.h"
#include "fuzz_support.h"
#include "globals.h"
#include "protocol/request_loop.h"

namespace {

struct Run {
    const char *name;
    int requireAuth;
    int doPersonal;
    int useUsersBaseDN;
    int requireBaseDN;
    bool chunked;
    int standardSearch;
};

const Run kRuns[] = {
    {"open settings, whole reads", 0, 1, 0, 0, false, 0},
    {"every restriction, split reads", 1, 1, 1, 1, true, 0},
    {"standard search mode, whole reads", 0, 1, 0, 0, false, 1},
};

void Apply(const Run &run) {
    LDAPRequireAuth = run.requireAuth;
    DoPersonal = run.doPersonal;
    UseUsersBaseDN = run.useUsersBaseDN;
    LDAPRequireBaseDN = run.requireBaseDN;
    StandardSearchMode = run.standardSearch;
}

void CheckResponses(const Run &run, const std::vector<fuzz::Response> &responses) {
    bool bound = false;
    // The root DSE (the entry named "") is read by every client, bound or
    // not; it names no user.
    bool afterRootDSE = false;
    for (const fuzz::Response &r : responses) {
        if (r.tag == 0x61 && r.resultCode == 0) bound = true;
        if (r.tag == 0x64 && (r.objectName == "cn=hidden" || r.objectName == "cn=disabled"))
            fuzz::FuzzFailure(std::string(run.name) + ": listed " + r.objectName);
        if (run.requireAuth && !bound) {
            if (r.tag == 0x64 && !r.objectName.empty())
                fuzz::FuzzFailure(std::string(run.name) + ": entry " + r.objectName +
                                  " sent before any successful bind");
            // Refused (50), or refused for a critical control (12).
            if (r.tag == 0x65 && r.resultCode != 50 && r.resultCode != 12 &&
                !(afterRootDSE && r.resultCode == 0))
                fuzz::FuzzFailure(std::string(run.name) +
                                  ": search answered before any successful bind");
        }
        afterRootDSE = r.tag == 0x64 && r.objectName.empty();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string folder = fuzz::MakeWorkFolder("fuzz-request");
    fuzz::SetUpDirectory(folder, fuzz::AgentDirectoryText());
    fuzz::SetUpAddressBook(folder, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    fuzz::InstallMemoryChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const Run &run : kRuns) {
        Apply(run);
        fuzz::ResetChannel(data, size, run.chunked);
        Connection *c = fuzz::MakeFuzzConnection();
        // HandleConnection owns the record and ends in CloseConnection
        // when the input runs out (the client has gone), or earlier.
        fuzz::RunOnThread(HandleConnection, c);
        if (fuzz::Channel.position > fuzz::Channel.size)
            fuzz::FuzzFailure("the agent read past the input");
        CheckResponses(run, fuzz::ReadResponses(fuzz::Channel.output));
    }
    return 0;
}
