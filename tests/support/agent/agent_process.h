/*
 * agent_process.h - pindar as a child process, for black-box tests.
 *
 * A test starts the real agent (PINDAR_PATH) with the environment it needs
 * (VELMORA_DIRECTORY naming a directory whose "Address Book Agent" object
 * sets "Velmora:Port" to the port passed here), waits until that port
 * listens, talks to it over 127.0.0.1 and stops it with SIGTERM.  The
 * child's standard output and standard error (where VELMORA_LOG_STDERR=1,
 * always set, copies every syslog line) go to files in a private temporary
 * folder, removed with the object.
 *
 * Readiness is seen in /proc (a socket of the child in LISTEN on the port),
 * so starting the agent makes no connection of its own and leaves no
 * "Closing connection" line in the log.
 *
 * Use from one test thread; every wait is bounded.
 */
#ifndef VELMORA_TEST_AGENT_PROCESS_H
#define VELMORA_TEST_AGENT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "files.h"

/* A TCP port that was free on every local address a moment ago, taken
 * below the ephemeral range and never the same twice in one test program;
 * 0 when none could be had. */
int FindFreePort();

/* Number of sockets in LISTEN on port (any local address, IPv4 and IPv6),
 * read from /proc/net/tcp and /proc/net/tcp6. */
int CountListeners(int port);

class AgentProcess {
  public:
    /* Starts PINDAR_PATH with the current environment plus env ("NAME=value"
     * entries; they replace variables of the same name) and
     * VELMORA_LOG_STDERR=1.  With waitForPort, waits (at most 10 s) until
     * port listens, and records a test failure (with the child's output)
     * when it does not; without, returns right after the start. */
    AgentProcess(const std::vector<std::string> &env, int port, bool waitForPort = true);
    /* SIGKILL if still running; removes the private folder. */
    ~AgentProcess();

    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    /* The private folder of the output files (tests may put files there). */
    const std::string &dir() const { return folder_.path(); }

    /* True when the child itself has a socket in LISTEN on port (read from
     * /proc, so another process on that port does not count). */
    bool ListensOn(int port);
    /* True while the child has not ended. */
    bool running();
    /* SIGTERM, then waits up to timeoutMs for the end.  Returns the exit
     * status (128 + the signal number when a signal ended it), or -1 when it
     * had to be killed after the timeout. */
    int Stop(int timeoutMs = 5000);
    /* Waits up to timeoutMs for the child to end by itself, sending nothing.
     * The exit status as for Stop, or -1 on timeout (the child keeps
     * running). */
    int Wait(int timeoutMs);

    /* Everything the child has written so far. */
    std::string Stdout();
    std::string Stderr();
    /* True once text appears in standard error (polled, at most timeoutMs). */
    bool WaitForStderr(const std::string &text, int timeoutMs);
    /* True once text appears in standard output (polled, at most timeoutMs). */
    bool WaitForStdout(const std::string &text, int timeoutMs);

  private:
    bool Reap(int options);

    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
    int status_ = -1;
    TempFolder folder_{"pindar-agent"};
    std::string stdoutPath_;
    std::string stderrPath_;
};

#endif
