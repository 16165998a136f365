// libFuzzer harness: the filter walk on its own.
//
// Each input is one Filter element as it stands inside a SearchRequest.
// It is put at the start of a connection's inputBuffer as the whole of the
// message, and ParseFilter walks it on a connection thread (a malformed
// element may end the connection, and with it the thread, inside
// ReadElement; the client channel has nothing more to give).  A bound
// user's personal address book is loaded on the connection, so personal
// matching runs too; then the candidates are executed into entries.
//
// Checked: the walk reports no more bytes than the filter has, the lists
// stay within their 256 entries, every directory candidate is an entry
// number the rebuild handed out and every personal one names a value of
// the book, and the entries sent are well-formed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connection.h"
#include "directory.h"
#include "fuzz_support.h"
#include "globals.h"
#include "search/candidates.h"
#include "search/search.h"

namespace {

/* Entry numbers the one rebuild cycle of the set-up handed out: one per
 * user of AgentDirectoryText (aliases of users included). */
unsigned HighestUID = 0;

struct Walk {
    Connection *connection = nullptr;
    size_t size = 0;
    bool finished = false;
};

void *WalkOnConnection(void *argument) {
    Walk *walk = (Walk *)argument;
    Connection *c = walk->connection;
    int consumed = ParseFilter(c, 0);
    if (consumed < 0 || (size_t)consumed > walk->size)
        fuzz::FuzzFailure("the filter walk consumed " + std::to_string(consumed) + " of " +
                          std::to_string(walk->size) + " bytes");
    if (c->candidateCount < 0 || c->candidateCount > CANDIDATE_LIST_SIZE)
        fuzz::FuzzFailure("candidate count " + std::to_string(c->candidateCount));
    if (c->personalCount < 0 || c->personalCount > CANDIDATE_LIST_SIZE)
        fuzz::FuzzFailure("personal candidate count " + std::to_string(c->personalCount));
    for (int i = 0; i < c->candidateCount; i++) {
        if (c->candidates[i] == 0 || c->candidates[i] > HighestUID)
            fuzz::FuzzFailure("candidate entry number " + std::to_string(c->candidates[i]));
    }
    for (int i = 0; i < c->personalCount; i++) {
        if (c->personalCandidates[i] == 0 || c->personalCandidates[i] > c->personalBook->count)
            fuzz::FuzzFailure("personal candidate " + std::to_string(c->personalCandidates[i]));
    }
    ExecuteSearch(c, 1, "");
    FlushOutput(c);
    walk->finished = true;
    CloseConnection(c);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string folder = fuzz::MakeWorkFolder("fuzz-filter");
    fuzz::SetUpDirectory(folder, fuzz::AgentDirectoryText());
    HighestUID = fuzz::SetUpAddressBook(folder, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    fuzz::InstallMemoryChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Only what fits the request buffer can ever reach the walk.
    if (size == 0 || size > INPUT_BUFFER_FILL) return 0;
    fuzz::ResetChannel(nullptr, 0, false);

    Connection *c = fuzz::MakeFuzzConnection();
    memcpy(c->inputBuffer, data, size);
    c->inputCount = (int)size;
    c->messageEnd = (int)size;
    c->candidates = (unsigned int *)calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int));
    c->personalCandidates = (unsigned int *)calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int));
    c->personalBook = DDBInitValueStruct(nullptr, nullptr);
    if (!c->candidates || !c->personalCandidates || !c->personalBook)
        fuzz::FuzzFailure("out of memory");
    for (const std::string &value : fuzz::PersonalBookValues())
        DDBAddValue(value.c_str(), c->personalBook);
    c->authenticated = true;

    Walk walk;
    walk.connection = c;
    walk.size = size;
    fuzz::RunOnThread(WalkOnConnection, &walk);
    fuzz::ReadResponses(fuzz::Channel.output);
    return 0;
}
