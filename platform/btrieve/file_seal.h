/*
 * file_seal.h - the seal at the end of every record-manager file.
 *
 * A file is the LMDB data (pages 0 .. last used page) followed by a 32-byte
 * seal: a magic, the length of the data, the file's state and a 64-bit
 * check over the data and the seal's own fields (XXH64 of libxxhash, with
 * the seed "VBTRVEND": about as fast as reading the file, so checking a
 * large file costs little more than reading it).  The seal is what makes a
 * file "ours and whole":
 *   - SEAL_CREATED: made by Create, holding its specification and no
 *     records yet; a normal open may fill it, a read-only open refuses it;
 *   - SEAL_COMPLETE: written last by the Close of a writing handle, after
 *     LMDB's commit and sync; only such files are served to readers.
 * A writer that dies before its Close leaves a created file (or one whose
 * seal its pages have overwritten), never a complete one, so the reader
 * refuses it.  A file whose bytes were damaged fails the check and is
 * refused before LMDB reads a single page of it (LMDB trusts its pages and
 * could fault on garbage).
 *
 * Called by the store on the thread that opens, creates or closes a file.
 */
#ifndef VELMORA_BTRIEVE_FILE_SEAL_H
#define VELMORA_BTRIEVE_FILE_SEAL_H

#include <stddef.h>
#include <stdint.h>

namespace btrieve {

constexpr size_t SEAL_SIZE = 32;

enum SealState : uint32_t { SEAL_CREATED = 1, SEAL_COMPLETE = 2 };

/* Reads the seal of the open regular file fd (fileSize bytes long) and
 * checks it against the data before it.  Returns 1 and sets *state and
 * *dataLength when the seal is well-formed and the check matches; 0 for
 * any file that is not a sealed file of ours (too short, no magic, lengths
 * that disagree, a failed check or read). */
int VerifySeal(int fd, uint64_t fileSize, SealState *state, uint64_t *dataLength);

/* Cuts fd to dataLength bytes, appends a seal in the given state computed
 * over those bytes, and syncs the file.  Returns 0, or an errno value. */
int WriteSeal(int fd, uint64_t dataLength, SealState state);

/* Syncs the directory holding path, so that a rename or a new name in it
 * survives a crash.  Returns 0, or an errno value. */
int SyncParentDirectory(const char *path);

}  // namespace btrieve

#endif
