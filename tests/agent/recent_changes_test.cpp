// The recent changes beside the index files in service (recent_changes.h),
// driven by one look of the change follower at a time: what a search finds
// after each change, that the index's own record of a changed user is not
// served (nor an entry kept from it), and that the records go once a
// rebuild that began after them is in service, with the answers unchanged.
#include "store/recent_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_harness.h"
#include "directory.h"
#include "directory_changes.h"
#include "directory_fixture.h"
#include "globals.h"
#include "ldap_clients.h"
#include "runtime/registry.h"
#include "search_address_book.h"
#include "store/change_follower.h"

namespace {

constexpr int kTimeoutMs = 5000;

const char *const kDirectory = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\asmith
objectClass: User
Given Name: Alice
Surname: Smith

dn: \ACME\Staff\bsmith
objectClass: User
Given Name: Bob
Surname: Smith

dn: \ACME\Other
objectClass: Container

dn: \ACME\Other\osmith
objectClass: User
Given Name: Otto
Surname: Smith
)";

// The short names an anonymous search for (cn=term*) finds, in order.
std::vector<std::string> Found(int fd, int id, const std::string &term) {
    std::vector<std::string> out;
    EXPECT_TRUE(SendAll(fd, EncodeSearchRequest(id, "", "(cn=" + term + "*)")));
    for (int i = 0; i < 100; i++) {
        LdapResponse r = ParseResponse(ReadLdapMessage(fd, kTimeoutMs));
        if (!r.valid || r.operationTag != 0x64) break;
        out.push_back(r.objectName);
    }
    return out;
}

using Names = std::vector<std::string>;

class RecentChanges : public ::testing::Test {
  protected:
    void SetUp() override { RecentChangesClear(); }
    void TearDown() override {
        close(fd_);
        WaitForNoLiveConnections();
        RecentChangesClear();
    }
    // The follower's look from where the last one ended.
    void Follow() { FollowChanges(&position_); }
    std::vector<std::string> Search(const std::string &term) { return Found(fd_, ++id_, term); }
    int fd_ = -1;
    int id_ = 1;
    uint64_t position_ = 0;
};

TEST_F(RecentChanges, EachChangeIsServedAndFoldedByTheNextRebuild) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff"});
    ASSERT_EQ(DDBChangePosition(&position_), 1);
    fd_ = OpenHarnessConnection();
    ASSERT_GE(fd_, 0);
    // Twice: the second answer is the kept one.
    EXPECT_EQ(Search("smi"), (Names{"cn=asmith", "cn=bsmith"}));
    EXPECT_EQ(Search("smi"), (Names{"cn=asmith", "cn=bsmith"}));

    struct Step {
        const char *what;
        std::function<void()> change;
        const char *term;
        Names found;
    } steps[] = {
        {"a new user",
         [&] {
             ASSERT_EQ(book.Import("dn: \\ACME\\Staff\\csmith\nobjectClass: "
                                   "User\nGiven Name: Carl\nSurname: Smith\n"),
                       "");
         },
         "smi",
         {"cn=asmith", "cn=bsmith", "cn=csmith"}},
        {"a new surname",
         [&] { ASSERT_EQ(WriteValues("\\ACME\\Staff\\asmith", "Surname", {"Jones"}), 1); },
         "smi",
         {"cn=bsmith", "cn=csmith"}},
        {"found by it", [] {}, "jon", {"cn=asmith"}},
        {"disabled",
         [&] {
             ASSERT_EQ(WriteValues("\\ACME\\Staff\\bsmith", "Velmora:Messaging Disabled", {"1"}),
                       1);
         },
         "smi",
         {"cn=csmith"}},
        {"a user outside the contexts",
         [&] { ASSERT_EQ(WriteValues("\\ACME\\Other\\osmith", "Surname", {"Smithers"}), 1); },
         "smi",
         {"cn=csmith"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        Follow();
        EXPECT_EQ(Search(step.term), step.found);
        EXPECT_EQ(Search(step.term), step.found);
    }
    EXPECT_GT(RecentChangesCount(), 0);

    // A rebuild that began after the changes holds them: the records go,
    // and the answers stay.
    book.Rebuild();
    Follow();
    EXPECT_EQ(RecentChangesCount(), 0);
    EXPECT_EQ(Search("smi"), (Names{"cn=csmith"}));
    EXPECT_EQ(Search("jon"), (Names{"cn=asmith"}));
}

}  // namespace
