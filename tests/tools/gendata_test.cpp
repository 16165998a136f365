// gendata, the population generator of the LDAP benchmark: the same
// arguments give byte-identical files, its directory file imports into the
// directory as it stands, and its LDIF file describes the same people with
// the same names and mail addresses, which the side-by-side comparison with
// slapd relies on.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_fixture.h"
#include "files.h"

extern char **environ;

namespace {

const std::string kGendata = GENDATA_PATH;

// Runs gendata with the three outputs in folder; returns its exit status.
int RunGendata(const std::string &folder, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {kGendata,
                                     "--dirtool",
                                     folder + "/users.dir",
                                     "--ldif",
                                     folder + "/users.ldif",
                                     "--prefixes",
                                     folder + "/prefixes.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, kGendata.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One entry of either file: its dn and attribute values in order.
struct Entry {
    std::string dn;
    std::multimap<std::string, std::string> attrs;
    std::string First(const std::string &name) const {
        auto it = attrs.find(name);
        return it == attrs.end() ? "" : it->second;
    }
    std::vector<std::string> All(const std::string &name) const {
        std::vector<std::string> out;
        for (auto [it, end] = attrs.equal_range(name); it != end; ++it) out.push_back(it->second);
        return out;
    }
};

std::vector<Entry> ParseEntries(const std::string &text) {
    std::vector<Entry> entries;
    std::istringstream in(text);
    std::string line;
    Entry current;
    auto flush = [&] {
        if (!current.dn.empty()) entries.push_back(current);
        current = Entry();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        size_t sep = line.find(": ");
        if (sep == std::string::npos) continue;
        std::string name = line.substr(0, sep), value = line.substr(sep + 2);
        if (name == "dn")
            current.dn = value;
        else
            current.attrs.emplace(name, value);
    }
    flush();
    return entries;
}

class GendataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(kGendata.c_str(), X_OK), 0) << kGendata << " is not built";
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_EQ(RunGendata(folder_.path(),
                             {"--users", "400", "--count-prefixes", "60", "--port", "10999"}),
                  0);
        dir_ = ReadWholeFile(folder_.path() + "/users.dir");
        ldif_ = ReadWholeFile(folder_.path() + "/users.ldif");
        prefixes_ = ReadWholeFile(folder_.path() + "/prefixes.txt");
    }
    std::vector<Entry> Users(const std::string &objectClass, const std::string &text) const {
        std::vector<Entry> out;
        for (const Entry &e : ParseEntries(text))
            if (e.First("objectClass") == objectClass) out.push_back(e);
        return out;
    }

    TempFolder folder_{"gendata_test"};
    std::string dir_, ldif_, prefixes_;
};

TEST_F(GendataTest, SameArgumentsGiveSameFilesAndAnotherSeedAnotherPopulation) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool same;
    } cases[] = {
        {"same arguments", {"--users", "400", "--count-prefixes", "60", "--port", "10999"}, true},
        {"another seed",
         {"--users", "400", "--count-prefixes", "60", "--port", "10999", "--seed", "7"},
         false},
    };
    for (const Case &c : cases) {
        TempFolder other("gendata_test");
        ASSERT_EQ(RunGendata(other.path(), c.args), 0) << c.name;
        EXPECT_EQ(ReadWholeFile(other.path() + "/users.dir") == dir_, c.same) << c.name;
        EXPECT_EQ(ReadWholeFile(other.path() + "/users.ldif") == ldif_, c.same) << c.name;
    }
}

TEST_F(GendataTest, DirectoryFileImportsWithServerAgentContextsAndUsers) {
    DirectoryFixture fixture(dir_);
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(DDBRead("\\ACME\\Velmora\\Address Book Agent", "Velmora:Port", vs), 1);
    if (vs->count == 1) {
        EXPECT_STREQ(vs->values[0], "10999");
    }
    DDBFreeValues(vs);
    int contexts = DDBRead("\\ACME\\Velmora", "Velmora:Context", vs);
    EXPECT_GE(contexts, 2);
    for (int i = 0; i < contexts; ++i) {
        EXPECT_TRUE(DDBIsObject(vs->values[i], 0)) << vs->values[i];
    }
    DDBFreeValues(vs);

    std::vector<Entry> users = Users("User", dir_);
    ASSERT_EQ(users.size(), 400u);
    for (const Entry &u : users) {
        ASSERT_EQ(DDBRead(u.dn.c_str(), "Full Name", vs), 1) << u.dn;
        EXPECT_EQ(vs->values[0], u.First("Full Name")) << u.dn;
        DDBFreeValues(vs);
    }
    DDBDestroyValueStruct(vs);
}

// The comparison of the two servers holds only if every person has, in the
// LDIF file, the names the agent indexes (cn = full name and short name,
// givenName, sn) and the address the agent derives: the stored one, else
// short name @ the container's domain, else @ the official name.
TEST_F(GendataTest, LdifDescribesTheSamePeopleWithTheSameAddresses) {
    std::map<std::string, std::string> domainOf;  // container full name -> domain
    std::string official;
    for (const Entry &e : ParseEntries(dir_)) {
        if (e.First("objectClass") == "Messaging Server")
            official = e.First("Velmora:Official Name");
        if (e.First("objectClass") == "Container") domainOf[e.dn] = e.First("Velmora:Domain");
    }
    ASSERT_FALSE(official.empty());
    std::map<std::string, Entry> byUid;
    for (const Entry &e : Users("inetOrgPerson", ldif_)) byUid[e.First("uid")] = e;

    std::vector<Entry> users = Users("User", dir_);
    ASSERT_EQ(byUid.size(), users.size()) << "short names must be unique";
    for (const Entry &u : users) {
        std::string shortName = u.dn.substr(u.dn.rfind('\\') + 1);
        std::string container = u.dn.substr(0, u.dn.rfind('\\'));
        auto it = byUid.find(shortName);
        ASSERT_NE(it, byUid.end()) << u.dn;
        const Entry &l = it->second;
        std::string domain = domainOf[container].empty() ? official : domainOf[container];
        std::string mail = u.First("Internet EMail Address");
        if (mail.empty()) mail = shortName + "@" + domain;
        EXPECT_EQ(l.First("mail"), mail) << u.dn;
        EXPECT_EQ(mail.substr(0, mail.find('@')), shortName)
            << "a mail prefix must be a short-name prefix";
        EXPECT_EQ(l.First("givenName"), u.First("Given Name")) << u.dn;
        EXPECT_EQ(l.First("sn"), u.First("Surname")) << u.dn;
        EXPECT_EQ(l.All("cn"), (std::vector<std::string>{u.First("Full Name"), shortName})) << u.dn;
        EXPECT_EQ(l.All("telephoneNumber"), u.All("Telephone Number")) << u.dn;
        EXPECT_EQ(l.First("o"), u.First("OU")) << u.dn;
    }
}

TEST_F(GendataTest, PrefixesAreDistinctLowercaseWordsThatFindSomeone) {
    std::istringstream in(prefixes_);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string prefix;
        long names = -1, users = -1;
        fields >> prefix >> names >> users;
        EXPECT_GE(prefix.size(), 3u) << line;
        EXPECT_LE(prefix.size(), 6u) << line;
        EXPECT_EQ(prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos)
            << line;
        EXPECT_GE(users, 1) << line;
        EXPECT_GE(names, users) << line;
        EXPECT_EQ(++seen[prefix], 1) << line;
    }
    EXPECT_EQ(seen.size(), 60u);
}

}  // namespace
