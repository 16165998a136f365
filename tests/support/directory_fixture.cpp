// A temporary directory database per test: see directory_fixture.h.
#include "directory_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "messaging.h"

DirectoryFixture::DirectoryFixture(const std::string &importText) : folder_("velmora-dir") {
    dbPath_ = folder_.File("directory.db");
    setenv("VELMORA_DIRECTORY", dbPath_.c_str(), 1);
    unsetenv("VELMORA_SERVER");
    setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
    DDBClose();  // in case an earlier test left its database open
    std::string error;
    if (!DirectoryImportText(dbPath_, importText, "fixture text", &error)) {
        ADD_FAILURE() << "directory fixture import failed: " << error;
        std::string ignored;
        DirectoryImportText(dbPath_, "", "fixture text", &ignored);  // an empty database
    }
    MSGSrvInit();
    DDBInit();
}

DirectoryFixture::~DirectoryFixture() {
    DDBClose();  // before the folder goes
}

const std::string &DirectoryFixture::folder() const { return folder_.path(); }

const std::string &DirectoryFixture::dbPath() const { return dbPath_; }

std::string DirectoryFixture::Import(const std::string &importText) {
    std::string error;
    if (DirectoryImportText(dbPath_, importText, "fixture text", &error)) return "";
    return error.empty() ? std::string("import failed") : error;
}

DirectoryValues ReadValues(const char *object, const char *attribute, const char *context,
                           int *result) {
    DDBValueStruct vs;
    DDBInitValueStruct(context, &vs);
    int n = DDBRead(object, attribute, &vs);
    if (result) *result = n;
    DirectoryValues out;
    for (unsigned int i = 0; i < vs.count; i++) out.push_back(vs.values[i]);
    DDBDestroyValueStruct(&vs);
    return out;
}

std::string ReadFirstValue(const char *object, const char *attribute) {
    DirectoryValues v = ReadValues(object, attribute);
    return v.empty() ? std::string() : v[0];
}

int WriteValues(const char *object, const char *attribute, const DirectoryValues &values) {
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    for (const std::string &v : values) DDBAddValue(v.c_str(), &vs);
    int r = DDBWrite(object, attribute, &vs);
    DDBDestroyValueStruct(&vs);
    return r;
}
