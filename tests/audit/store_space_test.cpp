// The store space walk: allocated blocks, not lengths; every directory
// once; links not followed; hard links once per link; deep trees within a
// bounded number of descriptors.
#include "store_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit_test_support.h"

namespace {

using audittest::WriteFile;

unsigned long long Blocks(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return static_cast<unsigned long long>(st.st_blocks);
}

unsigned int KiB(unsigned long long blocks) { return static_cast<unsigned int>(blocks / 2); }

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

TEST(StoreSpaceTest, PathsThatAreNotDirectoriesGiveZero) {
    TempFolder folder;
    WriteFile(folder / "file", std::string(10000, 'x'));
    ASSERT_EQ(0, symlink("file", (folder / "link-to-file").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (folder / "dangling").c_str()));
    for (const char *name : {"missing", "file", "link-to-file", "dangling"})
        EXPECT_EQ(0u, GetDirectorySize((folder / name).c_str())) << name;
    EXPECT_EQ(0u, GetDirectorySize(""));
}

TEST(StoreSpaceTest, EmptyDirectoryCountsItsOwnBlocks) {
    TempFolder folder;
    EXPECT_EQ(KiB(Blocks(folder.path())), GetDirectorySize(folder.path().c_str()));
}

TEST(StoreSpaceTest, SparseFileLinksSubdirectoryAndHardLink) {
    TempFolder folder;
    std::string top = folder / "mailbox";
    WriteFile(top + "/INBOX.idx", std::string(4096, 'i'));
    WriteFile(top + "/.hidden", std::string(100, 'h'));
    WriteFile(top + "/sub/msg1", std::string(20000, 'm'));
    ASSERT_EQ(0, link((top + "/INBOX.idx").c_str(), (top + "/sub/hard").c_str()));
    // A sparse file: 64 MiB long, one block written at its end.
    {
        int fd = open((top + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 64 << 20));
        ASSERT_EQ(4096, pwrite(fd, std::string(4096, 's').data(), 4096, (64 << 20) - 4096));
        close(fd);
    }
    // A large directory outside, reached through a symbolic link.
    WriteFile(folder / "elsewhere/big", std::string(1 << 20, 'b'));
    ASSERT_EQ(0, symlink((folder / "elsewhere").c_str(), (top + "/link").c_str()));

    unsigned long long expected = 0;
    for (const char *name :
         {"", "/INBOX.idx", "/.hidden", "/sparse", "/link", "/sub", "/sub/msg1", "/sub/hard"})
        expected += Blocks(top + name);
    // The hard link is counted with its own entry, the same blocks again.
    EXPECT_EQ(Blocks(top + "/INBOX.idx"), Blocks(top + "/sub/hard"));
    EXPECT_EQ(expected, SumDirectoryBlocks(top.c_str()));
    EXPECT_EQ(KiB(expected), GetDirectorySize(top.c_str()));
    // The sparse file counts what it occupies, far below its length.
    EXPECT_LT(Blocks(top + "/sparse") * 512, 1ull << 20);
    // The link adds its own blocks only, not the megabyte behind it.
    EXPECT_LT(SumDirectoryBlocks(top.c_str()) * 512, 1ull << 20);

    // The given path is followed when it is a symbolic link to a directory.
    ASSERT_EQ(0, symlink(top.c_str(), (folder / "via-link").c_str()));
    EXPECT_EQ(KiB(expected), GetDirectorySize((folder / "via-link").c_str()));
}

TEST(StoreSpaceTest, FileInSubdirectoryAddsTheSameAsInTopDirectory) {
    TempFolder folder;
    std::string flat = folder / "flat", nested = folder / "nested";
    WriteFile(flat + "/f", std::string(4096, 'f'));
    WriteFile(nested + "/d/f", std::string(4096, 'f'));
    unsigned long long fileBlocks = Blocks(flat + "/f");
    EXPECT_EQ(Blocks(flat) + fileBlocks, SumDirectoryBlocks(flat.c_str()));
    EXPECT_EQ(Blocks(nested) + Blocks(nested + "/d") + fileBlocks,
              SumDirectoryBlocks(nested.c_str()));
}

// SumDirectoryBlocks(top) as a user without the right to read every
// folder sees it.  Permissions do not bind root, which CI runs as: there
// the folder is given to nobody (65534) and the walk runs in a child that
// has given up root for that user, as setpriv --reuid --regid
// --clear-groups would.  *dropped tells whether the child could.
unsigned long long SumWithoutPrivileges(const TempFolder &folder, const std::string &top,
                                        bool *dropped) {
    *dropped = true;
    if (geteuid() != 0) return SumDirectoryBlocks(top.c_str());
    const uid_t nobody = 65534;
    namespace fs = std::filesystem;
    EXPECT_EQ(0, lchown(folder.path().c_str(), nobody, nobody));
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(folder.path()))
        EXPECT_EQ(0, lchown(e.path().c_str(), nobody, nobody)) << e.path();
    int result[2];
    if (pipe(result) != 0) {
        ADD_FAILURE() << "pipe";
        return 0;
    }
    pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        unsigned long long sum = 0;
        bool ok = setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
                  setresuid(nobody, nobody, nobody) == 0 && geteuid() == nobody;
        if (ok) sum = SumDirectoryBlocks(top.c_str());
        ok = ok && write(result[1], &sum, sizeof sum) == (ssize_t)sizeof sum;
        _exit(ok ? 0 : 1);
    }
    close(result[1]);
    unsigned long long sum = 0;
    bool read = child > 0 && ::read(result[0], &sum, sizeof sum) == (ssize_t)sizeof sum;
    close(result[0]);
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    *dropped = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sum;
}

TEST(StoreSpaceTest, UnreadableSubdirectoryAddsNothing) {
    TempFolder folder;
    std::string top = folder / "top";
    WriteFile(top + "/locked/f", std::string(8192, 'x'));
    ASSERT_EQ(0, chmod((top + "/locked").c_str(), 0));
    bool dropped = false;
    unsigned long long sum = SumWithoutPrivileges(folder, top, &dropped);
    ASSERT_TRUE(dropped) << "the walk could not run without root";
    EXPECT_EQ(Blocks(top), sum);
}

// A chain of depth directories with long names, far deeper than a path
// buffer holds and than the walk keeps descriptors for.
class DeepChain {
  public:
    DeepChain(const std::string &top, int depth) : top_(top), depth_(depth) {
        std::string name(120, 'd');
        int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth && fd >= 0; i++) {
            if (mkdirat(fd, name.c_str(), 0755) != 0) break;
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = child;
        }
        if (fd >= 0) {
            int leaf = openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
            if (leaf >= 0) {
                EXPECT_EQ(8192, write(leaf, std::string(8192, 'l').data(), 8192));
                close(leaf);
            }
            close(fd);
        }
    }
    // Blocks of every directory of the chain and the leaf, walked down by
    // descriptors; removes the chain when remove is set.
    unsigned long long Sum(bool remove) {
        std::string name(120, 'd');
        std::vector<int> fds;
        unsigned long long sum = 0;
        int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
        struct stat st;
        while (fd >= 0) {
            fds.push_back(fd);
            if (fstat(fd, &st) == 0) sum += st.st_blocks;
            fd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        }
        if (fstatat(fds.back(), "leaf", &st, AT_SYMLINK_NOFOLLOW) == 0) sum += st.st_blocks;
        for (size_t i = fds.size(); i-- > 0;) {
            if (remove) {
                unlinkat(fds[i], "leaf", 0);
                unlinkat(fds[i], name.c_str(), AT_REMOVEDIR);
            }
            close(fds[i]);
        }
        EXPECT_EQ(static_cast<size_t>(depth_) + 1, fds.size());
        return sum;
    }

  private:
    std::string top_;
    int depth_;
};

TEST(StoreSpaceTest, DeepTreeWithinBoundedDescriptors) {
    TempFolder folder;
    std::string top = folder / "deep";
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    const int depth = 4 * STORE_WALK_OPEN_MAX;  // ~15 KiB of path
    DeepChain chain(top, depth);
    unsigned long long expected = chain.Sum(false);

    // Room for a few more descriptors than the walk may hold: a walk that
    // kept one per level would run out far above the bottom.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int before = OpenDescriptors();
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(before + STORE_WALK_OPEN_MAX + 8);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    unsigned long long walked = SumDirectoryBlocks(top.c_str());
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    EXPECT_EQ(expected, walked);
    EXPECT_EQ(before, OpenDescriptors()) << "the walk left descriptors open";
    chain.Sum(true);
}

TEST(StoreSpaceTest, WideTreeOfManyMailboxes) {
    TempFolder folder;
    std::string top = folder / "store";
    unsigned long long expected = 0;
    for (int u = 0; u < 40; u++) {
        std::string box = top + "/user" + std::to_string(u);
        for (int m = 0; m < 5; m++)
            WriteFile(box + "/cur/" + std::to_string(m), std::string(1500, 'm'));
        WriteFile(box + "/INBOX.idx", "idx");
    }
    expected += Blocks(top);
    for (int u = 0; u < 40; u++) {
        std::string box = top + "/user" + std::to_string(u);
        expected += Blocks(box) + Blocks(box + "/cur") + Blocks(box + "/INBOX.idx");
        for (int m = 0; m < 5; m++) expected += Blocks(box + "/cur/" + std::to_string(m));
    }
    EXPECT_EQ(expected, SumDirectoryBlocks(top.c_str()));
}

}  // namespace
