// dirtool: the administrator's tool for the directory database.
//
//   dirtool [--db PATH] COMMAND ...
//
// Every command works on the directory named by --db, else
// VELMORA_DIRECTORY, else /var/lib/velmora/directory.db: a SQLite file, or a
// PostgreSQL database given as a libpq connection string.  Errors go to standard error as one
// line naming the file and line or the object; a failing command changes
// nothing.  Exit status: 0 success, 1 failure, 2 usage error.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "directory_admin.h"

namespace {

const char kUsage[] =
    "usage: dirtool [--db PATH] COMMAND ...\n"
    "       dirtool --help | --version\n"
    "\n"
    "  init                      create an empty directory database\n"
    "  import [--update] FILE|-  add the objects of FILE (all or nothing); creates the\n"
    "                            database when it does not exist; --update replaces\n"
    "                            the attributes of objects that exist already\n"
    "  import-ldap [--update] FILE|- --context NAME\n"
    "                            add the people (inetOrgPerson) of a standard LDIF\n"
    "                            export as users of the container NAME\n"
    "  export [NAME]             write the directory, or NAME and what is below it\n"
    "  show NAME                 write one object\n"
    "  set NAME ATTRIBUTE VALUE...\n"
    "                            replace the attribute's values (no VALUE: remove it)\n"
    "  delete NAME               remove an object (it must have nothing inside it)\n"
    "  passwd NAME               set the object's password, read from standard input\n"
    "  check                     check the database's consistency\n"
    "\n"
    "The database is --db PATH, else $VELMORA_DIRECTORY, else\n"
    "/var/lib/velmora/directory.db; a PostgreSQL connection string (postgresql://...\n"
    "or host=... dbname=...) names a PostgreSQL database instead of a file.  Names\n"
    "are full names such as \\ACME\\Staff\\jsmith.\n";

constexpr size_t kMaxImportBytes = 1u << 30;  // a directory text of 1 GiB is a mistake
constexpr size_t kMaxPasswordBytes = 1024;

// text with its control characters (and DEL) written as \xNN: a name that
// holds an escape sequence or a line break must not rewrite the terminal or
// pass for a second message line.
std::string Shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int Fail(const std::string &message) {
    std::fprintf(stderr, "dirtool: %s\n", Shown(message).c_str());
    return 1;
}

int UsageError(const std::string &message) {
    std::fprintf(stderr, "dirtool: %s\n%s", Shown(message).c_str(), kUsage);
    return 2;
}

bool ReadAll(std::istream &in, std::string *text) {
    std::ostringstream buffer;
    char chunk[65536];
    size_t total = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        total += static_cast<size_t>(in.gcount());
        if (total > kMaxImportBytes) return false;
        buffer.write(chunk, in.gcount());
    }
    *text = buffer.str();
    return !in.bad();
}

enum SecretResult {
    SECRET_OK = 0,
    SECRET_NONE,      // nothing before the end of the input
    SECRET_TOO_LONG,  // more than kMaxPasswordBytes before the line end
    SECRET_NUL,       // a NUL byte inside (it could never be checked)
};

// One line from standard input, without echo when it is a terminal.
SecretResult ReadSecretLine(const char *prompt, std::string *line) {
    bool tty = isatty(STDIN_FILENO);
    struct termios saved;
    bool echoOff = false;
    if (tty) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    line->clear();
    SecretResult result = SECRET_NONE;
    bool nul = false;
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c == '\n') {
            result = SECRET_OK;
            break;
        }
        // One byte over the limit is enough to say so; the rest of the
        // line is not read.
        if (line->size() >= kMaxPasswordBytes) {
            result = SECRET_TOO_LONG;
            break;
        }
        if (c == 0) nul = true;
        line->push_back(static_cast<char>(c));
    }
    if (c == EOF && !line->empty()) result = SECRET_OK;  // a last line without its line end
    if (tty) {
        if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (result == SECRET_OK && nul) result = SECRET_NUL;
    if (result == SECRET_OK && line->empty()) result = SECRET_NONE;
    return result;
}

// The message for a password line that cannot be used, "" for a good one.
std::string SecretProblem(const std::string &name, SecretResult result) {
    switch (result) {
        case SECRET_OK:
            return std::string();
        case SECRET_NONE:
            return name + ": no password given";
        case SECRET_TOO_LONG:
            return name + ": password too long (at most " + std::to_string(kMaxPasswordBytes) +
                   " bytes); nothing changed";
        case SECRET_NUL:
            return name + ": password holds a NUL byte; nothing changed";
    }
    return name + ": no password given";
}

int CommandInit(const std::string &db) {
    std::string error;
    if (!DirectoryCreate(db, &error)) return Fail(error);
    std::printf("created the empty directory %s\n", DirectoryDisplayName(db).c_str());
    return 0;
}

// FILE, or standard input for "-"; *source names it in messages.
bool ReadInput(const std::string &file, std::string *text, std::string *source,
               std::string *error) {
    *source = file == "-" ? std::string("standard input") : file;
    if (file == "-") {
        if (!ReadAll(std::cin, text)) return (*error = *source + ": cannot read"), false;
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return (*error = file + ": " + std::strerror(errno)), false;
    if (!ReadAll(in, text)) return (*error = file + ": cannot read"), false;
    return true;
}

int CommandImport(const std::string &db, const std::string &file, bool update) {
    std::string text, source, error;
    if (!ReadInput(file, &text, &source, &error)) return Fail(error);
    int imported = 0, updated = 0;
    if (!DirectoryImportText(db, text, source, &error, &imported, update, &updated))
        return Fail(error + " (nothing imported)");
    if (update) {
        std::printf("imported %d objects into %s (%d added, %d updated)\n", imported,
                    DirectoryDisplayName(db).c_str(), imported - updated, updated);
    } else {
        std::printf("imported %d objects into %s\n", imported, DirectoryDisplayName(db).c_str());
    }
    return 0;
}

int CommandImportLdap(const std::string &db, const std::string &file, const std::string &context,
                      bool update) {
    std::string text, source, error;
    if (!ReadInput(file, &text, &source, &error)) return Fail(error);
    int imported = 0, updated = 0, skipped = 0;
    if (!DirectoryImportPeople(db, text, source, context, update, &error, &imported, &updated,
                               &skipped))
        return Fail(error + " (nothing imported)");
    std::printf(
        "imported %d people into %s in %s (%d added, %d updated; %d entries that are not "
        "people left out)\n",
        imported, context.c_str(), db.c_str(), imported - updated, updated, skipped);
    return 0;
}

int CommandExport(const std::string &db, const std::string &name, bool one) {
    std::string text, error;
    int ok = one ? DirectoryShowObject(db, name, &text, &error)
                 : DirectoryExportText(db, name, &text, &error);
    if (!ok) return Fail(error);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0)
        return Fail(std::string("standard output: ") + std::strerror(errno));
    return 0;
}

int CommandPasswd(const std::string &db, const std::string &name) {
    std::string password, again, error;
    std::string problem = SecretProblem(name, ReadSecretLine("New password: ", &password));
    if (!problem.empty()) return Fail(problem);
    if (isatty(STDIN_FILENO)) {
        if (ReadSecretLine("Retype new password: ", &again) != SECRET_OK || again != password)
            return Fail(name + ": the passwords differ; nothing changed");
    }
    if (!DirectorySetPassword(db, name, password, &error)) return Fail(error);
    std::printf("password of %s changed\n", Shown(name).c_str());
    return 0;
}

int CommandCheck(const std::string &db) {
    std::vector<std::string> problems, warnings;
    std::string error;
    int ok = DirectoryCheck(db, &problems, &warnings, &error);
    if (!error.empty()) return Fail(error);
    for (const std::string &w : warnings) std::printf("warning: %s\n", Shown(w).c_str());
    for (const std::string &p : problems) std::printf("problem: %s\n", Shown(p).c_str());
    if (!ok) return Fail(db + ": " + std::to_string(problems.size()) + " problems");
    std::printf("%s: ok\n", DirectoryDisplayName(db).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string db;
    bool dbGiven = false;
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
        if (args[i] == "-h" || args[i] == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("dirtool (Velmora address book) %s\n", VELMORA_VERSION);
            return 0;
        }
        if (args[i] == "--db") {
            if (i + 1 >= args.size()) return UsageError("--db needs a path");
            db = args[i + 1];
            dbGiven = true;
            i += 2;
        } else if (args[i].rfind("--db=", 0) == 0) {
            db = args[i].substr(5);
            dbGiven = true;
            i++;
        } else {
            return UsageError("unknown option " + args[i]);
        }
    }
    if (dbGiven && db.empty()) return UsageError("--db needs a path");
    if (!dbGiven) db = DirectoryDefaultPath();
    if (i >= args.size()) return UsageError("no command given");
    std::string command = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    auto wants = [&](size_t min, size_t max) { return rest.size() >= min && rest.size() <= max; };

    if (command == "init") {
        if (!wants(0, 0)) return UsageError("init takes no arguments");
        return CommandInit(db);
    }
    // --update and --context may stand anywhere among the arguments.
    bool update = false;
    std::string context;
    bool contextGiven = false;
    if (command == "import" || command == "import-ldap") {
        std::vector<std::string> plain;
        for (size_t k = 0; k < rest.size(); k++) {
            if (rest[k] == "--update") {
                update = true;
            } else if (command == "import-ldap" && rest[k] == "--context") {
                if (k + 1 >= rest.size()) return UsageError("--context needs a NAME");
                context = rest[++k];
                contextGiven = true;
            } else if (command == "import-ldap" && rest[k].rfind("--context=", 0) == 0) {
                context = rest[k].substr(10);
                contextGiven = true;
            } else if (rest[k].size() > 1 && rest[k].rfind("--", 0) == 0) {
                return UsageError("unknown option " + rest[k] + " of " + command);
            } else {
                plain.push_back(rest[k]);
            }
        }
        rest = plain;
    }
    if (command == "import") {
        if (!wants(1, 1)) return UsageError("import takes one FILE (or -)");
        return CommandImport(db, rest[0], update);
    }
    if (command == "import-ldap") {
        if (!wants(1, 1)) return UsageError("import-ldap takes one FILE (or -)");
        if (!contextGiven || context.empty())
            return UsageError("import-ldap needs --context NAME (the container of the people)");
        return CommandImportLdap(db, rest[0], context, update);
    }
    if (command == "export") {
        if (!wants(0, 1)) return UsageError("export takes at most one NAME");
        return CommandExport(db, rest.empty() ? std::string() : rest[0], false);
    }
    if (command == "show") {
        if (!wants(1, 1)) return UsageError("show takes one NAME");
        return CommandExport(db, rest[0], true);
    }
    if (command == "set") {
        if (rest.size() < 2) return UsageError("set takes NAME ATTRIBUTE VALUE...");
        std::string error;
        std::vector<std::string> values(rest.begin() + 2, rest.end());
        if (!DirectorySetAttribute(db, rest[0], rest[1], values, &error)) return Fail(error);
        return 0;
    }
    if (command == "delete") {
        if (!wants(1, 1)) return UsageError("delete takes one NAME");
        std::string error;
        if (!DirectoryDeleteObject(db, rest[0], &error)) return Fail(error);
        return 0;
    }
    if (command == "passwd") {
        if (!wants(1, 1)) return UsageError("passwd takes one NAME");
        return CommandPasswd(db, rest[0]);
    }
    if (command == "check") {
        if (!wants(0, 0)) return UsageError("check takes no arguments");
        return CommandCheck(db);
    }
    return UsageError("unknown command " + command);
}
