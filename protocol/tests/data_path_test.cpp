/*
 * Checks how the path of a data file is chosen from VARNHOLT_DATA_DIR, XDG_CONFIG_HOME and HOME,
 * in that order. Choosing a path must not create anything on disk. The default server address is
 * checked as well.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "temp_folder.h"

namespace {

using testing_support::ScopedEnv;

TEST(DataPath, FolderChoice) {
    struct Case {
        std::optional<std::string> data_dir;
        std::optional<std::string> xdg_config;
        std::optional<std::string> home;
        std::string expected;
    };
    // Only the first variable is used without adding a Varnholt folder, and it may be relative. An
    // empty or relative XDG_CONFIG_HOME counts as unset, and an empty HOME leads to the current
    // folder.
    const Case cases[] = {
        {"/data/here", "/xdg", "/home/u", "/data/here/viewer.json"},       // used as it stands
        {"/data/here/", std::nullopt, std::nullopt, "/data/here/viewer.json"},
        {"relative", std::nullopt, "/home/u", "relative/viewer.json"},
        {std::nullopt, "/xdg", "/home/u", "/xdg/Varnholt/viewer.json"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Varnholt/viewer.json"},
        {std::nullopt, "", "/home/u", "/home/u/.config/Varnholt/viewer.json"},
        {std::nullopt, "not/absolute", "/home/u", "/home/u/.config/Varnholt/viewer.json"},
        {std::nullopt, std::nullopt, std::nullopt, "./Varnholt/viewer.json"},
        {std::nullopt, std::nullopt, "", "./Varnholt/viewer.json"},
    };
    for (const Case& c : cases) {
        // All three come from the row, absent ones included; a value from the machine's own
        // environment could otherwise decide the result.
        ScopedEnv data("VARNHOLT_DATA_DIR", c.data_dir);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(protocol::data_path("viewer.json").string(), c.expected);
    }
}

TEST(DataPath, CreatesNothing) {
    testing_support::TempFolder folder;
    ScopedEnv data("VARNHOLT_DATA_DIR", (folder / "not-yet").string());
    EXPECT_EQ(protocol::data_path("x.json"), folder / "not-yet" / "x.json");
    EXPECT_FALSE(std::filesystem::exists(folder / "not-yet"));
}

TEST(DefaultServer, BuiltInHostOnPort21116) {
    EXPECT_EQ(protocol::default_server(), std::string(VARNHOLT_SERVER_HOST) + ":21116");
}

}  // namespace
