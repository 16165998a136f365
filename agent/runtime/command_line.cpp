// pindar's command line.  The agent itself takes no options (its settings
// are in the directory); these are for the administrator: the version, a
// short help, and the configuration check.  Plain "pindar" runs the agent.
#include <stdio.h>
#include <string.h>

#include "runtime/runtime.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

static const char UsageText[] =
    "usage: pindar [--check | --version | --help]\n"
    "\n"
    "Without an option, runs the Velmora address-book agent (LDAP) with the\n"
    "settings of its \"Address Book Agent\" object in the directory\n"
    "($VELMORA_DIRECTORY, else /var/lib/velmora/directory.db).\n"
    "\n"
    "  --check    read the settings as start-up does, print one line per problem\n"
    "             (object: attribute: reason); exit 1 if there is any, else 0\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n"
    "\n"
    "SIGTERM stops the agent in order; SIGHUP rebuilds the address book at once\n"
    "and reloads the TLS certificate and key.\n";

int HandleCommandLine(int argc, char **argv) {
    if (argc <= 1) return RUN_AGENT;
    const char *option = argv[1];
    if (argc == 2 && (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0)) {
        fputs(UsageText, stdout);
        return 0;
    }
    if (argc == 2 && (strcmp(option, "--version") == 0 || strcmp(option, "-V") == 0)) {
        printf("pindar (Velmora address book) %s\n", VELMORA_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(option, "--check") == 0) return RunConfigurationCheck();
    if (argc > 2 && (strcmp(option, "--check") == 0 || strcmp(option, "--help") == 0 ||
                     strcmp(option, "--version") == 0)) {
        fprintf(stderr, "pindar: %s takes nothing after it\n", option);
    } else {
        fprintf(stderr, "pindar: unknown option %s\n", option);
    }
    fputs(UsageText, stderr);
    return 2;
}
