/*
 * search_address_book.h - an address book to search, for the search tests:
 * a throw-away directory, the handle pools set up as the agent's start
 * does, and the two index files built from the directory by one rebuild
 * cycle into a private DBF_DIR.
 *
 * Header-only; used on the test's own thread.  The settings written here
 * (DBF_DIR, OfficialName, Contexts) must be in place before any connection
 * thread starts, so make the fixture first.
 */
#ifndef VELMORA_TEST_SEARCH_ADDRESS_BOOK_H
#define VELMORA_TEST_SEARCH_ADDRESS_BOOK_H

#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "directory.h"
#include "directory_fixture.h"
#include "globals.h"
#include "handle_pools.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "text.h"

/* The pools and their semaphores, made once per test program as the
 * agent's start makes them. */
inline void InitHandlePoolsOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    SetUpHandlePools();
}

class SearchAddressBook {
  public:
    /* Imports text, serves the given contexts with officialName as the
     * server's domain, and builds the index files unless build is false
     * (then DBF_DIR is an empty folder: no index files at all). */
    SearchAddressBook(const std::string &text, const std::vector<std::string> &contexts,
                      const std::string &officialName = "example.org", bool build = true)
        : directory_(text) {
        InitHandlePoolsOnce();
        dbfDir_ = directory_.folder() + "/dbf";
        mkdir(dbfDir_.c_str(), 0700);
        CopyText(DBF_DIR, sizeof DBF_DIR, dbfDir_.c_str());
        CopyText(OfficialName, sizeof OfficialName, officialName.c_str());
        DDBDestroyValueStruct(&Contexts);
        DDBInitValueStruct(nullptr, &Contexts);
        for (const std::string &context : contexts) DDBAddValue(context.c_str(), &Contexts);
        // Handles of an earlier fixture would still be open on its files,
        // and its pair would still be the one in service.
        DrainUIDPool();
        DrainDNPool();
        PutIndexFilesInService();
        if (build) Rebuild();
    }
    ~SearchAddressBook() {
        DrainUIDPool();
        DrainDNPool();
        DDBDestroyValueStruct(&Contexts);
        DBF_DIR[0] = 0;
    }
    SearchAddressBook(const SearchAddressBook &) = delete;
    SearchAddressBook &operator=(const SearchAddressBook &) = delete;

    /* One more rebuild cycle (after Import, for instance). */
    void Rebuild() { RunRebuildCycle(&nextUID_); }
    std::string Import(const std::string &text) { return directory_.Import(text); }
    const std::string &dbfDir() const { return dbfDir_; }
    const std::string &folder() const { return directory_.folder(); }
    const std::string &dbPath() const { return directory_.dbPath(); }

  private:
    DirectoryFixture directory_;
    std::string dbfDir_;
    uint32_t nextUID_ = 1;
};

#endif
