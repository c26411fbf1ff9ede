// The blanker under a private X server (see CMakeLists.txt): what the
// screen shows, input sent through XTest, and the server's screen saver.
#include "blanker/blanker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "blanker_child.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;
using namespace blanker;

namespace {
using namespace blanker_test;

// --- under the private X server ---------------------------------------------------

// Bounded by the clock, not by a count of looks: on a busy machine one look
// (a grab of the whole screen) may itself take long.
bool WaitFor(const std::function<bool()>& condition, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

struct Rgb {
    int r, g, b;
};

// A second client of the test's X server: screenshots, the pointer, input
// through XTest, the cursor's image and the screen saver.
class XClient {
public:
    XClient() {
        // The server resets when its last client goes (the blanker of the
        // test before, and that test's client): a connection made during the
        // reset is refused, so try again for a while.
        for (int tries = 0; tries < 500; ++tries) {
            c_ = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(c_)) break;
            xcb_disconnect(c_);
            c_ = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!c_) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    }
    ~XClient() {
        if (c_) xcb_disconnect(c_);
    }
    bool ok() const { return c_ && !xcb_connection_has_error(c_) && screen_; }
    int width() const { return screen_->width_in_pixels; }
    int height() const { return screen_->height_in_pixels; }
    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // The whole screen, 32 bits a pixel (blue, green, red, unused).
    std::vector<uint8_t> Grab() {
        auto* r = xcb_get_image_reply(c_,
                                      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0,
                                                    uint16_t(width()), uint16_t(height()), ~0u),
                                      nullptr);
        std::vector<uint8_t> out;
        if (r) {
            const uint8_t* data = xcb_get_image_data(r);
            out.assign(data, data + xcb_get_image_data_length(r));
            free(r);
        }
        return out;
    }
    Rgb At(const std::vector<uint8_t>& image, int x, int y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(width()) + std::size_t(x)) * 4;
        return {image[i + 2], image[i + 1], image[i]};
    }
    bool SavePng(const std::vector<uint8_t>& image, const std::string& path) const {
        QImage shot(width(), height(), QImage::Format_RGB32);
        for (int y = 0; y < height(); ++y)
            std::memcpy(shot.scanLine(y), image.data() + std::size_t(y) * std::size_t(width()) * 4,
                        std::size_t(width()) * 4);
        return shot.save(QString::fromStdString(path), "PNG");
    }

    Point Pointer() {
        auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr);
        Point p{-1, -1};
        if (r) {
            p = {r->root_x, r->root_y};
            free(r);
        }
        return p;
    }
    void Move(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), int16_t(x),
                            int16_t(y), 0);
        Sync();
    }
    void Key(xcb_keysym_t keysym) {
        const xcb_keycode_t code = KeyCode(keysym);
        xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }

    void Click(uint8_t button) {
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }

    // The mapped top-level window titled title, or 0.
    xcb_window_t FindWindow(const std::string& title) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr);
        if (!tree) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* name =
                xcb_get_property_reply(c_,
                                       xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME,
                                                        XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                       nullptr);
            auto* attr = xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            if (name && attr && attr->map_state == XCB_MAP_STATE_VIEWABLE &&
                std::string(static_cast<const char*>(xcb_get_property_value(name)),
                            std::size_t(xcb_get_property_value_length(name))) == title)
                found = children[i];
            free(name);
            free(attr);
        }
        free(tree);
        return found;
    }

    // Whether the cursor the server shows now is fully transparent.
    bool CursorBlank() {
        auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        if (!r) return false;
        const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(r);
        bool blank = true;
        for (int i = 0; i < r->width * r->height; ++i)
            if (pixels[i] >> 24) blank = false;
        free(r);
        return blank;
    }

    // A plain window of another client, mapped and given the input focus.
    xcb_window_t MakeWindowInFront(int x, int y, int w, int h) {
        const xcb_window_t win = xcb_generate_id(c_);
        const uint32_t values[] = {screen_->white_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root(), int16_t(x), int16_t(y),
                          uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(c_, win);
        Focus(win);
        return win;
    }
    void Focus(xcb_window_t win) {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
        Sync();
    }

    // The screen saver: state (XCB_SCREENSAVER_STATE_ON, ...) and settings.
    int SaverState() {
        auto* r =
            xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root()), nullptr);
        const int state = r ? r->state : -1;
        free(r);
        return state;
    }
    struct SaverSettings {
        int timeout, interval, blanking, exposures;
        bool operator==(const SaverSettings&) const = default;
    };
    SaverSettings GetSaver() {
        auto* r = xcb_get_screen_saver_reply(c_, xcb_get_screen_saver(c_), nullptr);
        SaverSettings s{-1, -1, -1, -1};
        if (r) {
            s = {r->timeout, r->interval, r->prefer_blanking, r->allow_exposures};
            free(r);
        }
        return s;
    }
    void SetSaver(const SaverSettings& s) {
        xcb_set_screen_saver(c_, int16_t(s.timeout), int16_t(s.interval), uint8_t(s.blanking),
                             uint8_t(s.exposures));
        Sync();
    }
    void ResetSaver() {
        xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
        Sync();
    }

private:
    void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_keycode_t KeyCode(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* r = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, uint8_t(count)), nullptr);
        xcb_keycode_t code = 0;
        if (r) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
            for (int i = 0; i < count * r->keysyms_per_keycode && !code; ++i)
                if (syms[i] == keysym)
                    code = xcb_keycode_t(setup->min_keycode + i / r->keysyms_per_keycode);
            free(r);
        }
        return code;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kLetterA = 0x61;

class BlankerX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("BLANKER_UNDER_XVFB"))
            GTEST_SKIP() << "runs under the private X server only";
        ASSERT_TRUE(x.ok());
        park = BlankerRules(x.width(), x.height()).ParkPosition();
        hint = BlankerRules(x.width(), x.height()).HintPosition();
    }

    // Starts the program and waits until its window covers the screen in
    // black with the cursor parked (the saver hold is taken before that).
    void StartBlanker() {
        Start(blanker, {});
        ASSERT_TRUE(WaitFor([&] { return (window = x.FindWindow(kTitle)) != 0; }));
        ASSERT_TRUE(WaitFor([&] { return x.Pointer() == park; })) << x.Pointer().x;
        ASSERT_TRUE(WaitFor([&] { return AllBlack(x.Grab()); }));
    }

    bool AllBlack(const std::vector<uint8_t>& image) {
        if (image.empty()) return false;
        for (std::size_t i = 0; i < image.size(); i += 4)
            if (image[i] || image[i + 1] || image[i + 2]) return false;
        return true;
    }
    // Does `act` (a key, a pointer move) until a look finds the hint, and
    // returns that look; empty when it never showed. The hint shows for a
    // short period only, and a busy machine may draw and erase it between
    // two looks: each act shows it anew.
    std::vector<uint8_t> UntilHintShown(const std::function<void()>& act) {
        std::vector<uint8_t> shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            act();
            if (WaitFor([&] { return HintShown(shown = x.Grab()); }, 1000)) return shown;
        }
        return {};
    }
    // The hint is drawn in its colour near its position, nothing else is lit.
    bool HintShown(const std::vector<uint8_t>& image) {
        if (image.empty()) return false;
        int red = 0;
        const std::size_t width = std::size_t(x.width());
        for (std::size_t i = 0; i < image.size(); i += 4) {
            if (!image[i] && !image[i + 1] && !image[i + 2]) continue;
            {
                const int x0 = int(i / 4 % width), y = int(i / 4 / width);
                const Rgb p = x.At(image, x0, y);
                const bool inHint =
                    x0 >= hint.x - 2 && x0 < hint.x + 300 && y >= hint.y - 2 && y < hint.y + 16;
                if (!inHint || p.r != kHintRed || p.g != kHintGreen || p.b != kHintBlue)
                    return false;
                ++red;
            }
        }
        return red > 20;
    }
    std::string ShotPath(const std::string& name) {
        const char* folder = std::getenv("BLANKER_SCREENSHOTS");
        const std::string dir = folder && *folder ? folder : platetest::ProgramFolder();
        fs::create_directories(dir);
        return dir + "/" + name;
    }

    XClient x;
    Blanker blanker;
    xcb_window_t window = 0;
    Point park, hint;
};

TEST_F(BlankerX, ScreenshotBlackScreenHintAndPointer) {
    StartBlanker();
    ASSERT_TRUE(WaitFor([&] { return x.CursorBlank(); })) << "the focused window shows a cursor";
    const std::vector<uint8_t> black = x.Grab();
    ASSERT_TRUE(AllBlack(black));
    EXPECT_TRUE(x.SavePng(black, ShotPath("blanker.png")));

    // Any key shows the hint; the timer's next tick erases it.
    const std::vector<uint8_t> shown = UntilHintShown([&] { x.Key(kLetterA); });
    ASSERT_FALSE(shown.empty()) << "no hint after a key";
    EXPECT_TRUE(x.SavePng(shown, ShotPath("blanker-hint.png")));
    ASSERT_TRUE(WaitFor([&] { return AllBlack(x.Grab()); }));

    // A pointer moved away is pulled back and shows the hint.
    ASSERT_FALSE(UntilHintShown([&] { x.Move(10, 10); }).empty()) << "no hint after a move";
    ASSERT_TRUE(WaitFor([&] { return x.Pointer() == park; }));
    ASSERT_TRUE(WaitFor([&] { return AllBlack(x.Grab()); }));

    // With another window in front the pointer stays where it was moved.
    const xcb_window_t other = x.MakeWindowInFront(x.width() / 4, x.height() / 4, 200, 100);
    ASSERT_TRUE(WaitFor([&] { return !x.CursorBlank(); })) << "the cursor shows without focus";
    x.Move(10, 10);
    for (int i = 0; i < 75; ++i) {
        ASSERT_EQ(x.Pointer(), (Point{10, 10})) << "pulled back after " << i * 20 << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<uint8_t> behind = x.Grab();
    for (int y = hint.y - 2; y < hint.y + 16; ++y)
        for (int x0 = hint.x - 2; x0 < hint.x + 300; ++x0)
            ASSERT_EQ(x.At(behind, x0, y).r, 0) << "hint shown at " << x0 << "," << y;
    xcb_destroy_window(x.c(), other);

    // Focused again, it pulls back again; Escape ends it with 0.
    x.Focus(window);
    ASSERT_TRUE(WaitFor([&] { return x.CursorBlank(); }));
    x.Move(12, 12);
    ASSERT_TRUE(WaitFor([&] { return x.Pointer() == park; }));
    x.Key(kEscape);
    EXPECT_EQ(blanker.Wait(), 0);
}

TEST_F(BlankerX, ScreenshotLeftDoubleClickEnds) {
    StartBlanker();
    ASSERT_TRUE(WaitFor([&] { return x.CursorBlank(); }));
    // A right double click does not end it: the left one after it does.
    x.Click(3);
    x.Click(3);
    x.Move(10, 10);
    ASSERT_TRUE(WaitFor([&] { return x.Pointer() == park; })) << "ended by a right double click";
    x.Click(1);
    x.Click(1);
    EXPECT_EQ(blanker.Wait(), 0);
}

// The server's saver with a time-out of one second: never active while the
// blanker runs, active again a second after it ends, however it ends; the
// blanker changes no setting.
void ProbeScreenSaver(BlankerX& t, XClient& x, const std::function<void()>& end) {
    const XClient::SaverSettings original = x.GetSaver();
    const XClient::SaverSettings probe{1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED};
    x.SetSaver(probe);
    x.ResetSaver();
    for (int i = 0; i < 150; ++i) {
        ASSERT_NE(x.SaverState(), XCB_SCREENSAVER_STATE_ON) << "after " << i * 20 << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(x.GetSaver(), probe);
    end();
    EXPECT_TRUE(WaitFor([&] { return x.SaverState() == XCB_SCREENSAVER_STATE_ON; }));
    EXPECT_EQ(x.GetSaver(), probe);
    x.SetSaver(original);
    x.ResetSaver();
    EXPECT_EQ(x.GetSaver(), original);
}

TEST_F(BlankerX, ScreenSaverHeldOffUntilEscape) {
    StartBlanker();
    ASSERT_TRUE(WaitFor([&] { return x.CursorBlank(); }));
    ProbeScreenSaver(*this, x, [&] {
        x.Key(kEscape);
        EXPECT_EQ(blanker.Wait(), 0);
    });
}

TEST_F(BlankerX, ScreenSaverHeldOffUntilKilled) {
    StartBlanker();
    ProbeScreenSaver(*this, x, [&] {
        kill(blanker.pid, SIGKILL);
        EXPECT_EQ(blanker.Wait(), -1);
    });
}

} // namespace
