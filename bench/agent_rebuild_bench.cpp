// One rebuild cycle over a directory of N users: scan, index files, swap,
// with and without the LDIF export, with the directory read by reader
// threads ahead of the writer (one per CPU the program may use, as the
// agent does) and by the rebuild thread alone.
//
// The directory is generated once per size into a temporary folder: users
// spread over containers of 1000, with given name, surname, full name and
// telephone number; every second user has a stored mail address and the
// others have theirs derived.  The counters report users per second and how
// much the process's peak resident size grew during the timed cycles (the
// rebuild holds one user at a time, so it should not grow with N).
//
//   agent_rebuild_bench [--million] [--benchmark_filter=...]
//
// --million adds a directory of 1,000,000 users (its import alone takes a
// few minutes).  Run it pinned to the CPUs the agent gets (taskset -c 0,1).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench_directory.h"
#include "directory.h"
#include "directory_admin.h"
#include "globals.h"
#include "messaging.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "store/rebuild_scan.h"
#include "text.h"

namespace {

const int USERS_PER_CONTAINER = 1000;
const char *const GIVEN[] = {"John", "Mary", "Ahmed", "Li", "Olga", "Pedro", "Sven", "Aiko"};
const char *const SURNAME[] = {"Smith",   "Jones", "Khan", "Wang",
                               "Ivanova", "Silva", "Berg", "Sato"};

struct Population {
    std::string folder;
    int users = 0;
    int containers = 0;
};

void RemoveTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A field of /proc/self/status in KiB ("VmHWM", "RssAnon", ...); -1 when
// absent.
long StatusKiB(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

// Starts a new peak resident size (VmHWM) from the current size.
void ResetPeakRSS() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    fputs("5", f);
    fclose(f);
}

// Builds the directory (imported a container at a time, so the import's
// own memory stays small) and points the directory library at it.
bool MakePopulation(int users, Population *pop) {
    char pattern[] = "/tmp/rebuild_bench_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    pop->folder = pattern;
    pop->users = users;
    pop->containers = (users + USERS_PER_CONTAINER - 1) / USERS_PER_CONTAINER;
    std::string db = BenchDirectoryTarget(pop->folder, true);
    std::string error;
    std::string text = "dn: \\BENCH\nobjectClass: Container\n\n";
    if (!DirectoryImportText(db, text, "bench", &error)) {
        fprintf(stderr, "import: %s\n", error.c_str());
        return false;
    }
    int made = 0;
    for (int c = 0; c < pop->containers; c++) {
        char container[64];
        snprintf(container, sizeof(container), "\\BENCH\\C%03d", c);
        text = std::string("dn: ") + container + "\nobjectClass: Container\n\n";
        for (int i = 0; i < USERS_PER_CONTAINER && made < users; i++, made++) {
            const char *g = GIVEN[made % 8];
            const char *s = SURNAME[(made / 8) % 8];
            char entry[512];
            snprintf(entry, sizeof(entry),
                     "dn: %s\\u%06d\nobjectClass: User\nGiven Name: %s\nSurname: %s\n"
                     "Full Name: %s %s\nTelephone Number: +44 20 7946 %04d\n",
                     container, made, g, s, g, s, made % 10000);
            text += entry;
            if (made % 2 == 0) {
                snprintf(entry, sizeof(entry), "Velmora:EMail Address: u%06d@bench.example\n",
                         made);
                text += entry;
            }
            text += "\n";
        }
        if (!DirectoryImportText(db, text, "bench", &error)) {
            fprintf(stderr, "import: %s\n", error.c_str());
            return false;
        }
    }
    setenv("VELMORA_DIRECTORY", db.c_str(), 1);
    unsetenv("VELMORA_SERVER");
    DDBClose();
    MSGSrvInit();
    DDBInit();
    return true;
}

// The agent's start-up state for the store, as main() makes it.
void PrepareStore(const Population &pop) {
    std::string dbf = pop.folder + "/dbf";
    mkdir(dbf.c_str(), 0700);
    CopyText(DBF_DIR, sizeof(DBF_DIR), dbf.c_str());
    CopyText(OfficialName, sizeof(OfficialName), "bench.example");
    CopyText(LDIF_WORKBASE, sizeof(LDIF_WORKBASE), (pop.folder + "/addrbook.wrk").c_str());
    CopyText(LDIF_DATABASE, sizeof(LDIF_DATABASE), (pop.folder + "/addrbook.ldif").c_str());
    if (!UIDCache) OpenHandlePools();
    DDBDestroyValueStruct(&Contexts);
    memset(&Contexts, 0, sizeof(Contexts));
    DDBInitValueStruct(nullptr, &Contexts);
    for (int c = 0; c < pop.containers; c++) {
        char container[64];
        snprintf(container, sizeof(container), "\\BENCH\\C%03d", c);
        DDBAddValue(container, &Contexts);
    }
}

std::map<int, Population> &Populations() {
    static std::map<int, Population> populations;
    return populations;
}

const Population *GetPopulation(int users) {
    auto it = Populations().find(users);
    if (it != Populations().end()) return &it->second;
    Population pop;
    if (!MakePopulation(users, &pop)) return nullptr;
    return &(Populations()[users] = pop);
}

void BM_RebuildCycle(benchmark::State &state) {
    int users = (int)state.range(0);
    int ldif = (int)state.range(1);
    // 0: the rebuild thread reads for itself; 1: one reader per CPU.
    SetScanReaders(state.range(2) ? -1 : 0);
    const Population *pop = GetPopulation(users);
    if (!pop) {
        state.SkipWithError("could not build the directory");
        return;
    }
    // Re-open this population's database (another size may have been used).
    std::string db = BenchDirectoryTarget(pop->folder, false);
    setenv("VELMORA_DIRECTORY", db.c_str(), 1);
    DDBClose();
    DDBInit();
    PrepareStore(*pop);
    StoreShared(&DoLDIF, ldif);
    uint32_t nextUID = 1;
    // The peak is measured from here, after the directory was generated.
    long anonBefore = StatusKiB("RssAnon");
    ResetPeakRSS();
    long peakBefore = StatusKiB("VmHWM");
    for (auto _ : state) RunRebuildCycle(&nextUID);
    state.counters["users_per_s"] =
        benchmark::Counter((double)users * state.iterations(), benchmark::Counter::kIsRate);
    // Peak resident growth includes the mapped pages of the files being
    // written and read; anonymous memory is the process's own.
    state.counters["peak_rss_growth_KiB"] = (double)(StatusKiB("VmHWM") - peakBefore);
    state.counters["anon_growth_KiB"] = (double)(StatusKiB("RssAnon") - anonBefore);
    // The peak of the whole process: what the agent's VmHWM shows after
    // its first rebuild, the shared object cache included.
    state.counters["peak_rss_KiB"] = (double)StatusKiB("VmHWM");
    StoreShared(&DoLDIF, 0);
    SetScanReaders(-1);
}

void RegisterBenchmarks(bool million) {
    std::vector<int64_t> sizes = {10000, 100000};
    if (million) sizes.push_back(1000000);
    benchmark::RegisterBenchmark("BM_RebuildCycle", BM_RebuildCycle)
        ->ArgsProduct({sizes, {0, 1}, {0, 1}})
        ->ArgNames({"users", "ldif", "readers"})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
    bool million = false;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--million") == 0)
            million = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    RegisterBenchmarks(million);
    // The rebuild logs to syslog; keep the bench's own output readable.
    openlog("AddrBook", 0, LOG_MAIL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DDBClose();
    for (auto &entry : Populations()) {
        DropBenchDirectory(entry.second.folder);
        RemoveTree(entry.second.folder);
    }
    return 0;
}
