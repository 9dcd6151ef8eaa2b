// The remote-screen view: the picture's fit, and the supporter's pointer, buttons, wheel and keys
// as the fake host receives them, in order.
#include <gtest/gtest.h>

#include <imgui.h>

#include "gui/look.h"
#include "log_capture.h"
#include "session_ui/remote_screen.h"
#include "session_ui/support.h"

namespace {

using namespace session_ui_support;
using gui::InputEvent;
using gui::PointerButtonId;
using gui::WheelUnit;
namespace event = gui::event;

// The midpoint of the picture normalises to 0.5 0.5 whatever its size, so tests can expect that
// move without knowing the layout.
ImVec2 centre(const gui::Rect& r) { return ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f); }

// The view drawn, its picture known and the pointer resting on it.
struct PictureWindow : OpenWindow {
    // The order matters: the picture has to be shown before its rectangle can be read, and the
    // rectangle has to be known before the mouse can rest on it. ImGui works out what is hovered
    // from windows already drawn, so the closing frames let the hover settle before a test sends
    // input.
    explicit PictureWindow(std::uint64_t width = 320, std::uint64_t height = 240) {
        show_picture(width, height);
        image = session_ui_support::image_rect(ui);
        ImGui::GetIO().MousePos = centre(image);
        frames(2);
    }
    // Measured once, at construction, in the same coordinates as the mouse. It holds only while
    // the layout stays as it was then; a test that opens a side panel or resizes the window has to
    // measure again.
    gui::Rect image;
};

// Checks the pure geometry without a window. The scale is the smaller of the width and height
// ratios, so the whole picture fits, and the space left over is split evenly between the two
// sides.
TEST(RemoteScreenFit, ScalesToTheSmallerRatioAndCentres) {
    struct Case {
        const char* what;
        ImVec2 area;
        std::uint64_t width, height;
        gui::Rect image;
    };
    // First row: 960/1920 = 0.5 and 800/1080 = 0.74, so 0.5 wins, the picture is 960 × 540 and
    // each band is (800 - 540) / 2 = 130 high. Second row: the ratios are 3 and 3.33, so the
    // picture grows to 960 × 720 with bands of 40. An empty area has to give an empty rectangle,
    // not a negative or undefined one.
    const Case cases[] = {
        {"half size, bands above and below", {960, 800}, 1920, 1080, {{0, 130}, {960, 670}}},
        {"a small screen is enlarged", {960, 800}, 320, 240, {{0, 40}, {960, 760}}},
        {"bands left and right", {1000, 500}, 500, 500, {{250, 0}, {750, 500}}},
        {"exact fit", {800, 600}, 800, 600, {{0, 0}, {800, 600}}},
        {"no room: nothing at the centre", {0, 0}, 800, 600, {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        gui::Rect got = session_ui::fit_rect(gui::Rect{{0, 0}, c.area}, c.width, c.height);
        EXPECT_FLOAT_EQ(got.min.x, c.image.min.x) << c.what;
        EXPECT_FLOAT_EQ(got.min.y, c.image.min.y) << c.what;
        EXPECT_FLOAT_EQ(got.max.x, c.image.max.x) << c.what;
        EXPECT_FLOAT_EQ(got.max.y, c.image.max.y) << c.what;
    }
}

// Until a picture has arrived there is no rectangle to normalise a position against. Keys are held
// back as well, though they carry no position.
TEST(RemoteScreenView, WaitsForTheFirstPictureAndSendsNothingBefore) {
    OpenWindow open;
    ASSERT_TRUE(open.window);
    open.frames(3);
    EXPECT_NE(open.ui.widgets().find_text("Waiting for the remote screen…"), nullptr);
    // A move, a press and a key in one frame cover the three kinds of input, so an empty record
    // shows that the view held back each of them.
    open.input({event::PointerMoved{ImVec2(600, 400)}, event::PointerButton{ImVec2(600, 400), PointerButtonId::Primary, true},
                event::Key{SDLK_a, SDLK_a, true, false}});
    EXPECT_EQ(open.received(), Strings{});
}

// Positions go out as fractions of the picture, 0 to 1 on both axes, so they do not depend on how
// far the picture was scaled. A position equal to the last one sent is dropped.
TEST(RemoteScreenView, PointerIsNormalisedToThePictureAndSentOnlyWhenItMoves) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    const gui::Rect& r = open.image;
    // The picture was enlarged to the view.
    EXPECT_GT(r.max.x - r.min.x, 320);
    // The same corner twice in one frame and once more in the next gives a single move: the
    // comparison is with the last position sent, and that is kept between frames.
    open.input({event::PointerMoved{r.min}, event::PointerMoved{r.min}});
    open.input({event::PointerMoved{r.min}});
    // The far corner still counts as inside and gives exactly 1.0000. One pixel past the right
    // edge or above the top sends nothing; the position is not clamped to the edge. The centre
    // then gives the third move.
    open.input({event::PointerMoved{r.max}, event::PointerMoved{ImVec2(r.max.x + 1, r.max.y)},
                event::PointerMoved{ImVec2(r.min.x, r.min.y - 1)}, event::PointerMoved{centre(r)}});
    EXPECT_EQ(open.received(), (Strings{"move 0.0000 0.0000", "move 1.0000 1.0000", "move 0.5000 0.5000"}));
    ASSERT_TRUE(open.window->remote_input.last_pointer());
    EXPECT_EQ(open.window->remote_input.last_pointer()->first, 0.5f);
}

// A press counts only on the picture, but its release is sent from anywhere, or the host would be
// left with a button stuck down after a drag that ends outside.
TEST(RemoteScreenView, ButtonsArePressedInsideAndReleasedWherever) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    const ImVec2 in = centre(open.image);
    const ImVec2 out(open.image.max.x + 20, open.image.max.y + 20);
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        Strings sent;
    };
    // In the first case the move to the outside point is not sent, yet the release there is. In
    // the second the press was never sent, so its release over the picture is dropped too. The
    // wire numbers are 0 primary, 1 secondary and 2 middle; the two extra buttons have none and
    // send nothing.
    const Case cases[] = {
        {"press inside, drag and release outside",
         {event::PointerButton{in, PointerButtonId::Primary, true}, event::PointerMoved{out},
          event::PointerButton{out, PointerButtonId::Primary, false}},
         {"button 0 down", "button 0 up"}},
        {"a release without a press in the picture",
         {event::PointerButton{out, PointerButtonId::Primary, true}, event::PointerButton{in, PointerButtonId::Primary, false}},
         {}},
        {"secondary and middle",
         {event::PointerButton{in, PointerButtonId::Secondary, true}, event::PointerButton{in, PointerButtonId::Secondary, false},
          event::PointerButton{in, PointerButtonId::Middle, true}, event::PointerButton{in, PointerButtonId::Middle, false}},
         {"button 1 down", "button 1 up", "button 2 down", "button 2 up"}},
        {"the fourth and fifth buttons",
         {event::PointerButton{in, PointerButtonId::Extra1, true}, event::PointerButton{in, PointerButtonId::Extra1, false},
          event::PointerButton{in, PointerButtonId::Extra2, true}, event::PointerButton{in, PointerButtonId::Extra2, false}},
         {}},
    };
    // The cases share one window and its button state, so each one has to release what it pressed,
    // or the next would start with a button down.
    for (const Case& c : cases) {
        open.input(c.events);
        EXPECT_EQ(open.received(), c.sent) << c.what;
    }
}

// Wheel movement is added up in fractions of a step. Whole steps are sent with the sign turned
// round, and the fraction stays for the next event, so slow scrolling is not lost.
TEST(RemoteScreenView, WheelStepsAccumulateAndTheMessageIsClamped) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    struct Step {
        event::Wheel wheel;
        float accumulated;
        Strings sent;
    };
    // Each row starts from the remainder the row before it left. Three pages pass the limit of 20
    // steps, and the excess is dropped, leaving 0. Thirty points are 0.6 of a step: two of them
    // make 1.2, which sends -1 and keeps 0.2, and a third makes 0.8. Three lines back give 0.8 - 3
    // = -2.2, which sends 2 and keeps -0.2.
    const Step steps[] = {
        {{WheelUnit::Page, ImVec2(0, 3)}, 0.0f, {"scroll -20"}},
        {{WheelUnit::Point, ImVec2(0, 30)}, 0.6f, {}},
        {{WheelUnit::Point, ImVec2(0, 30)}, 0.2f, {"scroll -1"}},
        {{WheelUnit::Point, ImVec2(0, 30)}, 0.8f, {}},
        {{WheelUnit::Line, ImVec2(0, -3)}, -0.2f, {"scroll 2"}},
        {{WheelUnit::Line, ImVec2(5, 0)}, -0.2f, {}},  // sideways only: no vertical steps
    };
    for (const Step& step : steps) {
        open.input({step.wheel});
        EXPECT_NEAR(open.window->remote_input.wheel_remainder(), step.accumulated, 1e-5) << step.wheel.delta.y;
        EXPECT_EQ(open.received(), step.sent) << step.wheel.delta.y;
    }
    // Not over the picture: the wheel is not read.
    ImGui::GetIO().MousePos = ImVec2(open.image.max.x + 30, open.image.max.y + 30);
    // Lets the new mouse position take effect before the wheel event comes; in the same frame the
    // picture could still count as hovered.
    open.frame();
    open.input({event::Wheel{WheelUnit::Line, ImVec2(0, 4)}});
    EXPECT_EQ(open.received(), Strings{});
    // The four lines were not saved up either: the remainder is still the one from the last step
    // above, so they cannot come out later as a sudden scroll.
    EXPECT_NEAR(open.window->remote_input.wheel_remainder(), -0.2f, 1e-5);
}

// Modifier keys are sent by comparing the frame's modifier state with what was last sent, not from
// their own key events. Other keys go by their physical position, falling back to the logical key.
TEST(RemoteScreenView, KeysGoByTheirPositionAndModifiersFollowTheState) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    gui::Modifiers ctrl;
    ctrl.ctrl = ctrl.command = true;
    gui::Modifiers shift;
    shift.shift = true;
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        gui::Modifiers modifiers;
        Strings sent;
    };
    // The rows run in order on one window, so the modifiers sent in one row are the starting point
    // of the next. In the first row the Control key event adds nothing to the single "Control
    // down" that the state gives, and it comes before c so that the host sees a combination. Near
    // the end, Shift goes up before Control and Alt go down, and an empty state then releases
    // both.
    const Case cases[] = {
        {"Ctrl+C: Control from the state, then a tap of c", {event::Key{SDLK_LCTRL, SDLK_LCTRL, true, false}, event::Copy{}},
         ctrl, {"key Control down", "key c down", "key c up"}},
        {"Control comes up with the state", {event::Key{SDLK_LCTRL, SDLK_LCTRL, false, false}}, {}, {"key Control up"}},
        {"cut and paste", {event::Cut{}, event::Paste{}}, {}, {"key x down", "key x up", "key v down", "key v up"}},
        {"the position's key, not the layout's", {event::Key{SDLK_q, SDLK_a, true, false}, event::Key{SDLK_q, SDLK_a, false, false}},
         {}, {"key a down", "key a up"}},
        {"auto-repeat is sent like a press",
         {event::Key{SDLK_F1, SDLK_F1, true, false}, event::Key{SDLK_F1, SDLK_F1, true, true},
          event::Key{SDLK_F1, SDLK_F1, false, false}},
         {}, {"key F1 down", "key F1 down", "key F1 up"}},
        {"the logical key when the position is unknown", {event::Key{SDLK_RETURN, std::nullopt, true, false}}, {},
         {"key Enter down"}},
        {"keys without a wire name", {event::Key{SDLK_INSERT, SDLK_INSERT, true, false}, event::Text{"x"}}, {}, {}},
        {"shift, then two modifiers at once", {}, shift, {"key Shift down"}},
        {"", {}, gui::Modifiers{true, true, false, false, true}, {"key Shift up", "key Control down", "key Alt down"}},
        {"", {}, {}, {"key Control up", "key Alt up"}},
    };
    for (const Case& c : cases) {
        open.input(c.events, c.modifiers);
        EXPECT_EQ(open.received(), c.sent) << c.what;
    }
}

// Escape pressed while a menu is open closes the menu; held long enough to repeat, its repeats come
// after the menu has gone. None of it, nor its release, reaches the host; the next press does.
TEST(RemoteScreenView, AKeyAMenuTookStaysTheMenusUntilItComesUp) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    // The two targets differ only in the flag for an open menu, so any difference in what is sent
    // comes from that flag.
    const session_ui::InputTarget menu{open.image, true, false, true, {}};
    const session_ui::InputTarget picture{open.image, true, false, false, {}};
    struct Case {
        const char* what;
        const session_ui::InputTarget& target;
        event::Key key;
        Strings sent;
    };
    const Case cases[] = {
        {"the press closes the menu", menu, {SDLK_ESCAPE, SDLK_ESCAPE, true, false}, {}},
        {"a repeat after the menu closed", picture, {SDLK_ESCAPE, SDLK_ESCAPE, true, true}, {}},
        {"another repeat", picture, {SDLK_ESCAPE, SDLK_ESCAPE, true, true}, {}},
        {"the release", picture, {SDLK_ESCAPE, SDLK_ESCAPE, false, false}, {}},
        {"the next press is the host's", picture, {SDLK_ESCAPE, SDLK_ESCAPE, true, false}, {"key Escape down"}},
        {"and its release", picture, {SDLK_ESCAPE, SDLK_ESCAPE, false, false}, {"key Escape up"}},
    };
    for (const Case& c : cases) {
        // Calls the translation directly with one key per call, so no real menu has to be drawn.
        // What links the calls is the window's input state, which remembers the keys that were
        // taken.
        const std::vector<protocol::Message> messages =
            session_ui::input_messages(open.window->remote_input, gui::FrameInput{{c.key}, {}, false}, c.target);
        Strings sent;
        for (const protocol::Message& message : messages) sent.push_back(describe(message));
        EXPECT_EQ(sent, c.sent) << c.what;
    }
    // The release has to remove the key from the taken set; an entry left behind would swallow
    // later presses of the same key.
    EXPECT_TRUE(open.window->remote_input.taken_keys().empty());
}

// A text box of the test's own, in a window over the session window.
void test_box(std::string& text) {
    // Set before each Begin, so the box stays at the same place over the session window and a
    // click finds it.
    ImGui::SetNextWindowPos(ImVec2(40, 600));
    ImGui::Begin("test-box", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    gui::text_field("box", text, "", 200, 30);
    ImGui::End();
}

// Keyboard focus and the pointer are judged apart: a focused box keeps keys, text, copy and even
// the Shift state from the host, while a move over the picture still goes out.
TEST(RemoteScreenView, TypingInAFocusedBoxSendsNoKeyButTheMouseStillMoves) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    std::string text;
    // Drawn with each frame from here on. The text is held by reference and has to outlive the
    // frames that draw it.
    open.also = [&] { test_box(text); };
    open.frames(2);
    ASSERT_TRUE(open.click("box"));
    open.frames(2);
    gui::Modifiers shift;
    shift.shift = true;
    open.input({event::Key{SDLK_h, SDLK_h, true, false}, event::Text{"H"}, event::Copy{},
                event::PointerMoved{centre(open.image)}},
               shift);
    // The release of h and a press of Enter come in a later frame, to show that the box still
    // holds the keyboard after the first one.
    open.input({event::Key{SDLK_h, SDLK_h, false, false}, event::Key{SDLK_RETURN, SDLK_RETURN, true, false}});
    EXPECT_EQ(open.received(), Strings{"move 0.5000 0.5000"});
}

// Once the box has the keyboard, the view no longer passes on key releases, so it has to send them
// itself at the moment focus changes, or the keys would stay down on the host.
TEST(RemoteScreenView, KeysHeldWhenABoxTakesTheKeyboardAreReleased) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    std::string text;
    open.also = [&] { test_box(text); };
    open.frames(2);
    gui::Modifiers shift;
    shift.shift = true;
    open.input({event::Key{SDLK_a, SDLK_a, true, false}, event::Key{SDLK_F5, SDLK_F5, true, false}}, shift);
    EXPECT_EQ(open.received(), (Strings{"key Shift down", "key a down", "key F5 down"}));
    // The box takes the keyboard while both keys and Shift are still down.
    open.ui.window.events.modifiers = shift;
    ASSERT_TRUE(open.click("box"));
    open.frames(2);
    // Ordinary keys are released last pressed first, and the modifier after them, so that no key
    // is left down without the Shift it was pressed with.
    EXPECT_EQ(open.received(), (Strings{"key F5 up", "key a up", "key Shift up"}));
    // Their own releases, while the box has the keyboard, send nothing more.
    open.input({event::Key{SDLK_a, SDLK_a, false, false}, event::Key{SDLK_F5, SDLK_F5, false, false}});
    EXPECT_EQ(open.received(), Strings{});
    // The record of held keys is emptied by the forced releases, which is why the real ones just
    // above find nothing to send.
    EXPECT_TRUE(open.window->remote_input.held_keys().empty());
}

// Once another viewer has control, a release from here would act on that viewer's session, so the
// view drops its record of buttons and modifiers without sending anything.
TEST(RemoteScreenView, LosingControlReleasesNothing) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    const ImVec2 in = centre(open.image);
    gui::Modifiers shift;
    shift.shift = true;
    open.input({event::PointerButton{in, PointerButtonId::Primary, true}, event::Key{SDLK_a, SDLK_a, true, false}}, shift);
    EXPECT_EQ(open.received(), (Strings{"key Shift down", "button 0 down", "key a down"}));
    ASSERT_TRUE(open.host().send(protocol::Message::ControlState{false, std::string("Other viewer"), 2}));
    // The message crosses the connection to the fake host, so the change shows some frames later;
    // input sent before that would still count as sent with control.
    ASSERT_TRUE(open.frames_until([&] { return !session::in_control(open.session().state); }));
    open.input({event::PointerButton{in, PointerButtonId::Primary, false}, event::Key{SDLK_a, SDLK_a, false, false},
                event::PointerMoved{ImVec2(in.x + 3, in.y)}},
               shift);
    EXPECT_EQ(open.received(), Strings{});
    EXPECT_EQ(open.window->remote_input.pressed_buttons(), (std::array<bool, 3>{false, false, false}));
    // Forgetting the sent Shift matters for the way back: a record that still said "down" would
    // match the held key, and the host would not be told of it again.
    EXPECT_EQ(open.window->remote_input.sent_modifiers(), session_ui::SentModifiers{});
    // Back in control, the held Shift is pressed again.
    ASSERT_TRUE(open.host().send(protocol::Message::ControlState{true, std::string("support-pc"), 2}));
    ASSERT_TRUE(open.frames_until([&] { return session::in_control(open.session().state); }));
    open.input({}, shift);
    EXPECT_EQ(open.received(), Strings{"key Shift down"});
}

TEST(RemoteScreenView, InputIsCountedAndReportedEveryTenSeconds) {
    // The clock is shared with the window through the pointer, so the test can move time on
    // without waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    session_ui::OpenArgs args;
    args.stats_clock = [now] { return *now; };
    OpenWindow open({}, std::move(args));
    ASSERT_TRUE(open.window);
    open.show_picture(320, 240);
    const gui::Rect image = session_ui_support::image_rect(open.ui);
    // Set up before the input so that the report cannot be written before anything listens for it.
    testing_support::LogCapture log;
    // These give the counts expected below: two different corners are two moves, one press is one
    // click, and a paste is two key messages, v down and v up.
    open.input({event::PointerMoved{image.min}, event::PointerMoved{image.max},
                event::PointerButton{image.min, PointerButtonId::Primary, true}, event::Paste{}});
    *now += 10s;
    open.frame();
    EXPECT_TRUE(log.has("DEBUG", "input sent stats (10s): moves=2 clicks=1 keys=2")) << log.text();
}

TEST(RemoteScreenView, DroppedFilesGoToTheListedFolderOnlyWithControl) {
    PictureWindow open;
    ASSERT_TRUE(open.window);
    const auto file = open.environment.folder / "notes.txt";
    testing_support::write_bytes(file, "dropped bytes");
    // Puts a folder listing straight into the session state, as if the user had browsed there; its
    // path becomes the destination of the upload.
    open.session().state->with([](session::SessionState& s) {
        s.listing = protocol::Message::DirListing{"C:\\Users\\ann", std::nullopt, {}, std::nullopt};
    });
    // The drop is offered for one frame and then cleared, or the next frame would take it as a
    // second drop of the same file.
    open.ui.window.dropped = {file.string()};
    open.frame();
    open.ui.window.dropped.clear();
    EXPECT_EQ(open.window->side_panel, session_ui::SidePanel::Files);
    // The upload runs alongside the frames, so the test waits for its end before it compares name,
    // folder and bytes.
    ASSERT_TRUE(open.host().wait_until([](const fake_host::Record& r) { return !r.uploads.empty() && r.uploads[0].ended; }));
    const fake_host::Upload upload = open.host().record().uploads[0];
    EXPECT_EQ(upload.name, "notes.txt");
    EXPECT_EQ(upload.dest_dir, "C:\\Users\\ann");
    EXPECT_EQ(std::string(upload.bytes.begin(), upload.bytes.end()), "dropped bytes");

    ASSERT_TRUE(open.host().send(protocol::Message::ControlState{false, std::string("Other viewer"), 2}));
    ASSERT_TRUE(open.frames_until([&] { return !session::in_control(open.session().state); }));
    open.ui.window.dropped = {file.string()};
    open.frame();
    open.ui.window.dropped.clear();
    open.frames(2);
    EXPECT_NE(open.ui.widgets().find_text("Only the viewer in control can send files."), nullptr);
    open.received();
    // Still only the upload from the first half: the drop without control showed the notice and
    // sent nothing.
    EXPECT_EQ(open.host().record().uploads.size(), 1u);
}

// The box is given in thousandths of the picture and drawn 4 pixels larger on each side. The card
// keeps a gap of 8 from it and is moved back where it would leave the picture.
TEST(RemoteScreenGuide, TheCardGoesBelowTheBoxElseAboveAndStaysOnThePicture) {
    const gui::Rect image{{100, 100}, {1100, 700}};  // 1000 × 600
    struct Case {
        const char* what;
        std::optional<ai::assistant::GuideBox> box;
        ImVec2 card;
        gui::Rect box_at;
        ImVec2 card_at;
    };
    // First row: x is 100 + 0.1 × 1000 = 200, less 4 is 196, and the box ends at 220 + 4 = 224, so
    // the card starts at 232. In the second a card below would end at 772, past 700, so it goes to
    // 636 - 8 - 60 = 568. A height of 900 fits on neither side and stops at the top, 100. At the
    // right edge 1100 - 200 = 900. Without a box, a 10-pixel square at the centre stands in.
    const Case cases[] = {
        {"below the box", ai::assistant::GuideBox{100, 100, 200, 200}, {200, 60}, {{196, 156}, {304, 224}}, {196, 232}},
        {"at the bottom edge: above", ai::assistant::GuideBox{100, 900, 200, 1000}, {200, 60}, {{196, 636}, {304, 704}}, {196, 568}},
        {"a very tall card: at the top", ai::assistant::GuideBox{100, 900, 200, 1000}, {200, 900}, {{196, 636}, {304, 704}}, {196, 100}},
        {"at the right edge: kept on the picture", ai::assistant::GuideBox{950, 100, 1000, 200}, {200, 60}, {{1046, 156}, {1104, 224}},
         {900, 232}},
        {"no box: under the centre", std::nullopt, {200, 60}, {{595, 395}, {605, 405}}, {595, 413}},
    };
    for (const Case& c : cases) {
        session_ui::GuidePlacement placed = session_ui::place_guide_card(image, c.box, c.card);
        EXPECT_FLOAT_EQ(placed.box.min.x, c.box_at.min.x) << c.what;
        EXPECT_FLOAT_EQ(placed.box.min.y, c.box_at.min.y) << c.what;
        EXPECT_FLOAT_EQ(placed.box.max.x, c.box_at.max.x) << c.what;
        EXPECT_FLOAT_EQ(placed.box.max.y, c.box_at.max.y) << c.what;
        EXPECT_FLOAT_EQ(placed.card.min.x, c.card_at.x) << c.what;
        EXPECT_FLOAT_EQ(placed.card.min.y, c.card_at.y) << c.what;
        // The card may be moved but not narrowed, even where it had to be pushed back from the
        // right edge.
        EXPECT_FLOAT_EQ(placed.card.max.x - placed.card.min.x, c.card.x) << c.what;
    }
}

}  // namespace
