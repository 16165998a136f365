// The directory's read path as one search entry costs it: the reads that
// the entry encoder and the mail address derivation make for one user, on
// a warm database of 100,000 users (goal: at most 20 us per entry on one
// core).  Also a single read, an enumeration step and a bind lookup.
//
// The database is generated into a temporary folder at start (a few
// seconds) and removed at the end; set VELMORA_BENCH_DIRECTORY to a file
// path to keep it and reuse it on later runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "messaging.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kContainers = 10;

const char *const kGiven[] = {"John",  "Maria",  "Wei",    "Aisha",   "Lars",
                              "Yuki",  "Carlos", "Fatima", "Olga",    "Kwame",
                              "Priya", "Tomás",  "Ingrid", "Hiroshi", "Amara"};
const char *const kSurname[] = {"Smith",   "García",   "Chen",  "Okafor",  "Johansson", "Tanaka",
                                "Müller",  "Kowalski", "Patel", "Rossi",   "Nguyen",    "Dubois",
                                "Ivanova", "Hansen",   "Silva", "O'Brien", "Kim"};

std::string UserName(int i) {
    return "\\Corp\\Unit" + std::to_string(i % kContainers) + "\\user" + std::to_string(i);
}

// The directory text of the generated company.
std::string GenerateText() {
    std::string text;
    text.reserve(static_cast<size_t>(kUsers) * 260);
    text +=
        "dn: \\Corp\nobjectClass: Organization\n\n"
        "dn: \\Corp\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: corp.example\n";
    for (int c = 0; c < kContainers; c++) {
        text += "\ndn: \\Corp\\Unit" + std::to_string(c) + "\nobjectClass: Container\n";
        if (c % 2 == 0) text += "Velmora:Domain: unit" + std::to_string(c) + ".corp.example\n";
    }
    for (int i = 0; i < kUsers; i++) {
        const char *g = kGiven[i % (sizeof kGiven / sizeof *kGiven)];
        const char *s = kSurname[(i / 7) % (sizeof kSurname / sizeof *kSurname)];
        text += "\ndn: " + UserName(i) + "\nobjectClass: User\n";
        text += std::string("Given Name: ") + g + "\nSurname: " + s + "\nFull Name: " + g + " " +
                s + "\n";
        text += "Telephone Number: +44 20 7946 " + std::to_string(1000 + i % 9000) + "\n";
        text += "OU: Department " + std::to_string(i % 40) + "\n";
        if (i % 3 == 0)
            text += "Internet EMail Address: user" + std::to_string(i) + "@corp.example\n";
        if (i % 50 == 0) text += "Velmora:Privacy: 1\n";
    }
    return text;
}

struct BenchDirectory {
    std::string folder;  // removed at the end when we made it
    std::string path;
    BenchDirectory() {
        const char *keep = getenv("VELMORA_BENCH_DIRECTORY");
        if (keep && *keep) {
            path = keep;
        } else {
            std::string pattern = "/tmp/velmora-bench-XXXXXX";
            if (!mkdtemp(pattern.data())) std::abort();
            folder = pattern;
            path = folder + "/directory.db";
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            std::string error;
            setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
            if (!DirectoryImportText(path, GenerateText(), "generated", &error)) {
                std::fprintf(stderr, "cannot generate the directory: %s\n", error.c_str());
                std::abort();
            }
        }
        setenv("VELMORA_DIRECTORY", path.c_str(), 1);
        MSGSrvInit();
        if (!DDBInit()) std::abort();
    }
    ~BenchDirectory() {
        DDBClose();
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
};

BenchDirectory *Directory() {
    static BenchDirectory dir;
    return &dir;
}

// A spread of users so that the run is not one cached page.
int NextUser(uint32_t *state) {
    *state = *state * 1103515245u + 12345u;
    return static_cast<int>((*state >> 8) % kUsers);
}

// What one directory entry of a search reads: the privacy level, the mail
// address (stored, else the container's domain), the five shown
// attributes, and the stored rebuild address.  With scope:1 the entry's
// reads share one read scope, as the entry encoder's do.
void BM_SearchEntryReads(benchmark::State &state) {
    Directory();
    const bool scoped = state.range(0) != 0;
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    uint32_t seed = 12345 + static_cast<uint32_t>(state.thread_index());
    static const char *const kShown[] = {"Given Name", "Surname", "Full Name", "Telephone Number",
                                         "OU"};
    for (auto _ : state) {
        std::string name = UserName(NextUser(&seed));
        if (scoped) DDBBeginReadScope();
        DDBFreeValues(&vs);
        DDBRead(name.c_str(), "Velmora:Privacy", &vs);
        DDBFreeValues(&vs);
        if (DDBRead(name.c_str(), "Internet EMail Address", &vs) <= 0)
            MSGGetParentAttribute(name.c_str(), "Velmora:Domain", &vs);
        DDBFreeValues(&vs);
        DDBRead(name.c_str(), "Velmora:EMail Address", &vs);
        for (const char *attr : kShown) {
            DDBFreeValues(&vs);
            DDBRead(name.c_str(), attr, &vs);
        }
        if (scoped) DDBEndReadScope();
        benchmark::DoNotOptimize(vs.count);
    }
    DDBDestroyValueStruct(&vs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SearchEntryReads)
    ->ArgName("scope")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// The container-domain lookup alone (the user has no domain of its own;
// the walk goes up two containers), outside and inside a scope.
void BM_ParentAttribute(benchmark::State &state) {
    Directory();
    const bool scoped = state.range(0) != 0;
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    uint32_t seed = 4242;
    for (auto _ : state) {
        // Odd users are in odd containers, which have no domain: the walk
        // reaches the top.
        std::string name = UserName(NextUser(&seed) | 1);
        if (scoped) DDBBeginReadScope();
        DDBFreeValues(&vs);
        benchmark::DoNotOptimize(MSGGetParentAttribute(name.c_str(), "Velmora:Domain", &vs));
        if (scoped) DDBEndReadScope();
    }
    DDBDestroyValueStruct(&vs);
}
BENCHMARK(BM_ParentAttribute)->ArgName("scope")->Arg(0)->Arg(1);

// An empty scope: what a scope costs when nothing is read in it.
void BM_EmptyScope(benchmark::State &state) {
    Directory();
    for (auto _ : state) {
        DDBBeginReadScope();
        DDBEndReadScope();
    }
}
BENCHMARK(BM_EmptyScope);

void BM_OneRead(benchmark::State &state) {
    Directory();
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    uint32_t seed = 777;
    for (auto _ : state) {
        std::string name = UserName(NextUser(&seed));
        DDBFreeValues(&vs);
        benchmark::DoNotOptimize(DDBRead(name.c_str(), "Surname", &vs));
    }
    DDBDestroyValueStruct(&vs);
}
BENCHMARK(BM_OneRead);

// One step of the rebuild's walk over a context.
void BM_EnumerateStep(benchmark::State &state) {
    Directory();
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    int context = 0;
    for (auto _ : state) {
        std::string c = "\\Corp\\Unit" + std::to_string(context);
        const char *name = DDBEnumerateObjectsEx(c.c_str(), "User", 0, &es, nullptr);
        if (!name) context = (context + 1) % kContainers;
        benchmark::DoNotOptimize(name);
    }
    DDBDestroyEnumStruct(&es);
}
BENCHMARK(BM_EnumerateStep);

// The user lookup of a bind (the password check itself is deliberately slow
// and not measured here).
void BM_FindUser(benchmark::State &state) {
    Directory();
    uint32_t seed = 99;
    char user[DDB_MAX_NAME];
    unsigned int address;
    for (auto _ : state) {
        std::string name = "user" + std::to_string(NextUser(&seed));
        benchmark::DoNotOptimize(MSGFindUser(name.c_str(), user, nullptr, &address, nullptr));
    }
}
BENCHMARK(BM_FindUser);

}  // namespace

BENCHMARK_MAIN();
