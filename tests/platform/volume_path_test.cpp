// Volume paths: "NAME:/rest" becomes the volume's folder and the rest, the
// volume SYS defaults to the folder of the directory database, other
// volumes need their setting, and paths without a volume pass unchanged.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "directory_fixture.h"
#include "messaging.h"
#include "volume.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old) old_ = old, hadOld_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool hadOld_ = false;
};

std::string WorkingFolder() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

TEST(VolumePath, Mapping) {
    const std::string here = WorkingFolder();
    const struct {
        const char *name;
        const char *directory;  // VELMORA_DIRECTORY, or nullptr
        const char *sys;        // VELMORA_VOLUME_SYS, or nullptr
        const char *mail;       // VELMORA_VOLUME_MAIL, or nullptr
        const char *path;
        int result;
        std::string expected;
        unsigned int root;
    } cases[] = {
        {"default state folder", nullptr, nullptr, nullptr, "sys:/velmora/mail/dbf/qrtaudit.log", 1,
         "/var/lib/velmora/velmora/mail/dbf/qrtaudit.log", 16},
        {"the database's folder", "/srv/dir/directory.db", nullptr, nullptr, "sys:/a/b", 1,
         "/srv/dir/a/b", 8},
        {"letter case of the name", "/srv/dir/directory.db", nullptr, nullptr, "SYS:/a", 1,
         "/srv/dir/a", 8},
        {"no slash after the colon", "/srv/dir/directory.db", nullptr, nullptr, "sys:a", 1,
         "/srv/dir/a", 8},
        {"the volume itself", "/srv/dir/directory.db", nullptr, nullptr, "sys:", 1, "/srv/dir", 8},
        {"a relative database", "rel/directory.db", nullptr, nullptr, "sys:/x", 1, here + "/rel/x",
         static_cast<unsigned int>(here.size() + 4)},
        {"a PostgreSQL directory", "postgresql://db.example/velmora", nullptr, nullptr, "sys:/x", 1,
         "/var/lib/velmora/x", 16},
        {"the setting wins", "/srv/dir/directory.db", "/data/sys/", nullptr, "sys:/x", 1,
         "/data/sys/x", 9},
        {"the root as a volume", nullptr, "/", nullptr, "sys:/x", 1, "/x", 1},
        {"another volume set", nullptr, nullptr, "/srv/mail", "mail:/users", 1, "/srv/mail/users",
         9},
        {"another volume unset", nullptr, nullptr, nullptr, "mail:/users", 0, "", 0},
        {"no volume: absolute", nullptr, nullptr, nullptr, "/etc/x:y", 1, "/etc/x:y", 0},
        {"no volume: relative", nullptr, nullptr, nullptr, "a/b:c", 1, "a/b:c", 0},
        {"no volume: a name too long", nullptr, nullptr, nullptr,
         "abcdefghijabcdefghijabcdefghijabc:/x", 1, "abcdefghijabcdefghijabcdefghijabc:/x", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv directory("VELMORA_DIRECTORY", c.directory);
        ScopedEnv sys("VELMORA_VOLUME_SYS", c.sys);
        ScopedEnv mail("VELMORA_VOLUME_MAIL", c.mail);
        char out[4096] = "unchanged";
        unsigned int root = 99;
        errno = 0;
        EXPECT_EQ(c.result, MSGResolveVolumePath(c.path, out, sizeof out, &root));
        EXPECT_EQ(c.expected, out);
        EXPECT_EQ(c.root, root);
        if (!c.result) {
            EXPECT_EQ(ENOENT, errno);
        }
    }
}

TEST(VolumePath, ResultThatDoesNotFitIsRefused) {
    ScopedEnv sys("VELMORA_VOLUME_SYS", "/data");
    char out[16];
    EXPECT_EQ(1, MSGResolveVolumePath("sys:/12345678", out, sizeof out, nullptr));
    EXPECT_STREQ("/data/12345678", out);
    errno = 0;
    EXPECT_EQ(0, MSGResolveVolumePath("sys:/123456789x", out, sizeof out, nullptr));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", out);
}

// The settings the programs read from the directory may name volumes too:
// the database directory and a user's own message store.
TEST(VolumePath, DirectorySettingsOnVolumes) {
    DirectoryFixture directory(
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:DBF Directory: sys:/idx\n\n"
        "dn: \\ACME\\jsmith\nobjectClass: User\nVelmora:Message Store: SYS:/stores/2\n\n"
        "dn: \\ACME\\other\nobjectClass: User\nVelmora:Message Store: nowhere:/x\n\n");
    char dbf[MSG_PATH_MAX];
    ASSERT_EQ(1, MSGGetDBFDir(dbf));
    EXPECT_EQ(directory.folder() + "/idx", dbf);
    EXPECT_EQ(directory.folder() + "/stores/2", MSGFindUserStore("jsmith", "/default"));
    // A volume without a folder is given as stored.
    EXPECT_STREQ("nowhere:/x", MSGFindUserStore("other", "/default"));
    EXPECT_STREQ("/default", MSGFindUserStore("nobody", "/default"));
}

}  // namespace
