// The rebuild: records written for each user, entry numbering, skipped
// users, contexts, the swap under concurrent searches, a failed swap, the
// create retry, and a stop during the scan.
#include "store/rebuild.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "../../platform/btrieve/btrieve_testing.h"
#include "files.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

const char *const ACME_CONTAINERS =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Sales\nobjectClass: Container\n\n";

std::string User(const std::string &dn, const std::string &attributes = "") {
    return "dn: " + dn + "\nobjectClass: User\n" + attributes + "\n";
}

// n users \ACME\Staff\userNN with a stored address, so no derivation runs.
std::string NumberedUsers(int n) {
    std::string text = ACME_CONTAINERS;
    for (int i = 1; i <= n; i++) {
        char name[32];
        snprintf(name, sizeof(name), "user%04d", i);
        text += User(std::string("\\ACME\\Staff\\") + name,
                     std::string("Velmora:EMail Address: ") + name + "@acme.test\n");
    }
    return text;
}

class RebuildTest : public StoreTest {
  protected:
    // The UID that the DN file gives to each object name.
    std::map<std::string, std::vector<uint32_t>> UIDsByName(uint32_t maxUID) {
        std::map<std::string, std::vector<uint32_t>> byName;
        std::string raw;
        for (uint32_t uid = 1; uid <= maxUID; uid++) {
            if (ReadDNRecord(IndexPath(DN_FILE_NAME), uid, &raw) != 0) continue;
            EXPECT_GT(raw.size(), 5u);
            byName[std::string(raw.c_str() + 4)].push_back(uid);
        }
        return byName;
    }

    uint32_t nextUID_ = 1;
};

TEST_F(RebuildTest, RecordsOfEachUserByteForByte) {
    const std::string longFull(45, 'L');
    const std::string dn255 = "\\ACME\\Sales\\" + std::string(255 - 12, 'x');
    UseDirectory(std::string(ACME_CONTAINERS) +
                 User("\\ACME\\Staff\\jsmith",
                      "Given Name: John\nSurname: Smith\nFull Name: John Smith\n"
                      "Velmora:EMail Address: john@acme.test\n") +
                 // Given name and surname equal the short name but for case;
                 // the full name is taken without comparison.
                 User("\\ACME\\Staff\\bob", "Given Name: BOB\nSurname: Bob\nFull Name: bob\n") +
                 User("\\ACME\\Staff\\nogiven", "Surname: Lee\n") +
                 User("\\ACME\\Staff\\longname", "Full Name: " + longFull + "\n") +
                 User("\\ACME\\Sales\\jsmith", "Given Name: Jane\n") + User(dn255));
    SetContexts({"\\ACME\\Staff", "\\ACME\\Sales"});

    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(nextUID_, 7u);

    std::map<std::string, std::vector<uint32_t>> uids = UIDsByName(6);
    ASSERT_EQ(uids.size(), 6u) << CapturedLog();
    for (const auto &entry : uids) ASSERT_EQ(entry.second.size(), 1u) << entry.first;
    auto uid = [&](const std::string &dn) { return uids[dn].at(0); };

    struct Expected {
        const char *name;
        std::string dn;
    };
    const std::vector<Expected> table = {
        {"jsmith", "\\ACME\\Staff\\jsmith"},
        {"John", "\\ACME\\Staff\\jsmith"},
        {"Smith", "\\ACME\\Staff\\jsmith"},
        {"John Smith", "\\ACME\\Staff\\jsmith"},
        {"bob", "\\ACME\\Staff\\bob"},
        {"bob", "\\ACME\\Staff\\bob"},
        {"nogiven", "\\ACME\\Staff\\nogiven"},
        {"Lee", "\\ACME\\Staff\\nogiven"},
        {"longname", "\\ACME\\Staff\\longname"},
        {"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "\\ACME\\Staff\\longname"},  // 39 of 45
        {"jsmith", "\\ACME\\Sales\\jsmith"},
        {"Jane", "\\ACME\\Sales\\jsmith"},
        {dn255.c_str() + 12, dn255},
    };
    std::multiset<std::string> expected;
    for (const Expected &e : table) {
        std::string name = e.name;
        if (name.size() > 39) name.resize(39);
        expected.insert(UIDRecordBytes(name, uid(e.dn)));
    }

    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    for (const std::string &r : records) ASSERT_EQ(r.size(), (size_t)UID_RECORD_SIZE);
    EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()), expected);
    // Key order ignores case.
    for (size_t i = 1; i < records.size(); i++)
        EXPECT_LE(strcasecmp(RecordName(records[i - 1]).c_str(), RecordName(records[i]).c_str()),
                  0);

    std::string raw;
    for (const auto &entry : uids) {
        ASSERT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), entry.second[0], &raw), 0);
        EXPECT_EQ(raw, DNRecordBytes(entry.first, entry.second[0]));
    }
    EXPECT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), uid(dn255), &raw), 0);
    EXPECT_EQ(raw.size(), 4u + 255u + 1u);
    // The work files are renamed into place, not left behind.
    EXPECT_FALSE(FileExists(IndexPath(UID_WORK_NAME)));
    EXPECT_FALSE(FileExists(IndexPath(DN_WORK_NAME)));
}

// After a user's stored names come the keys of its other words and of
// its folded names, records of the same shape marked in their last Name
// byte (the record manager's key ends at the terminator before it).
TEST_F(RebuildTest, AddedKeysFollowTheStoredNames) {
    UseDirectory(std::string(ACME_CONTAINERS) +
                 User("\\ACME\\Staff\\amdm",
                      "Given Name: Anne-Marie\nSurname: Dupont-Møretti\n"
                      "Velmora:EMail Address: anne.dupont@acme.test\n"));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    auto added = [](const std::string &name) {
        std::string raw = UIDRecordBytes(name, 1);
        raw[UID_NAME_SIZE - 1] = 1;
        return raw;
    };
    std::multiset<std::string> expected = {
        UIDRecordBytes("amdm", 1),
        UIDRecordBytes("Anne-Marie", 1),
        UIDRecordBytes("Dupont-M\xc3\xb8retti", 1),
        added("marie"),
        added("dupont-moretti"),
        added("moretti"),
        added("anne.dupont@acme.test"),  // its word "dupont" starts "dupont-moretti"
        // The address the entry shows (made of the short name and the
        // server's domain), which is not the one stored.
        added("amdm@example.org"),
    };
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records, true), 0);
    EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()), expected);
}

TEST_F(RebuildTest, NamesLongerThanTheRecordAreLeftOutAndLogged) {
    // 256 characters: one too many for the DN record's text.
    const std::string longDN = "\\ACME\\Sales\\" + std::string(256 - 12, 'y');
    UseDirectory(std::string(ACME_CONTAINERS) + User(longDN) + User("\\ACME\\Sales\\zed"));
    SetContexts({"\\ACME\\Sales"});
    RunRebuildCycle(&nextUID_);

    // The long name takes no entry number: zed gets 1.
    EXPECT_EQ(nextUID_, 2u);
    std::string raw;
    ASSERT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), 1, &raw), 0);
    EXPECT_EQ(raw, DNRecordBytes("\\ACME\\Sales\\zed", 1));
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], UIDRecordBytes("zed", 1));
    EXPECT_NE(CapturedLog().find("name longer than 255 characters"), std::string::npos)
        << CapturedLog();
}

TEST_F(RebuildTest, EntryNumbersGoOnAcrossCycles) {
    UseDirectory(NumberedUsers(10));
    SetContexts({"\\ACME\\Staff"});

    const struct { uint32_t first, last; } cycles[] = {{1, 10}, {11, 20}};
    for (const auto &cycle : cycles) {
        RunRebuildCycle(&nextUID_);
        EXPECT_EQ(nextUID_, cycle.last + 1);
        std::map<std::string, std::vector<uint32_t>> uids = UIDsByName(30);
        ASSERT_EQ(uids.size(), 10u);
        std::set<uint32_t> seen;
        for (const auto &entry : uids) {
            ASSERT_EQ(entry.second.size(), 1u);
            seen.insert(entry.second[0]);
        }
        EXPECT_EQ(*seen.begin(), cycle.first);
        EXPECT_EQ(*seen.rbegin(), cycle.last);
        std::vector<std::string> records;
        ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
        ASSERT_EQ(records.size(), 10u);
        for (const std::string &r : records) {
            uint32_t uid = RecordUID(r);
            EXPECT_TRUE(uid >= cycle.first && uid <= cycle.last) << uid;
        }
    }
}

TEST_F(RebuildTest, DisabledUsersAreLeftOut) {
    const struct {
        const char *name;
        const char *flagLine;  // the import line of the flag, "" for none
        bool kept;
    } table[] = {
        {"d1", "Velmora:Messaging Disabled: 1\n", false},
        {"d2", "Velmora:Messaging Disabled: 10\n", false},
        {"d3", "Velmora:Messaging Disabled: 0\n", true},
        {"d4", "Velmora:Messaging Disabled: yes\n", true},
        {"d5", "", true},
        {"d6", "Velmora:Messaging Disabled:: IDE=\n", true},  // " 1"
    };
    std::string text = ACME_CONTAINERS;
    for (const auto &c : table)
        text += User(std::string("\\ACME\\Staff\\") + c.name,
                     std::string("Velmora:EMail Address: x@acme.test\n") + c.flagLine);
    UseDirectory(text);
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);

    std::map<std::string, std::vector<uint32_t>> uids = UIDsByName(10);
    size_t keptCount = 0;
    for (const auto &c : table) {
        bool present = uids.count(std::string("\\ACME\\Staff\\") + c.name) > 0;
        EXPECT_EQ(present, c.kept) << c.name;
        if (c.kept) keptCount++;
    }
    // Skipped users consume no entry number.
    EXPECT_EQ(nextUID_, keptCount + 1);
    EXPECT_EQ(CountDNRecords((uint32_t)keptCount), (int)keptCount);
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    EXPECT_EQ(records.size(), keptCount);
}

TEST_F(RebuildTest, NoContextsSwapsInEmptyFiles) {
    UseDirectory(NumberedUsers(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(CountDNRecords(3), 3);

    SetContexts({});
    StoreShared(&DoLDIF, 1);
    RunRebuildCycle(&nextUID_);
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(CountDNRecords(10), 0);
    EXPECT_TRUE(FileExists(LDIF_DATABASE));
    EXPECT_EQ(ReadWholeFile(LDIF_DATABASE), "");
    EXPECT_EQ(nextUID_, 4u);
}

TEST_F(RebuildTest, ContextNamedTwiceIsScannedTwice) {
    UseDirectory(NumberedUsers(2));
    SetContexts({"\\ACME\\Staff", "\\ACME\\Staff"});
    StoreShared(&DoLDIF, 1);
    RunRebuildCycle(&nextUID_);

    EXPECT_EQ(nextUID_, 5u);
    std::map<std::string, std::vector<uint32_t>> uids = UIDsByName(4);
    ASSERT_EQ(uids.size(), 2u);
    for (const auto &entry : uids) EXPECT_EQ(entry.second.size(), 2u) << entry.first;
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    EXPECT_EQ(records.size(), 4u);
    std::string ldif = ReadWholeFile(LDIF_DATABASE);
    size_t entries = 0;
    for (size_t at = ldif.find("\r\no: "); at != std::string::npos;
         at = ldif.find("\r\no: ", at + 1))
        entries++;
    EXPECT_EQ(entries, 4u);
}

TEST_F(RebuildTest, SearchAfterSwapOpensTheNewFile) {
    UseDirectory(NumberedUsers(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);

    for (uint32_t firstUID : {1u, 4u}) {
        void *handle = AcquireUIDHandle();
        ASSERT_NE(handle, nullptr);
        char key[UID_NAME_SIZE] = "user";
        UIDRecord record;
        unsigned short len = sizeof(record);
        ASSERT_EQ(
            BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, handle, &record, &len, key, 0, UIDGlobalClientID),
            0);
        EXPECT_EQ(record.UID, firstUID);
        ReleaseUIDHandle(handle);
        EXPECT_EQ(UIDCacheTop, 1);
        RunRebuildCycle(&nextUID_);
        // The swap closed the idle handle; the next search opens afresh.
        EXPECT_EQ(UIDCacheTop, 0);
    }
}

// Readers search the way connection threads do while the rebuild swaps new
// files in, again and again.  No scan may fail or come up short, no lookup
// may fail other than for a number that a swap has just retired, and no
// handle is used after the swap closed it (the sanitizer builds see that).
TEST_F(RebuildTest, SwapUnderConcurrentSearchesLosesNoLookup) {
    const int users = 20;
    const int readers = 4;
    const int swaps = 5;
    UseDirectory(NumberedUsers(users));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);

    std::atomic<bool> stop{false};
    std::atomic<int> scans{0}, shortScans{0}, failedLookups{0}, nullHandles{0};
    auto reader = [&] {
        for (int i = 0; i < 200000 && !stop.load(); i++) {
            void *uidHandle = AcquireUIDHandle();
            if (!uidHandle) {
                nullHandles++;
                continue;
            }
            char key[UID_NAME_SIZE] = "user";
            UIDRecord record;
            unsigned short len = sizeof(record);
            int found = 0;
            uint32_t firstUID = 0;
            int status = BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, uidHandle, &record, &len, key, 0,
                                UIDGlobalClientID);
            while (status == 0 && found < 1000 && strncasecmp(record.Name, "user", 4) == 0) {
                if (!firstUID) firstUID = record.UID;
                // The keys added for the mail addresses ("user0001@...")
                // are not the users' stored names.
                if (record.Name[UID_NAME_SIZE - 1] == 0) found++;
                status = BTRVID(B_GET_NEXT + B_SINGLE_WAIT_LOCK, uidHandle, &record, &len, key, 0,
                                UIDGlobalClientID);
            }
            ReleaseUIDHandle(uidHandle);
            scans++;
            if (found != users) shortScans++;

            void *dnHandle = AcquireDNHandle();
            if (!dnHandle) {
                nullHandles++;
                continue;
            }
            DNRecord dn;
            len = sizeof(dn);
            uint32_t uidKey = firstUID;
            status = BTRVID(B_GET_EQUAL + B_SINGLE_WAIT_LOCK, dnHandle, &dn, &len, &uidKey, 0,
                            DNGlobalClientID);
            ReleaseDNHandle(dnHandle);
            // 4: the number was retired by a swap between the two lookups.
            if (status != 0 && status != B_KEY_VALUE_NOT_FOUND) failedLookups++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; i++) threads.emplace_back(reader);
    for (int i = 0; i < swaps; i++) RunRebuildCycle(&nextUID_);
    stop = true;
    for (std::thread &t : threads) t.join();

    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(shortScans.load(), 0);
    EXPECT_EQ(failedLookups.load(), 0);
    EXPECT_EQ(nullHandles.load(), 0);
    EXPECT_EQ(UIDCacheCount, 0);
    EXPECT_EQ(DNCacheCount, 0);
    EXPECT_EQ(LoadShared(&SwapInProgress), 0);
    // The last files are in service: numbers 101 to 120.
    std::map<std::string, std::vector<uint32_t>> uids = UIDsByName((uint32_t)nextUID_);
    ASSERT_EQ(uids.size(), (size_t)users);
    for (const auto &entry : uids) EXPECT_GT(entry.second[0], (uint32_t)(swaps * users));
    EXPECT_EQ(CapturedLog().find("couldn't"), std::string::npos) << CapturedLog();

    // Every idle handle left in the pools reads the files of the last swap:
    // none that a reader held across a swap went back on the stack open on
    // the old file.
    const uint32_t newest = nextUID_ - 1;
    std::vector<void *> idle;
    for (int i = LoadShared(&UIDCacheTop); i > 0; i--) idle.push_back(AcquireUIDHandle());
    for (void *h : idle) {
        char key[UID_NAME_SIZE] = "user";
        UIDRecord record;
        unsigned short len = sizeof(record);
        ASSERT_EQ(BTRVID(B_GET_GE, h, &record, &len, key, 0, UIDGlobalClientID), 0);
        EXPECT_GT(record.UID, (uint32_t)(swaps * users)) << "stale UID handle";
    }
    for (void *h : idle) ReleaseUIDHandle(h);
    idle.clear();
    for (int i = LoadShared(&DNCacheTop); i > 0; i--) idle.push_back(AcquireDNHandle());
    for (void *h : idle) {
        DNRecord dn;
        unsigned short len = sizeof(dn);
        uint32_t key = newest;
        EXPECT_EQ(BTRVID(B_GET_EQUAL, h, &dn, &len, &key, 0, DNGlobalClientID), 0)
            << "stale DN handle";
    }
    for (void *h : idle) ReleaseDNHandle(h);
}

// Exit statuses of the full-disk child below.
constexpr int kChildNoNamespace = 3;
constexpr int kChildLeftovers = 4;

// Makes the calling process (a child of the test) a mount namespace of its
// own, as root or as an unprivileged user who may make a user namespace.
bool EnterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::string map = "0 " + std::to_string(uid) + " 1";
        if (!WriteWholeFile("/proc/self/setgroups", "deny") ||
            !WriteWholeFile("/proc/self/uid_map", map) ||
            !WriteWholeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Nothing mounted here may show outside.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The names in a folder other than keep.
std::vector<std::string> OtherNames(const std::string &folder, const std::string &keep) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != keep) names.push_back(name);
    }
    closedir(d);
    return names;
}

// On a full disk the rebuild says why it could not write ("No space left
// on device", not a bare status), and leaves no work file behind.  The
// disk is a small tmpfs over DBF_DIR, filled to the last byte, in a child
// with a mount namespace of its own (skipped where none can be made).
TEST_F(RebuildTest, FullDiskIsLoggedWithTheSystemsReasonAndLeavesNoWorkFile) {
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string dbf = IndexPath("");
        if (!EnterPrivateMountNamespace() ||
            mount("tmpfs", dbf.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(kChildNoNamespace);
        int fd = open((dbf + "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {};
        for (int i = 0; i < 64 && fd >= 0 && write(fd, block, sizeof block) > 0; i++) {
        }
        if (fd >= 0) close(fd);
        uint32_t next = 1;
        RunRebuildCycle(&next);
        fflush(stderr);
        _exit(OtherNames(dbf, "filler").empty() ? 0 : kChildLeftovers);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildNoNamespace) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "work files left on the full disk";
    std::string log = CapturedLog();
    EXPECT_NE(log.find("Create couldn't create addruid.tmp (err:18): No space left on device."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("(err:2)"), std::string::npos) << log;
}

// A rename that fails keeps the pair of files in service and says so.
TEST_F(RebuildTest, FailedRenameKeepsTheFilesInService) {
    UseDirectory(NumberedUsers(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(CountDNRecords(3), 3);

    // A non-empty folder in the way cannot be replaced by a file.
    std::string uidFile = IndexPath(UID_FILE_NAME);
    ASSERT_EQ(unlink(uidFile.c_str()), 0);
    ASSERT_EQ(mkdir(uidFile.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((uidFile + "/in-the-way").c_str(), 0700), 0);

    RunRebuildCycle(&nextUID_);
    EXPECT_NE(CapturedLog().find("couldn't replace addruid.btr"), std::string::npos)
        << CapturedLog();
    // The DN file in service is the first cycle's, matching numbers 1 to 3.
    std::string raw;
    EXPECT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), 1, &raw), 0);
    EXPECT_NE(ReadDNRecord(IndexPath(DN_FILE_NAME), 4, &raw), 0);
    // The cycle's work files are not left behind to fill the disk.
    EXPECT_FALSE(FileExists(IndexPath(UID_WORK_NAME)));
    EXPECT_FALSE(FileExists(IndexPath(DN_WORK_NAME)));
    EXPECT_EQ(LoadShared(&SwapInProgress), 0);
    // Pools still serve after the failed swap.
    void *h = AcquireDNHandle();
    ASSERT_NE(h, nullptr);
    ReleaseDNHandle(h);
}

// A work file that cannot be closed (its commit fails) is not swapped in.
TEST_F(RebuildTest, FailedCloseLeavesTheFilesInService) {
    UseDirectory(NumberedUsers(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(CountDNRecords(3), 3);

    BtrvTestSetFault(BTRV_FAULT_COMMIT_FAILS);
    RunRebuildCycle(&nextUID_);
    BtrvTestSetFault(BTRV_FAULT_NONE);

    std::string log = CapturedLog();
    EXPECT_NE(log.find("Close couldn't close addruid.tmp (err:"), std::string::npos) << log;
    EXPECT_NE(log.find("Close couldn't close addrdn.tmp (err:"), std::string::npos) << log;
    std::string raw;
    EXPECT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), 1, &raw), 0);
    EXPECT_NE(ReadDNRecord(IndexPath(DN_FILE_NAME), 4, &raw), 0);
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    ASSERT_EQ(records.size(), 3u);
    for (const std::string &r : records) EXPECT_LE(RecordUID(r), 3u);
}

void *RunAgent(void *) { return DBAgent(nullptr); }

// Waits (at most ten seconds) until done() holds.
bool WaitFor(const std::function<bool()> &done) { return WaitUntil(done, 10000, 10); }

TEST_F(RebuildTest, StopDuringTheScanSwapsInWhatWasScanned) {
    const int users = 400;
    UseDirectory(NumberedUsers(users));
    SetContexts({"\\ACME\\Staff"});
    StoreShared(&DoLDIF, 1);
    int cyclesBefore = LoadShared(&RebuildCycles);

    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunAgent, nullptr), 0);
    bool started = WaitFor([&] {
        return FileExists(IndexPath(DN_WORK_NAME)) || LoadShared(&RebuildCycles) > cyclesBefore;
    });
    StoreShared(&Exiting, 1);
    bool ended = WaitFor([] { return LoadShared(&RebuildRunning) == 0; });
    ASSERT_TRUE(ended);
    pthread_join(thread, nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(LoadShared(&RebuildCycles), cyclesBefore + 1);

    // Whatever the scan reached, the files and the export hold exactly the
    // users 1 to k.
    StoreShared(&Exiting, 0);
    int k = CountDNRecords(users + 1);
    RecordProperty("users_scanned", k);
    EXPECT_EQ(CountDNRecords((uint32_t)k), k);
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records), 0);
    EXPECT_EQ(records.size(), (size_t)k);
    for (const std::string &r : records) EXPECT_LE(RecordUID(r), (uint32_t)k);
    std::string ldif = ReadWholeFile(LDIF_DATABASE);
    int entries = 0;
    for (size_t at = ldif.find("\r\no: "); at != std::string::npos;
         at = ldif.find("\r\no: ", at + 1))
        entries++;
    EXPECT_EQ(entries, k);
    EXPECT_FALSE(FileExists(LDIF_WORKBASE));
}

TEST_F(RebuildTest, AgentStoppedBeforeItStartsDoesNothing) {
    UseDirectory(NumberedUsers(1));
    SetContexts({"\\ACME\\Staff"});
    int cyclesBefore = LoadShared(&RebuildCycles);
    StoreShared(&Exiting, 1);
    DBAgent(nullptr);
    EXPECT_EQ(LoadShared(&RebuildCycles), cyclesBefore);
    EXPECT_EQ(LoadShared(&RebuildRunning), 0);
    EXPECT_FALSE(FileExists(IndexPath(UID_WORK_NAME)));
}

// While the folder of the files is missing the create is tried again after
// a pause; once the folder appears, the cycle goes through.
TEST_F(RebuildTest, CreateIsRetriedUntilTheFolderExists) {
    UseDirectory(NumberedUsers(2));
    SetContexts({"\\ACME\\Staff"});
    std::string missing = root_ + "/later";
    SetText(DBF_DIR, sizeof(DBF_DIR), missing);
    int cyclesBefore = LoadShared(&RebuildCycles);

    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunAgent, nullptr), 0);
    usleep(300000);
    EXPECT_EQ(LoadShared(&RebuildCycles), cyclesBefore);
    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    bool swapped = WaitFor([&] { return LoadShared(&RebuildCycles) > cyclesBefore; });
    StoreShared(&Exiting, 1);
    ASSERT_TRUE(WaitFor([] { return LoadShared(&RebuildRunning) == 0; }));
    pthread_join(thread, nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(FileExists(missing + "/" UID_FILE_NAME));
    EXPECT_TRUE(FileExists(missing + "/" DN_FILE_NAME));
    EXPECT_EQ(CapturedLog().find("Create couldn't"), std::string::npos) << CapturedLog();
}

}  // namespace
