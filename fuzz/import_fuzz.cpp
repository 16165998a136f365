// libFuzzer harness: the directory text format that dirtool imports.
//
// Each input is a directory text.  It is imported into a fresh database
// file (DirectoryImportText, as "dirtool import" does).  Checked:
//
//   - a refused import names its reason and leaves no file behind;
//   - an accepted import gives a database that passes the consistency
//     check with no problem;
//   - its export imports into another fresh database, and exporting that
//     gives the same text again (the documented round trip).
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory_admin.h"
#include "fuzz_support.h"

namespace {

std::string Folder;
unsigned long Counter = 0;

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void RemoveDatabase(const std::string &path) {
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    unlink((path + "-journal").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Folder = fuzz::MakeWorkFolder("fuzz-import");
    if (Folder.empty()) fuzz::FuzzFailure("no work folder");
    // Passwords in the clear are hashed on import; one round keeps it cheap.
    setenv("VELMORA_PBKDF2_ITERATIONS", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    std::string first = Folder + "/first-" + std::to_string(++Counter) + ".db";
    std::string second = Folder + "/second-" + std::to_string(Counter) + ".db";

    std::string error;
    int imported = -1;
    if (!DirectoryImportText(first, text, "input", &error, &imported)) {
        if (error.empty()) fuzz::FuzzFailure("a refused import gave no reason");
        if (imported != 0) fuzz::FuzzFailure("a refused import reported imported objects");
        if (Exists(first)) fuzz::FuzzFailure("a refused import left a database file: " + error);
        RemoveDatabase(first);
        return 0;
    }

    std::vector<std::string> problems, warnings;
    if (!DirectoryCheck(first, &problems, &warnings, &error)) {
        std::string all = error;
        for (const std::string &p : problems) all += "\n  " + p;
        fuzz::FuzzFailure("an accepted import fails the check:" + all);
    }

    std::string exported;
    if (!DirectoryExportText(first, "", &exported, &error))
        fuzz::FuzzFailure("an accepted import cannot be exported: " + error);
    if (!DirectoryImportText(second, exported, "export", &error))
        fuzz::FuzzFailure("the export does not import again: " + error + "\n--- export:\n" +
                          exported);
    std::string again;
    if (!DirectoryExportText(second, "", &again, &error))
        fuzz::FuzzFailure("the re-import cannot be exported: " + error);
    if (again != exported)
        fuzz::FuzzFailure("export, import, export changed the text:\n--- first:\n" + exported +
                          "--- second:\n" + again);
    RemoveDatabase(first);
    RemoveDatabase(second);
    return 0;
}
