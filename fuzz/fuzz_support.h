/*
 * fuzz_support.h - what the libFuzzer harnesses share: a private directory
 * database and address book made once per fuzzer process, an in-memory
 * client channel that takes the place of the socket, connection threads
 * joined per input, and a strict reader of what the agent wrote back.
 *
 * Used by the harnesses in fuzz/, on libFuzzer's thread (set-up in
 * LLVMFuzzerInitialize, the rest per input).  A connection thread started
 * here reads and writes only through the memory channel; the channel is a
 * process-wide record written before the thread starts and read after it
 * has been joined, so the thread start and the join order every access.
 *
 * Every check that fails calls FuzzFailure, which prints the reason and
 * aborts, so that libFuzzer records the input as a crash.
 */
#ifndef VELMORA_FUZZ_SUPPORT_H
#define VELMORA_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct Connection;

namespace fuzz {

/* Prints "fuzz check failed: " and the reason on standard error and
 * aborts. */
[[noreturn]] void FuzzFailure(const std::string &why);

/* A new private folder under /dev/shm when it is usable, else TMPDIR or
 * /tmp, named after tag and the process; removed (with everything in it)
 * when the process ends normally, and by a later run when it ended on a
 * crash.  "" when none could be made. */
std::string MakeWorkFolder(const char *tag);

/* Removes a folder and everything in it. */
void RemoveTree(const std::string &path);

/* The directory the protocol harnesses serve: a server object for
 * "acme.example" with two contexts, users at every privacy level, one with
 * messaging disabled, names with "@", two users of one short name, an
 * alias, long values, and jsmith (password "secret") with a personal
 * address book of 40 entries. */
std::string AgentDirectoryText(void);
/* The personal address-book values of jsmith in AgentDirectoryText. */
std::vector<std::string> PersonalBookValues(void);

/* Imports text (the directory text format) into folder/directory.db, points
 * VELMORA_DIRECTORY at it, makes password hashing cheap and opens the
 * directory library.  Fails the run (FuzzFailure) when the import fails. */
void SetUpDirectory(const std::string &folder, const std::string &text);

/* Sets the agent up as its start-up does (pools, semaphores, OfficialName,
 * DBF_DIR = folder/dbf, Contexts) and builds the two index files with one
 * rebuild cycle.  Returns the highest entry number the cycle handed out. */
unsigned SetUpAddressBook(const std::string &folder, const std::vector<std::string> &contexts,
                          const char *officialName);

/* The client side of the in-memory channel.  Reads hand out input bytes
 * (all that is asked for, or, with chunked, 1 to 7 bytes at a time so that
 * requests arrive split), then report the client gone (0).  Writes append
 * to output and report every byte written. */
struct MemoryChannel {
    const uint8_t *input = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool chunked = false;
    unsigned reads = 0;
    std::string output;
};
extern MemoryChannel Channel;

/* Points FuncTbl's client read and write slots at the memory channel. */
void InstallMemoryChannel(void);
/* Empties the channel and gives it new input. */
void ResetChannel(const uint8_t *input, size_t size, bool chunked);

/* A Connection record as the listener makes it, on a descriptor of
 * /dev/null (CloseConnection closes it).  Never null: out of memory fails
 * the run. */
Connection *MakeFuzzConnection(void);

/* Runs start(argument) on a new joinable thread with the agent's
 * connection-thread stack size and waits for it to end (also when it ends
 * inside CloseConnection). */
void RunOnThread(void *(*start)(void *), void *argument);

/* One message the agent wrote, as read back. */
struct Response {
    long long messageID = 0;
    int tag = 0;            /* protocol operation tag */
    int resultCode = -1;    /* LDAPResult-shaped responses only */
    std::string objectName; /* SearchResultEntry only */
};

/* Reads output as a sequence of complete LDAP messages in DER (shortest
 * definite lengths), each a response type the agent sends, with a well-
 * formed LDAPResult or SearchResultEntry inside.  Fails the run on any
 * deviation; returns the messages. */
std::vector<Response> ReadResponses(const std::string &output);

}  // namespace fuzz

#endif
