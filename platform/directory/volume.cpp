// Volume paths: "NAME:/path" to a folder of this host (volume.h).
#include "volume.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine.h"
#include "store.h"

using namespace velmora_directory;

namespace {

const char kStateFolder[] = "/var/lib/velmora";

// Length of the volume name at the start of path (the text before a colon
// made only of name characters), 0 when path names no volume.
size_t VolumeNameLength(const char *path) {
    size_t n = 0;
    while (n <= MSG_VOLUME_NAME_MAX && path[n] &&
           (std::isalnum(static_cast<unsigned char>(path[n])) || path[n] == '_' || path[n] == '-'))
        n++;
    return n > 0 && n <= MSG_VOLUME_NAME_MAX && path[n] == ':' ? n : 0;
}

// folder made absolute against the working directory ("" when that cannot
// be read).
std::string Absolute(const std::string &folder) {
    if (!folder.empty() && folder[0] == '/') return folder;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return std::string();
    std::string base = cwd;
    if (folder.empty() || folder == ".") return base;
    return base + (base == "/" ? "" : "/") + folder;
}

// The state folder: the one that holds the directory database file.
std::string StateFolder() {
    std::string target = DirectoryPathFromEnvironment();
    if (IsPostgresTarget(target)) return kStateFolder;
    size_t slash = target.rfind('/');
    if (slash == std::string::npos) return Absolute(".");
    if (slash == 0) return "/";
    return Absolute(target.substr(0, slash));
}

// The folder of the volume called name (length n); "" when it has none.
std::string VolumeFolder(const char *name, size_t n) {
    std::string variable = "VELMORA_VOLUME_";
    for (size_t i = 0; i < n; i++)
        variable += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    const char *set = std::getenv(variable.c_str());
    if (set && *set) return Absolute(set);
    if (variable == "VELMORA_VOLUME_SYS") return StateFolder();
    return std::string();
}

}  // namespace

extern "C" int MSGResolveVolumePath(const char *path, char *out, unsigned int size,
                                    unsigned int *rootLength) {
    if (rootLength) *rootLength = 0;
    if (!out || size == 0) {
        errno = ENAMETOOLONG;
        return 0;
    }
    out[0] = '\0';
    if (!path) {
        errno = ENOENT;
        return 0;
    }
    std::string result;
    size_t root = 0;
    size_t n = VolumeNameLength(path);
    if (n == 0) {
        result = path;
    } else {
        result = VolumeFolder(path, n);
        if (result.empty()) {
            errno = ENOENT;
            return 0;
        }
        while (result.size() > 1 && result.back() == '/') result.pop_back();
        root = result.size();
        const char *rest = path + n + 1;
        if (*rest && *rest != '/' && result != "/") result += '/';
        if (*rest == '/' && result == "/") rest++;
        result += rest;
    }
    if (result.size() >= size) {
        errno = ENAMETOOLONG;
        return 0;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    if (rootLength) *rootLength = static_cast<unsigned int>(root);
    return 1;
}
