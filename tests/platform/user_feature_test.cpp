// MSGGetUserFeature: the two forms of the call (with an attribute and
// without) agree on whether a feature is enabled, and an object that does
// not exist has no feature enabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_fixture.h"
#include "messaging.h"

namespace {

const char kText[] =
    "dn: \\ACME\nobjectClass: Organization\nVelmora:Quota Value: 500\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Organizational Unit\nVelmora:Disabled Features: 11\n\n"
    "dn: \\ACME\\Staff\\off\nobjectClass: User\nVelmora:Use Quota: 1\nVelmora:Quota Value: 99\n\n"
    "dn: \\ACME\\Staff\\own\nobjectClass: User\nVelmora:Disabled Features: 3\n"
    "Velmora:Use Quota: 1\nVelmora:Quota Value: 99\n\n"
    "dn: \\ACME\\Staff\\off-alias\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\off\n\n"
    "dn: \\ACME\\plain\nobjectClass: User\nVelmora:Use Quota: 1\n\n";

TEST(UserFeature, BothFormsAgreeAndMissingObjectsHaveNone) {
    DirectoryFixture directory(kText);
    const struct {
        const char *object;
        int feature;
        const char *attribute;
        int result;
        std::vector<std::string> values;
    } cases[] = {
        // Disabled through the container: neither form says enabled.
        {"\\ACME\\Staff\\off", 11, nullptr, 0, {}},
        {"\\ACME\\Staff\\off", 11, "Velmora:Use Quota", 0, {}},
        {"\\ACME\\Staff\\off", 11, "Velmora:Quota Value", 0, {}},
        {"\\ACME\\Staff\\off-alias", 11, "Velmora:Quota Value", 0, {}},
        // The user's own list replaces the container's.
        {"\\ACME\\Staff\\own", 11, nullptr, 1, {}},
        {"\\ACME\\Staff\\own", 11, "Velmora:Quota Value", 1, {"99"}},
        {"\\ACME\\Staff\\own", 3, "Velmora:Quota Value", 0, {}},
        // Enabled: the effective values, the nearest container's when the
        // user has none.
        {"\\ACME\\plain", 11, "Velmora:Use Quota", 1, {"1"}},
        {"\\ACME\\plain", 11, "Velmora:Quota Value", 1, {"500"}},
        // No such object, or no full name at all: not enabled.
        {"\\ACME\\Staff\\nobody", 11, nullptr, 0, {}},
        {"\\ACME\\Staff\\nobody", 11, "Velmora:Quota Value", 0, {}},
        {"nobody", 1, nullptr, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + std::to_string(c.feature) + " " +
                     (c.attribute ? c.attribute : "(none)"));
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        int r = MSGGetUserFeature(c.object, 'A', c.feature, c.attribute, &vs);
        EXPECT_EQ(c.result, r != 0 ? 1 : 0);
        if (c.attribute) {
            EXPECT_EQ(static_cast<int>(c.values.size()), r);
        }
        std::vector<std::string> values(vs.values, vs.values + vs.count);
        EXPECT_EQ(c.values, values);
        DDBDestroyValueStruct(&vs);
    }
}

}  // namespace
