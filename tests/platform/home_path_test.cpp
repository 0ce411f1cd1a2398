// A path written with ~ for the home directory: $HOME, else the password
// database's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "os/home_path.h"

namespace {

// Sets HOME (unsets it for nullopt) for one test, and puts it back.
class home_path : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Copied, since the string getenv points to may change once setenv is called. With HOME
        // unset, saved holds no value, which TearDown tells apart from HOME set to an empty
        // string.
        if (const char* home = std::getenv("HOME"))
            saved = home;
    }
    void TearDown() override
    {
        if (saved)
            setenv("HOME", saved->c_str(), 1);
        else
            unsetenv("HOME");
    }
    static std::string expand(const std::string& path)
    {
        std::string expanded, error;
        EXPECT_TRUE(home_expand(path, expanded, error)) << error;
        return expanded;
    }
    std::optional<std::string> saved;
};

TEST_F(home_path, takes_home_for_the_tilde)
{
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(expand("~/logs/a.log"), "/home/someone/logs/a.log");
    // A lone tilde gains a slash, so both short forms give the directory with one at the end.
    EXPECT_EQ(expand("~"), "/home/someone/");
    EXPECT_EQ(expand("~/"), "/home/someone/");
}

TEST_F(home_path, leaves_other_paths_as_written)
{
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(expand("/var/log/x"), "/var/log/x");
    // Only a tilde that starts the path and stands alone or before a slash is replaced.
    EXPECT_EQ(expand("logs/~/x"), "logs/~/x");
    EXPECT_EQ(expand("~other/x"), "~other/x");
    EXPECT_EQ(expand(""), "");
}

TEST_F(home_path, without_home_takes_the_password_database)
{
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->pw_dir, nullptr);
    // Copied before home_expand runs, because a later password lookup may overwrite what getpwuid
    // returned.
    std::string dir = user->pw_dir;
    unsetenv("HOME");
    EXPECT_EQ(expand("~/in"), dir + "/in");
    // An empty HOME counts as none, so ~/in does not become /in.
    setenv("HOME", "", 1);
    EXPECT_EQ(expand("~/in"), dir + "/in");
}

}  // namespace
