/*
 * files.h - temporary folders, whole-file reads and bounded waits for the
 * tests of every area.
 *
 * All of it runs on the caller's thread; nothing here is shared between
 * threads.  WaitUntil is the one way the tests wait for something another
 * thread or process makes happen: it polls, so it never waits for ever.
 */
#ifndef VELMORA_TESTS_FILES_H
#define VELMORA_TESTS_FILES_H

#include <functional>
#include <string>

/* A new, empty folder under $TMPDIR (or /tmp) for the object's life: the
 * constructor makes it (mkdtemp, mode 0700, named after prefix), the
 * destructor removes it with everything inside, folders a test made
 * unreadable included.  path() is "" when the folder could not be made (the
 * constructor reports that as a test failure). */
class TempFolder {
  public:
    explicit TempFolder(const std::string &prefix = "velmora-test");
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return path_; }
    /* path() + "/" + name; folder / name says the same. */
    std::string File(const std::string &name) const;
    std::string operator/(const std::string &name) const { return File(name); }

  private:
    std::string path_;
};

/* The whole content of the file, byte for byte; "" when it cannot be read. */
std::string ReadWholeFile(const std::string &path);

/* Replaces the file's content with text; true when all was written. */
bool WriteWholeFile(const std::string &path, const std::string &text);

/* Milliseconds of the monotonic clock. */
long long NowMs();

/* Sleeps for ms milliseconds (restarted after a signal). */
void SleepMs(int ms);

/* Calls condition every pollMs until it returns true (true) or timeoutMs
 * has passed (false).  The last look is taken after the deadline, so a
 * timeout of 0 is a single look. */
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs, int pollMs = 5);

#endif
