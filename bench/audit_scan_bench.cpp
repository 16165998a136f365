// The audit tool's two costly walks.
//
// BM_AuditScan: one whole AuditUsers over a directory of 100,000 users
// with the default options (every test, space measurement and the
// accounting write-back; no CSV).  Goal: under 15 seconds on two cores.
// Every user has a small mailbox (INBOX.idx and one message) so that the
// login and space tests do their real work.
//
// BM_StoreSpaceVersusDu: GetDirectorySize and `du -s` side by side on the
// same store of many small mailboxes, alternating, warm cache.  Goal: the
// walk within 1.2 times du's time.  bench/du_compare.sh runs this one.
//
// Sizes: QRTAUDIT_BENCH_USERS (default 100000) and QRTAUDIT_BENCH_MAILBOXES
// (default 20000).  Everything is generated into a temporary folder on first
// use (the directory import and the mailboxes take a few seconds) and
// removed at the end; set QRTAUDIT_BENCH_FOLDER to a folder path to keep the
// scan's directory and mailboxes there and reuse them on later runs (with
// the same user count).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_directory.h"
#include "directory.h"
#include "directory_admin.h"
#include "globals.h"
#include "messaging.h"
#include "options.h"
#include "scan.h"
#include "store_space.h"

namespace {

constexpr int kContexts = 4;

int EnvCount(const char *name, int fallback) {
    const char *text = getenv(name);
    int n = text && *text ? atoi(text) : 0;
    return n > 0 ? n : fallback;
}

std::string MakeFolder() {
    std::string pattern = "/tmp/qrtaudit-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Writes a small file of size bytes at path (the parent exists).
void SmallFile(const std::string &path, size_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    std::string bytes(size, 'm');
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
}

std::string Context(int c) { return "\\Corp\\Unit" + std::to_string(c); }

struct ScanSetup {
    std::string folder;
    std::string store;
    int users;
    bool keep = false;

    ScanSetup() : users(EnvCount("QRTAUDIT_BENCH_USERS", 100000)) {
        const char *kept = getenv("QRTAUDIT_BENCH_FOLDER");
        keep = kept && *kept;
        folder = keep ? kept : MakeFolder();
        store = folder + "/store";
        struct stat st;
        // A kept folder keeps its SQLite file; PostgreSQL's schema is made again.
        if (!keep || BenchPostgres() || stat((folder + "/directory.db").c_str(), &st) != 0)
            Generate();
        setenv("VELMORA_DIRECTORY", BenchDirectoryTarget(folder, false).c_str(), 1);
        MSGSrvInit();
        if (!DDBInit()) std::abort();
    }
    ~ScanSetup() {
        DDBClose();
        DropBenchDirectory(folder);
        std::error_code ec;
        if (!keep) std::filesystem::remove_all(folder, ec);
    }

    void Generate() {
        mkdir(folder.c_str(), 0755);
        std::string text;
        text.reserve(static_cast<size_t>(users) * 300);
        text +=
            "dn: \\Corp\nobjectClass: Organization\n\n"
            "dn: \\Corp\\Velmora\nobjectClass: Messaging Server\n";
        for (int c = 0; c < kContexts; c++) text += "Velmora:Context: " + Context(c) + "\n";
        text +=
            "\ndn: \\Corp\\Velmora\\RDVP Agent\nobjectClass: Agent\n"
            "Velmora:Message Store: " +
            store + "\n";
        for (int c = 0; c < kContexts; c++)
            text += "\ndn: " + Context(c) + "\nobjectClass: Container\n";
        mkdir(store.c_str(), 0755);
        for (int i = 0; i < users; i++) {
            std::string name = "user" + std::to_string(i);
            text += "\ndn: " + Context(i % kContexts) + "\\" + name + "\nobjectClass: User\n";
            text += "Velmora:Messaging Disabled: " + std::string(i % 97 == 0 ? "1" : "0") + "\n";
            if (i % 10 == 0)
                text += "Velmora:Forwarding Enabled: 1\nVelmora:Forwarding Address: fw" +
                        std::to_string(i) + "@corp.example\n";
            if (i % 20 == 0) text += "ZOLT:Rule: 12345678AA000Z000ZB000Z000Z\n";
            text += "Velmora:Accounting Data: Signup-EMail-Address: " + name +
                    "@corp.example\nVelmora:Accounting Data: Signup-IP-Address: 10.0.0." +
                    std::to_string(i % 250) + "\nVelmora:Accounting Data: Audit:1,\n";
            std::string box = store + "/" + name;
            mkdir(box.c_str(), 0755);
            SmallFile(box + "/INBOX.idx", 200);
            SmallFile(box + "/1.msg", 3000);
        }
        std::string error;
        if (!DirectoryImportText(BenchDirectoryTarget(folder, true), text, "generated", &error)) {
            std::fprintf(stderr, "cannot generate the directory: %s\n", error.c_str());
            std::abort();
        }
    }
};

void BM_AuditScan(benchmark::State &state) {
    static ScanSetup setup;
    Progress = 0;
    Detailed = 0;
    snprintf(AuditLog, sizeof AuditLog, "%s/qrtaudit.log", setup.folder.c_str());
    unsigned int cutoff = AuditCutoff(time(nullptr), DEFAULT_AGE_DAYS);
    unsigned int options = static_cast<unsigned int>(state.range(0));
    for (auto _ : state) {
        int result = AuditUsers("\\Corp\\Velmora\\RDVP Agent", cutoff, options);
        if (result != 1) state.SkipWithError("the scan failed");
    }
    state.SetItemsProcessed(state.iterations() * setup.users);
    state.counters["users"] = setup.users;
}
// The default option word (the goal), then parts of it once each, to show
// where the time goes: users only, the write-back, the store walks.
BENCHMARK(BM_AuditScan)
    ->Arg(REPORT_DEFAULT)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_AuditScan)
    ->Arg(REPORT_USERS)
    ->Arg(REPORT_USERS | REPORT_UPDATE)
    ->Arg(REPORT_USERS | REPORT_LOGIN | REPORT_SPACE)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

struct StoreSetup {
    std::string folder;
    int mailboxes;
    StoreSetup() : folder(MakeFolder()), mailboxes(EnvCount("QRTAUDIT_BENCH_MAILBOXES", 20000)) {
        for (int i = 0; i < mailboxes; i++) {
            std::string box = folder + "/user" + std::to_string(i);
            mkdir(box.c_str(), 0755);
            mkdir((box + "/cur").c_str(), 0755);
            SmallFile(box + "/INBOX.idx", 100 + i % 900);
            for (int m = 0; m < 4; m++)
                SmallFile(box + "/cur/" + std::to_string(m), 500 + (i * 7 + m) % 6000);
        }
    }
    ~StoreSetup() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// Runs `du -s path` with its output discarded; returns its KiB figure.
unsigned long RunDu(const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("du", "du", "-s", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return strtoul(buf, nullptr, 10);
}

void BM_StoreSpaceVersusDu(benchmark::State &state) {
    static StoreSetup setup;
    using Clock = std::chrono::steady_clock;
    // Both walks on a warm cache.
    unsigned long duKiB = RunDu(setup.folder);
    unsigned int walkKiB = GetDirectorySize(setup.folder.c_str());
    double walkSeconds = 0, duSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(GetDirectorySize(setup.folder.c_str()));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(RunDu(setup.folder));
        auto t2 = Clock::now();
        walkSeconds += std::chrono::duration<double>(t1 - t0).count();
        duSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["walk_ms"] = 1000 * walkSeconds / n;
    state.counters["du_ms"] = 1000 * duSeconds / n;
    state.counters["ratio"] = walkSeconds / duSeconds;
    state.counters["entries"] = setup.mailboxes * 7.0 + 1;
    state.counters["same_KiB"] = duKiB == walkKiB ? 1 : 0;
}
BENCHMARK(BM_StoreSpaceVersusDu)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
