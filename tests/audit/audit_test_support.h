// Helpers shared by the audit tool's tests (temporary folders and whole-file
// reads come from files.h): files with chosen times, directory texts with a
// server, its RDVP agent and a mail store, reading values back, and qrtaudit
// as a child process.
#ifndef QRTAUDIT_TESTS_AUDIT_TEST_SUPPORT_H
#define QRTAUDIT_TESTS_AUDIT_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"
#include "files.h"

namespace audittest {

inline void WriteFile(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteWholeFile(path, bytes)) << path;
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates path (and its folders) with modification time when.
inline void TouchAt(const std::string &path, time_t when) {
    WriteFile(path, "index");
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

inline std::vector<std::string> Split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// The lines of a CR LF file, the final line end required: a missing one
// shows as a last element that is not empty.
inline std::vector<std::string> CrLfLines(const std::string &text) {
    std::vector<std::string> lines = Split(text, "\r\n");
    EXPECT_EQ("", lines.back()) << "file does not end with CR LF";
    lines.pop_back();
    return lines;
}

// The head of a directory text: a server object serving the given contexts
// (created as containers, in order) and its RDVP agent with the mail
// store at store.
inline std::string ServerText(const std::string &store, const std::vector<std::string> &contexts) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n";
    for (const std::string &c : contexts) text += "Velmora:Context: " + c + "\n";
    text +=
        "\ndn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n"
        "Velmora:Message Store: " +
        store + "\n\n";
    for (const std::string &c : contexts)
        text += "dn: " + c + "\nobjectClass: Organizational Unit\n\n";
    return text;
}

inline const char *const kAgentName = "\\ACME\\Velmora\\RDVP Agent";

// A User entry: dn, then "NAME: VALUE" lines as given.
inline std::string UserText(const std::string &dn, const std::vector<std::string> &lines = {}) {
    std::string text = "dn: " + dn + "\nobjectClass: User\n";
    for (const std::string &l : lines) text += l + "\n";
    return text + "\n";
}

inline std::string AliasText(const std::string &dn, const std::string &target) {
    return "dn: " + dn + "\nobjectClass: Alias\naliasedObjectName: " + target + "\n\n";
}

// The values of object's attribute, read through the directory library;
// *result (when given) receives DDBRead's result.
inline std::vector<std::string> ReadValues(const std::string &object, const std::string &attribute,
                                           int *result = nullptr) {
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    int n = DDBRead(object.c_str(), attribute.c_str(), &vs);
    if (result) *result = n;
    std::vector<std::string> values;
    for (unsigned int i = 0; i < vs.count; i++) values.push_back(vs.values[i]);
    DDBDestroyValueStruct(&vs);
    return values;
}

// The folder a process run works in.  The tool's report paths name the
// volume sys: ("sys:/velmora/mail/dbf/..."), which is the folder of the
// directory database (the fixture's folder) whatever the working folder:
// the run gets a working folder of its own to show that.
inline std::string MakeRunFolder(const TempFolder &folder) {
    std::string run = folder / "run";
    std::filesystem::create_directories(run);
    return run;
}
// Where sys: puts the reports of a run against the fixture's directory.
inline std::string SysVolumeFolder() {
    const char *db = getenv("VELMORA_DIRECTORY");
    std::string path = db ? db : "";
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
inline std::string RunLogPath(const std::string &) {
    return SysVolumeFolder() + "/velmora/mail/dbf/qrtaudit.log";
}
inline std::string RunCsvPath(const std::string &) {
    return SysVolumeFolder() + "/velmora/mail/dbf/qrtaudit.csv";
}

// qrtaudit as a child process with its standard output on a pipe.  The
// child inherits the environment (VELMORA_DIRECTORY from the fixture).
class AuditChild {
  public:
    AuditChild(const std::vector<std::string> &args, const std::string &workingDirectory) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::vector<std::string> argvText = {QRTAUDIT_PATH};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            if (chdir(workingDirectory.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0) ADD_FAILURE() << "fork";
    }
    ~AuditChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    AuditChild(const AuditChild &) = delete;
    AuditChild &operator=(const AuditChild &) = delete;

    // Reads output until it contains text or the pipe ends or seconds pass;
    // true when the text was seen.
    bool WaitForOutput(const std::string &text, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Reads to the end of the output and reaps the child (killed after the
    // time limit).  Returns the exit status, or -1 when it did not exit.
    int Finish(int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "qrtaudit did not finish in " << seconds << " s";
                kill(pid_, SIGKILL);
                break;
            }
            if (!ReadSome(static_cast<int>(left.count()))) break;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &output() const { return output_; }
    pid_t pid() const { return pid_; }

  private:
    // One read with a wait of at most ms; false at the end of the output.
    bool ReadSome(int ms) {
        if (out_ < 0) return false;
        struct pollfd p = {out_, POLLIN, 0};
        int ready = poll(&p, 1, ms);
        if (ready <= 0) return ready == 0;  // nothing yet: the caller checks its deadline
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs qrtaudit to its end; returns the exit status, output in *out.
inline int RunAudit(const std::vector<std::string> &args, const std::string &workingDirectory,
                    std::string *out) {
    AuditChild child(args, workingDirectory);
    int status = child.Finish();
    *out = child.output();
    return status;
}

}  // namespace audittest

#endif
