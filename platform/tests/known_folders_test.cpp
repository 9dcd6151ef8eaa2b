/*
 * Checks the platform folder lookups against tables of environment values and user-dirs texts. Env
 * swaps one environment variable for the length of a scope and then puts the earlier state back.
 * The first test drives the lookups through the environment alone, the second gives parse_user_dir
 * plain text, and the last joins both through a real file in a temporary folder.
 */
#include "known_folders.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::filesystem::path;

// The name is kept as a bare pointer, so it must outlive the object, as string literals do. A
// nullopt value unsets the variable, which is a different case from setting it to empty text.
class Env {
public:
    Env(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before the change below, because setenv and unsetenv may invalidate the text
        // getenv points to.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Env() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(KnownFolders, BaseFolders) {
    struct Case {
        std::optional<std::string> home, xdg_config, xdg_data, xdg_cache;
        std::optional<path> home_folder, config, data, cache;
    };
    // A relative or empty XDG value falls back to the default below HOME, so "rel" gives
    // /home/u/.config. An absolute one works even without HOME, and an empty HOME counts as none.
    const Case cases[] = {
        {"/home/u", std::nullopt, std::nullopt, std::nullopt, path("/home/u"), path("/home/u/.config"),
         path("/home/u/.local/share"), path("/home/u/.cache")},
        {"/home/u", "/cfg", "/dat", "/tmp/c", path("/home/u"), path("/cfg"), path("/dat"), path("/tmp/c")},
        {"/home/u", "rel", "", "rel/c", path("/home/u"), path("/home/u/.config"), path("/home/u/.local/share"),
         path("/home/u/.cache")},
        {std::nullopt, "/cfg", std::nullopt, "/c", std::nullopt, path("/cfg"), std::nullopt, path("/c")},
        {"", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Env home("HOME", c.home), config("XDG_CONFIG_HOME", c.xdg_config), data("XDG_DATA_HOME", c.xdg_data),
            cache("XDG_CACHE_HOME", c.xdg_cache);
        EXPECT_EQ(platform::home_folder(), c.home_folder);
        EXPECT_EQ(platform::config_folder(), c.config);
        EXPECT_EQ(platform::data_folder(), c.data);
        EXPECT_EQ(platform::cache_folder(), c.cache);
    }
}

TEST(KnownFolders, ParseUserDirs) {
    const std::optional<path> home = path("/home/u");
    struct Case {
        std::string text;
        std::optional<path> expected;
    };
    // When the key is assigned twice the later line wins. $HOME counts only as a whole first
    // component, so $HOMEX gives nothing.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", path("/home/u/Downloads")},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/srv/dl\"\n", path("/srv/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"", path("/home/u/Down loads")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\\\\c\"\n", path("/home/u/a\"b\\c")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", path("/home/u")},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", path("/home/u")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", path("/home/u/two")},
        {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/dir\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRX=\"/x\"\n", std::nullopt},
        {"# XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::parse_user_dir(c.text, "XDG_DOWNLOAD_DIR", home), c.expected) << c.text;
    EXPECT_EQ(platform::parse_user_dir("XDG_DOWNLOAD_DIR=\"$HOME/x\"", "XDG_DOWNLOAD_DIR", std::nullopt), std::nullopt);
    EXPECT_EQ(platform::parse_user_dir("XDG_DOWNLOAD_DIR=\"/abs\"", "XDG_DOWNLOAD_DIR", std::nullopt), path("/abs"));
}

TEST(KnownFolders, DownloadsAndDocumentsFromTheUserDirsFile) {
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char pattern[] = "/tmp/varnholt-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const path root = pattern;
    Env home("HOME", root.string()), config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(platform::downloads_folder(), std::nullopt);  // no file
    std::filesystem::create_directories(root / ".config");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the lookups read it.
    std::ofstream(root / ".config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    EXPECT_EQ(platform::downloads_folder(), root / "Fetched");
    EXPECT_EQ(platform::documents_folder(), path("/srv/docs"));
    {
        // This folder is never created, so the lookup must find nothing rather than repeat its
        // earlier answer.
        Env other_config("XDG_CONFIG_HOME", (root / "elsewhere").string());
        EXPECT_EQ(platform::downloads_folder(), std::nullopt);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
