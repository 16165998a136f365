// The index swap seen by the searches: a search reads one generation of the
// pair of files however many swaps happen while it runs, a pair goes into
// service whole or not at all, and entry numbers go on past those of the
// files a previous run left in service.
//
// Searches run on a Connection made here (no thread); the client write
// slot of the channel table records what the search writes.  Failed renames
// are injected by a rename() of this program that refuses the names armed.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "connection.h"
#include "ldap_wire.h"
#include "search/candidates.h"
#include "store/rebuild.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

// The file name (in DBF_DIR) whose rename away fails with EPERM, as a
// rename of an immutable file does; empty when none.
std::atomic<const char *> gRefusedRename{nullptr};

bool NamesFile(const char *path, const char *name) {
    size_t n = strlen(path), m = strlen(name);
    return n > m && path[n - m - 1] == '/' && strcmp(path + n - m, name) == 0;
}

}  // namespace

extern "C" int rename(const char *from, const char *to) {
    using RenameFunction = int (*)(const char *, const char *);
    static RenameFunction real = (RenameFunction)dlsym(RTLD_NEXT, "rename");
    const char *refused = gRefusedRename.load();
    if (refused && NamesFile(from, refused)) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
}

namespace {

Bytes gWritten;

int RecordWrite(Connection *, unsigned char *bytes, int length, int) {
    gWritten.insert(gWritten.end(), bytes, bytes + length);
    return length;
}

const char *const STAFF =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n";

// Users u(first) ... u(first+n-1) with stored addresses, under the
// containers when first is 0.
std::string Users(int n, int first = 0) {
    std::string text = first == 0 ? STAFF : "";
    for (int i = first; i < first + n; i++) {
        char name[16];
        snprintf(name, sizeof name, "u%03d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name + "\nobjectClass: User\n" +
                "Velmora:EMail Address: " + name + "@acme.test\n\n";
    }
    return text;
}

struct FileIdentity {
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const FileIdentity &o) const { return inode == o.inode && bytes == o.bytes; }
};

FileIdentity Identify(const std::string &path) {
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) id.inode = st.st_ino;
    id.bytes = ReadWholeFile(path);
    return id;
}

class IndexSwapTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        savedWrite_ = FuncTbl[SLOT_WRITE_CLIENT];
        FuncTbl[SLOT_WRITE_CLIENT] = RecordWrite;
        gWritten.clear();
        c_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        ASSERT_NE(c_, nullptr);
        c_->socket = -1;
        c_->auxSocket = -1;
        c_->candidates =
            static_cast<unsigned int *>(calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int)));
    }
    void TearDown() override {
        gRefusedRename.store(nullptr);
        LetGoIndexGeneration(&c_->indexGeneration);
        free(c_->candidates);
        free(c_);
        FuncTbl[SLOT_WRITE_CLIENT] = savedWrite_;
        StoreTest::TearDown();
    }

    // The object names the search sends for what has been collected.
    std::vector<std::string> Finish() {
        EXPECT_EQ(ExecuteSearch(c_, 7, ""), 1);
        EXPECT_EQ(FlushOutput(c_), 1);
        EXPECT_EQ(c_->indexGeneration, nullptr) << "the search still holds its generation";
        std::vector<std::string> names;
        ResponseReader reader(gWritten);
        LdapResponse m;
        while (reader.Next(&m)) names.push_back(m.objectName);
        EXPECT_EQ(reader.error(), "");
        gWritten.clear();
        c_->candidateCount = 0;
        c_->personalCount = 0;
        return names;
    }

    std::vector<std::string> Search(const char *term) {
        CollectCandidates(c_, term);
        return Finish();
    }

    uint32_t nextUID_ = 1;
    Connection *c_ = nullptr;
    ChannelFunction savedWrite_ = nullptr;
};

// The repro of the lost entries: a search that collected its candidates
// from one pair and looks them up after one or more swaps still finds
// every one of them (the numbers it holds are not in the new DN file).
TEST_F(IndexSwapTest, SearchOverlappingSwapsReadsTheGenerationItStartedOn) {
    UseDirectory(Users(300));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(Search("u").size(), 256u);
    unsigned started = IndexGenerationNumber(nullptr);

    for (int swaps = 1; swaps <= 3; swaps++) {
        SCOPED_TRACE(swaps);
        CollectCandidates(c_, "u");
        ASSERT_EQ(c_->candidateCount, 256);
        unsigned held = IndexGenerationNumber(c_->indexGeneration);
        for (int i = 0; i < swaps; i++) RunRebuildCycle(&nextUID_);
        // The swaps did not wait for the search, and kept its pair readable.
        EXPECT_EQ(IndexGenerationNumber(nullptr), held + swaps);
        EXPECT_EQ(RetiredIndexGenerationCount(), 1);
        std::vector<std::string> sent = Finish();
        EXPECT_EQ(sent.size(), 256u);
        if (!sent.empty()) {
            EXPECT_EQ(sent.front(), "cn=u000");
            EXPECT_EQ(sent.back(), "cn=u255");
        }
        // The last holder let go: the retired pair is closed.
        EXPECT_EQ(RetiredIndexGenerationCount(), 0);
        EXPECT_EQ(Search("u").size(), 256u);
    }
    EXPECT_EQ(IndexGenerationNumber(nullptr), started + 6);
}

// A scan made after a swap, in a search that began before it, reads the old
// UID file too: every read of one search goes to one pair.
TEST_F(IndexSwapTest, LaterTermsOfTheSearchScanTheSameGeneration) {
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    CollectCandidates(c_, "u000");
    ASSERT_EQ(directory_->Import(Users(1, 3)), "");  // u003 joins the directory
    RunRebuildCycle(&nextUID_);
    CollectCandidates(c_, "u003");
    CollectCandidates(c_, "u001");
    EXPECT_EQ(Finish(), std::vector<std::string>({"cn=u000", "cn=u001"}));
    EXPECT_EQ(Search("u003"), std::vector<std::string>({"cn=u003"}));
}

// Each rename of the swap refused in turn, as a rename of an immutable file
// is: the pair in service stays as it was (same files, same bytes), the
// log says so, and searches go on answering from it; the next swap that
// can rename puts the new pair in.
TEST_F(IndexSwapTest, FailedRenameLeavesTheOldPairInService) {
    const char *const refusals[] = {UID_FILE_NAME, DN_FILE_NAME, UID_WORK_NAME, DN_WORK_NAME};
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    ASSERT_EQ(directory_->Import(Users(1, 3)), "");
    for (const char *refused : refusals) {
        SCOPED_TRACE(refused);
        FileIdentity uid = Identify(IndexPath(UID_FILE_NAME));
        FileIdentity dn = Identify(IndexPath(DN_FILE_NAME));
        unsigned generation = IndexGenerationNumber(nullptr);
        size_t logBefore = CapturedLog().size();

        gRefusedRename.store(refused);
        RunRebuildCycle(&nextUID_);
        gRefusedRename.store(nullptr);

        EXPECT_TRUE(Identify(IndexPath(UID_FILE_NAME)) == uid);
        EXPECT_TRUE(Identify(IndexPath(DN_FILE_NAME)) == dn);
        EXPECT_EQ(IndexGenerationNumber(nullptr), generation);
        std::string log = CapturedLog().substr(logBefore);
        EXPECT_NE(log.find("Swap failed: the new address book files were not put in service; "
                           "the files in service stay as they were."),
                  std::string::npos)
            << log;
        EXPECT_EQ(Search("u"), std::vector<std::string>({"cn=u000", "cn=u001", "cn=u002"}));
        EXPECT_EQ(LoadShared(&SwapInProgress), 0);
    }
    RunRebuildCycle(&nextUID_);
    EXPECT_EQ(Search("u").size(), 4u);
    EXPECT_FALSE(FileExists(IndexPath("addruid.old")));
    EXPECT_FALSE(FileExists(IndexPath("addrdn.old")));
}

void *RunAgent(void *) { return DBAgent(nullptr); }

// A new process numbers its users after the highest number of the files in
// service, so that no number it hands out names another user in the files
// that searches of the previous pair may still hold.
TEST_F(IndexSwapTest, NumberingGoesOnPastTheFilesInService) {
    EXPECT_EQ(HighestEntryNumberInService(), 0u);  // no files yet
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    nextUID_ = 41;
    RunRebuildCycle(&nextUID_);
    EXPECT_EQ(HighestEntryNumberInService(), 43u);

    int savedCycleTime = DBCycleTime;
    DBCycleTime = 3600;
    int cyclesBefore = LoadShared(&RebuildCycles);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunAgent, nullptr), 0);
    for (int i = 0; i < 1000 && LoadShared(&RebuildCycles) == cyclesBefore; i++) usleep(10000);
    StoreShared(&Exiting, 1);
    pthread_join(thread, nullptr);
    StoreShared(&Exiting, 0);
    DBCycleTime = savedCycleTime;

    std::string raw;
    for (uint32_t uid : {44u, 45u, 46u})
        EXPECT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), uid, &raw), 0) << uid;
    EXPECT_EQ(CountDNRecords(43), 0);
    EXPECT_EQ(HighestEntryNumberInService(), 46u);
}

}  // namespace
