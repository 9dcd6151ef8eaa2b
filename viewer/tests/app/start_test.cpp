/*
 * Checks the decisions and helpers behind the program's start without opening a window. The
 * renderer tests turn the environment value into flags and the flags into the next renderer to
 * try, which is the order a failed start falls back through. The adapter tests run the choice on
 * made-up adapter lists and read the captured standard error, since the log lines are part of what
 * is expected. The relaunch tests start real child processes through the shell, and depend on
 * variables set in this test process beforehand.
 */
#include "app/start.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using app::RendererFlags;
using gui::Adapter;
using gui::DeviceType;

TEST(RendererChoice, FlagsFromTheVariable) {
    struct Case {
        std::optional<std::string> value;
        RendererFlags flags;
        // Empty when no renderer is left to try, which ends the chain.
        std::optional<std::string> next;
    };
    // Only the exact lower-case names count: another case, a surrounding blank or an unknown name
    // gives the same flags as no value. Following the rows, unset leads to "software", "software"
    // leads to "opengl", and "opengl" leads to nothing, so a chain of restarts can't loop.
    const Case cases[] = {
        {std::nullopt, {false, false}, "software"},
        {"", {false, false}, "software"},
        {"opengl", {true, false}, std::nullopt},
        {"software", {false, true}, "opengl"},
        {"Software", {false, false}, "software"},
        {" software", {false, false}, "software"},
        {"software ", {false, false}, "software"},
        {"OpenGL", {false, false}, "software"},
        {"vulkan", {false, false}, "software"},
    };
    for (const Case& c : cases) {
        // Stays empty for the unset case, so that unset and the empty string are passed as
        // different inputs. Otherwise it views the string in the table, which outlives the call.
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        RendererFlags flags = app::renderer_flags(value);
        EXPECT_EQ(flags, c.flags) << (c.value ? *c.value : "<unset>");
        EXPECT_EQ(app::next_renderer(flags), c.next) << (c.value ? *c.value : "<unset>");
        EXPECT_FALSE(flags.opengl && flags.software);
    }
}

TEST(RendererChoice, ValueThatIsNotUtf8CountsAsUnset) {
    EXPECT_EQ(app::renderer_variable(nullptr), std::nullopt);
    // The byte 0xFF occurs nowhere in UTF-8. One bad byte rejects the whole value, even though it
    // starts with a known name.
    EXPECT_EQ(app::renderer_variable("software\xff"), std::nullopt);
    EXPECT_EQ(app::renderer_variable("\xc0\xaf"), std::nullopt);  // overlong form
    EXPECT_EQ(app::renderer_variable("opengl"), std::optional<std::string_view>("opengl"));
    EXPECT_EQ(app::renderer_flags(app::renderer_variable("software\xff")), RendererFlags{});
}

// The index given must equal the adapter's position in its list, because the checks below use the
// chosen index to look the adapter up again.
Adapter adapter(std::string name, DeviceType type, std::string backend, std::size_t index) {
    return Adapter{std::move(name), type, std::move(backend), index};
}

TEST(PickAdapter, ChoosesByTypeThenBackEndThenOrder) {
    struct Case {
        std::string what;
        std::vector<Adapter> adapters;
        std::vector<std::size_t> presentable;  // empty with `surface` false: no surface given
        bool surface;
        bool software;
        // Index of the adapter expected, or empty when the choice must fail with an error.
        std::optional<std::size_t> chosen;
    };
    const std::vector<Adapter> discrete_vulkan_integrated_dx12 = {
        adapter("Integrated", DeviceType::IntegratedGpu, "Dx12", 0),
        adapter("Discrete", DeviceType::DiscreteGpu, "Vulkan", 1),
    };
    const std::vector<Adapter> same_discrete_on_both = {
        adapter("Discrete", DeviceType::DiscreteGpu, "Vulkan", 0),
        adapter("Discrete", DeviceType::DiscreteGpu, "Dx12", 1),
    };
    const std::vector<Adapter> two_equal = {
        adapter("First", DeviceType::IntegratedGpu, "Vulkan", 0),
        adapter("Second", DeviceType::IntegratedGpu, "Vulkan", 1),
    };
    // Listed from the lowest rank to the highest, so leaving the last index out of `presentable`
    // brings out the next rank: with {0, 1, 2, 3} the discrete adapter at 4 drops out and the
    // integrated one at 3 wins.
    const std::vector<Adapter> every_type = {
        adapter("Other", DeviceType::Other, "Vulkan", 0),       adapter("Cpu", DeviceType::Cpu, "Vulkan", 1),
        adapter("Virtual", DeviceType::VirtualGpu, "Vulkan", 2), adapter("Integrated", DeviceType::IntegratedGpu, "Vulkan", 3),
        adapter("Discrete", DeviceType::DiscreteGpu, "Vulkan", 4),
    };
    const std::vector<Adapter> gpus_only = {
        adapter("Discrete", DeviceType::DiscreteGpu, "Vulkan", 0),
        adapter("Integrated", DeviceType::IntegratedGpu, "Vulkan", 1),
    };
    const std::vector<Adapter> cpu_and_gpu = {
        adapter("Discrete", DeviceType::DiscreteGpu, "Vulkan", 0),
        adapter("lavapipe", DeviceType::Cpu, "Vulkan", 1),
    };
    const Case cases[] = {
        {"discrete Vulkan beats integrated Dx12", discrete_vulkan_integrated_dx12, {}, false, false, 1},
        {"same adapter on both back-ends: Dx12", same_discrete_on_both, {}, false, false, 1},
        {"two equal adapters: the first", two_equal, {}, false, false, 0},
        {"type ranks", every_type, {}, false, false, 4},
        {"ranks without the discrete one", every_type, {0, 1, 2, 3}, true, false, 3},
        {"virtual before cpu and other", every_type, {0, 1, 2}, true, false, 2},
        {"cpu before other", every_type, {0, 1}, true, false, 1},
        {"other when alone", every_type, {0}, true, false, 0},
        {"software takes only cpu adapters", cpu_and_gpu, {}, false, true, 1},
        {"software without a cpu adapter", gpus_only, {}, false, true, std::nullopt},
        {"software with a cpu adapter that can't present", cpu_and_gpu, {0}, true, true, std::nullopt},
        {"nothing can present", gpus_only, {}, true, false, std::nullopt},
        {"empty list", {}, {}, false, false, std::nullopt},
        {"empty list, software", {}, {}, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // Stands in for a real surface: an adapter can present only if its index is in the row's
        // list.
        gui::SurfaceSupport support = [&](const Adapter& a) {
            return std::find(c.presentable.begin(), c.presentable.end(), a.index) != c.presentable.end();
        };
        // Capture starts just before the call and ends right after it, ahead of the assertions, as
        // one that returns early would otherwise leave standard error captured.
        testing::internal::CaptureStderr();
        // A null pointer means no surface to check against, so presentation rules no adapter out.
        auto chosen = app::pick_adapter(c.adapters, c.surface ? &support : nullptr, c.software);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.chosen) {
            ASSERT_TRUE(chosen.has_value()) << c.what;
            EXPECT_EQ(chosen->index, *c.chosen) << c.what;
            const Adapter& expected = c.adapters[*c.chosen];
            // For the lavapipe row the line reads "using graphics adapter: lavapipe (Cpu,
            // Vulkan)".
            EXPECT_NE(log.find(fmt::format("using graphics adapter: {} ({}, {})", expected.name,
                                           gui::device_type_name(expected.type), expected.backend)),
                      std::string::npos)
                << c.what << "\n" << log;
        } else {
            ASSERT_FALSE(chosen.has_value()) << c.what;
            EXPECT_EQ(chosen.error(), "no usable graphics adapter (not even a software renderer)") << c.what;
            EXPECT_EQ(log.find("using graphics adapter"), std::string::npos) << c.what;
        }
        // Every adapter is logged, eligible or not.
        for (const Adapter& a : c.adapters) {
            EXPECT_NE(log.find(fmt::format("graphics adapter found: {} ({}, {})", a.name, gui::device_type_name(a.type),
                                           a.backend)),
                      std::string::npos)
                << c.what << ": " << a.name;
        }
    }
}

TEST(MessageBoxTexts, CrashAndCouldNotOpen) {
    EXPECT_EQ(app::crash_box_text("CRASH in thread 'main': boom", std::filesystem::path("/data/viewer.log")),
              "CRASH in thread 'main': boom\n\nDetails were saved to:\n/data/viewer.log");
    // Without a log path the text still ends with the heading and its line break.
    EXPECT_EQ(app::crash_box_text("CRASH in thread 'unnamed': x", std::nullopt),
              "CRASH in thread 'unnamed': x\n\nDetails were saved to:\n");
    EXPECT_EQ(app::could_not_open_text("no display"),
              "Varnholt could not open its window:\n\nno display\n\nNeither Vulkan nor OpenGL worked on this computer. "
              "Please update the graphics driver. Details are in viewer.log.");
}

// The relaunch started through a shell that checks what it received.
TEST(Relaunch, PassesArgumentsEnvironmentAndExitCode) {
    // A different value is set here first, so the child proves that the relaunch replaces it
    // rather than adding a second entry.
    setenv("VARNHOLT_RENDERER", "hardware", 1);
    setenv("VARNHOLT_RELAUNCH_TEST", "kept", 1);
    // Each check exits with its own code, so a wrong result names the step that failed; 42 means
    // all passed.
    const std::string script =
        R"sh(test "$VARNHOLT_RENDERER" = software || exit 10
           test "$VARNHOLT_RELAUNCH_TEST" = kept || exit 11
           test "$#" = 2 || exit 12
           test "$1" = "two words" || exit 13
           test "$2" = "--flag" || exit 14
           test "$(env | grep -c '^VARNHOLT_RENDERER=')" = 1 || exit 15
           exit 42)sh";
    // After `-c` and the script, the second "sh" becomes `$0`, which leaves two arguments to
    // count. The one with a blank must arrive unsplit.
    std::vector<std::string> args = {"sh", "-c", script, "sh", "two words", "--flag"};
    auto code = app::relaunch(args, "software", "/bin/sh");
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 42);
    unsetenv("VARNHOLT_RELAUNCH_TEST");
    unsetenv("VARNHOLT_RENDERER");
}

TEST(Relaunch, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        int code;
    };
    // A child ended by a signal is reported the way shells do, as 128 plus the signal number:
    // SIGTERM is 15, giving 143, and SIGKILL is 9, giving 137. `$$` makes the shell signal itself.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sh", "-c", c.script};
        auto code = app::relaunch(args, "opengl", "/bin/sh");
        ASSERT_TRUE(code.has_value()) << c.script;
        EXPECT_EQ(*code, c.code) << c.script;
    }
}

TEST(Relaunch, ProgramThatCantBeStarted) {
    std::vector<std::string> args = {"missing"};
    auto code = app::relaunch(args, "software", "/nonexistent/varnholt");
    ASSERT_FALSE(code.has_value());
    // Error 2 is ENOENT, no such file. A failed start comes back as an error, not as an exit code
    // that could pass for the child's own.
    EXPECT_NE(code.error().find("(os error 2)"), std::string::npos) << code.error();
}

}  // namespace
