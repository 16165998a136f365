// The store space walk.  It goes through directory descriptors (openat,
// fstatat, getdents64) rather than joined path texts, so no path length
// limit can cut a name, and it keeps its own stack of levels on the heap,
// so a deep tree cannot exhaust the thread's stack.  Each level reads its
// whole directory at once, measuring every entry that is not a directory
// and noting the subdirectories, which are then walked one by one; the sum
// is the same as for a walk that descends at each subdirectory's entry.
//
// Descriptors: only the deepest STORE_WALK_OPEN_MAX levels keep theirs
// open.  Returning to a level whose descriptor was given up reopens it
// through the child's "..", and checks that it is the same directory
// (device and inode) before going on.
#include "store_space.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One directory level of the walk.  The slot's name buffer is kept when the
// level is left, so that the next directory at that depth reuses it.
struct WalkFrame {
    int fd;     // the directory; -1 while given up to bound descriptors
    dev_t dev;  // identity of the directory, to check a reopen
    ino_t ino;
    char *names;      // subdirectory names still to walk, each NUL-ended
    size_t used;      // bytes of names in use
    size_t capacity;  // bytes allocated to names
    size_t next;      // offset of the next name to walk
};

struct Walk {
    WalkFrame *frames;  // frames[0] is the top directory
    size_t depth;       // levels in use
    size_t capacity;    // levels allocated
    size_t firstOpen;   // shallowest level whose descriptor is open
    unsigned long long blocks;
    StoreWalkGaps gaps;
    // Directory entries as the kernel returns them, one batch at a time.
    alignas(struct dirent64) char entries[32768];
};

// Notes something the walk could not read, for the reason error.  An entry
// that is gone (removed since the directory was read) is no gap.
void NoteGap(Walk *walk, int error) {
    if (error == ENOENT) return;
    if (walk->gaps.count == 0) walk->gaps.firstError = error;
    if (walk->gaps.count < UINT32_MAX) walk->gaps.count++;
}

// Appends name (with its NUL) to frame's list; 0 when out of memory.
int NoteSubdirectory(WalkFrame *frame, const char *name) {
    size_t length = strlen(name) + 1;
    if (frame->capacity - frame->used < length) {
        size_t capacity = frame->capacity ? frame->capacity : 256;
        while (capacity - frame->used < length) capacity *= 2;
        char *grown = static_cast<char *>(realloc(frame->names, capacity));
        if (!grown) return 0;
        frame->names = grown;
        frame->capacity = capacity;
    }
    memcpy(frame->names + frame->used, name, length);
    frame->used += length;
    return 1;
}

// Reads the directory open on frame->fd: its own blocks and those of every
// entry that is not a directory go into the sum, subdirectories onto the
// frame's list.  The entries come straight from getdents64 into the walk's
// one buffer: no directory stream (and no second descriptor, no allocation)
// per directory.  0 when the directory cannot be read at all (nothing
// added).
int ReadLevel(Walk *walk, WalkFrame *frame) {
    frame->used = 0;
    frame->next = 0;
    struct stat st;
    if (fstat(frame->fd, &st) != 0) {
        NoteGap(walk, errno);
        return 0;
    }
    frame->dev = st.st_dev;
    frame->ino = st.st_ino;
    ssize_t n = getdents64(frame->fd, walk->entries, sizeof walk->entries);
    if (n < 0) {
        NoteGap(walk, errno);
        return 0;
    }
    walk->blocks += static_cast<unsigned long long>(st.st_blocks);
    while (n > 0) {
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *entry =
                reinterpret_cast<const struct dirent64 *>(walk->entries + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            // "." is the directory itself, counted above; ".." is the parent.
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (fstatat(frame->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                NoteGap(walk, errno);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // Out of memory: that subdirectory is left out, like one
                // that cannot be opened.
                if (!NoteSubdirectory(frame, name)) NoteGap(walk, ENOMEM);
            } else {
                walk->blocks += static_cast<unsigned long long>(st.st_blocks);
            }
        }
        n = getdents64(frame->fd, walk->entries, sizeof walk->entries);
    }
    if (n < 0) NoteGap(walk, errno);
    return 1;
}

// Adds a level for the directory open on fd (which the walk then owns).
// 0 when out of memory; fd is then closed.
int PushLevel(Walk *walk, int fd) {
    if (walk->depth == walk->capacity) {
        size_t capacity = walk->capacity ? walk->capacity * 2 : 16;
        WalkFrame *grown =
            static_cast<WalkFrame *>(realloc(walk->frames, capacity * sizeof(WalkFrame)));
        if (!grown) {
            close(fd);
            return 0;
        }
        memset(grown + walk->capacity, 0, (capacity - walk->capacity) * sizeof(WalkFrame));
        walk->frames = grown;
        walk->capacity = capacity;
    }
    WalkFrame *frame = &walk->frames[walk->depth++];
    frame->fd = fd;
    frame->dev = 0;
    frame->ino = 0;
    frame->used = 0;
    frame->next = 0;
    return 1;
}

// Leaves the deepest level.  When the level above had given up its
// descriptor, it is reopened through ".." first; 0 when that fails or finds
// another directory (the tree moved): the walk must then end.
int PopLevel(Walk *walk) {
    WalkFrame *frame = &walk->frames[walk->depth - 1];
    int result = 1;
    if (walk->depth >= 2) {
        WalkFrame *parent = &walk->frames[walk->depth - 2];
        if (parent->fd < 0) {
            int fd = openat(frame->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == parent->dev &&
                st.st_ino == parent->ino) {
                parent->fd = fd;
                walk->firstOpen = walk->depth - 2;
            } else {
                if (fd >= 0) close(fd);
                result = 0;
            }
        }
    }
    if (frame->fd >= 0) close(frame->fd);
    frame->fd = -1;
    walk->depth--;
    return result;
}

// Gives up the shallowest open descriptor while more than the bound are open.
void BoundOpenLevels(Walk *walk) {
    while (walk->depth - walk->firstOpen > STORE_WALK_OPEN_MAX) {
        WalkFrame *frame = &walk->frames[walk->firstOpen++];
        close(frame->fd);
        frame->fd = -1;
    }
}

void EndWalk(Walk *walk) {
    for (size_t i = 0; i < walk->depth; i++)
        if (walk->frames[i].fd >= 0) close(walk->frames[i].fd);
    for (size_t i = 0; i < walk->capacity; i++) free(walk->frames[i].names);
    free(walk->frames);
    walk->frames = NULL;
    walk->depth = walk->capacity = 0;
}

}  // namespace

unsigned long long SumDirectoryBlocks(const char *path, StoreWalkGaps *gaps) {
    if (gaps) {
        gaps->count = 0;
        gaps->firstError = 0;
    }
    // The given path is followed even when it is a symbolic link: an
    // administrator may keep a user's mailbox elsewhere behind a link.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // No directory at all is a user without mail, not a gap.
        if (gaps && errno != ENOENT) {
            gaps->count = 1;
            gaps->firstError = errno;
        }
        return 0;
    }
    // On the heap for its 32 KiB entry buffer.
    Walk *walk = static_cast<Walk *>(calloc(1, sizeof(Walk)));
    if (!walk) {
        close(fd);
        if (gaps) {
            gaps->count = 1;
            gaps->firstError = ENOMEM;
        }
        return 0;
    }
    int started = PushLevel(walk, fd);
    if (!started) NoteGap(walk, ENOMEM);
    if (started && ReadLevel(walk, &walk->frames[0])) {
        while (walk->depth > 0) {
            WalkFrame *top = &walk->frames[walk->depth - 1];
            if (top->next >= top->used) {
                if (!PopLevel(walk)) break;
                continue;
            }
            const char *name = top->names + top->next;
            top->next += strlen(name) + 1;
            // O_NOFOLLOW: an entry replaced by a symbolic link since it was
            // measured is not walked into.
            int child = openat(top->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                // ELOOP, ENOTDIR: replaced since it was measured, not a
                // folder that could not be read.
                if (errno != ELOOP && errno != ENOTDIR) NoteGap(walk, errno);
                continue;
            }
            if (!PushLevel(walk, child)) {
                NoteGap(walk, ENOMEM);
                continue;
            }
            if (!ReadLevel(walk, &walk->frames[walk->depth - 1])) {
                PopLevel(walk);  // the level above is open: it was just used
                continue;
            }
            BoundOpenLevels(walk);
        }
    }
    unsigned long long blocks = walk->blocks;
    if (gaps) *gaps = walk->gaps;
    EndWalk(walk);
    free(walk);
    return blocks;
}

unsigned int MeasureDirectorySize(const char *path, StoreWalkGaps *gaps) {
    unsigned long long kib = SumDirectoryBlocks(path, gaps) / 2;
    return kib > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(kib);
}

extern "C" unsigned int GetDirectorySize(const char *path) {
    return MeasureDirectorySize(path, NULL);
}
