/*
 * store_space.h - disk space of a user's mail directory tree.
 *
 * Called by the audit scan (option letter s) on the main thread, once per
 * user.  The measure is what the file system has allocated (512-byte
 * blocks from the file status), not file lengths: sparse files count what
 * they occupy, every directory counts its own blocks once, symbolic links
 * count their own blocks and are not followed, and a file with several
 * hard links in the tree counts once per link.  The walk does not stop at
 * file system boundaries.
 */
#ifndef QRTAUDIT_STORE_SPACE_H
#define QRTAUDIT_STORE_SPACE_H

/* Directory descriptors the walk holds open at most (one more for a moment
 * while a level is found again), however deep the tree: the descriptors of
 * shallower levels are given up and found again through "..". */
#define STORE_WALK_OPEN_MAX 32

extern "C" {

/* KiB allocated to the tree under path (the path itself may be a symbolic
 * link to a directory), rounded down, saturated at 0xFFFFFFFF.  0 when path
 * cannot be opened as a directory.  A subdirectory that cannot be opened
 * adds nothing, not even its own blocks; an entry whose status cannot be
 * taken is skipped.  Prints nothing.  The tree may change while it is
 * walked: each entry is measured when it is reached, and a directory that
 * moves while the walk is below it ends the walk with what was summed. */
unsigned int GetDirectorySize(const char *path);

}  // extern "C"

/* What a walk could not read: a tree with gaps measures less than it
 * holds, and the caller must not pass the figure off as the whole. */
typedef struct StoreWalkGaps {
    unsigned int count; /* directories and entries left out (the top one included) */
    int firstError;     /* errno of the first of them; 0 when none */
} StoreWalkGaps;

/* The same walk, returning the 512-byte block sum in full (for callers and
 * tests that need more than the 32-bit KiB figure).  When gaps is given it
 * receives what could not be read: a top directory that exists but cannot
 * be opened, a subdirectory or entry that cannot be opened or have its
 * status taken, memory that ran out.  Entries that vanish while the walk
 * runs (and a missing top directory: no mail yet) are no gap. */
unsigned long long SumDirectoryBlocks(const char *path, StoreWalkGaps *gaps = nullptr);

/* GetDirectorySize with the walk's gaps in *gaps (see SumDirectoryBlocks). */
unsigned int MeasureDirectorySize(const char *path, StoreWalkGaps *gaps);

#endif
