// The control as a window: made by class name, redraw timer, the drawing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <memory>

#include "layoutctl/Control.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include <QDateTime>
#include <QFile>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "platform/notify.h"
#include "platform/sound.h"
#include "tiff_fixtures.h"

namespace {

using namespace layoutctl;

struct Window {
    std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
    std::vector<std::pair<uint32_t, QWidget*>> notes;
    QWidget* control = nullptr;
    Window() {
        control = CreateControl("Vyl", parent.get(),
                                [this](uint32_t w, QWidget* c) { notes.emplace_back(w, c); });
        control->resize(400, 200);
    }
    PlotterControl& C() { return *static_cast<PlotterControl*>(control); }
    // A bed of 20000 x 10000 on 400 x 200 pixels (50 units a pixel) with
    // plates of 8000 x 6000 at x 1000, 11000, y 2000; plate 0 current.
    void Plates(int count) {
        SendRequest(control, kBedWidth, 20000);
        SendRequest(control, kBedHeight, 10000);
        SendRequest(control, kPlateWidth, 8000);
        SendRequest(control, kPlateHeight, 6000);
        SendRequest(control, kPlateCount, count);
        for (int p = 0; p < count; ++p) {
            SendRequest(control, kPlateIndex, p);
            SendRequest(control, kPlateX, 1000 + p * 10000);
            SendRequest(control, kPlateY, 2000);
        }
        SendRequest(control, kPlateIndex, 0);
    }
};

TEST(Control, IsMadeByItsClassName) {
    QWidget parent;
    EXPECT_EQ(CreateControl("NotVyl", &parent, {}), nullptr);
    Window w;
    ASSERT_NE(w.control, nullptr);
    EXPECT_EQ(w.control->parent(), w.parent.get());
    Ex21dEntry();
    // A job loaded by hand notifies its first job with the control itself.
    Job job;
    job.preview = std::make_shared<CTiff>();
    w.C().Layout().AddJob(job);
    ASSERT_EQ(w.notes.size(), 1u);
    EXPECT_EQ(w.notes[0].first, 1046u | 8u << 16);
    EXPECT_EQ(w.notes[0].second, w.control);
    EXPECT_EQ(SendRequest(w.control, kJobCount, 0), 1);
}

TEST(Control, TenRedrawRequestsGiveOneDrawing) {
    Window w;
    for (int i = 0; i < 10; ++i)
        SendRequest(w.control, kBedWidth, 20000 + i);
    EXPECT_EQ(w.C().DrawCount(), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return w.C().DrawCount() > 0; }));
    // Let any second timer run out before counting.
    platetest::WaitFor([] { return false; }, 300);
    EXPECT_EQ(w.C().DrawCount(), 1);
}

TEST(Control, DrawsPlatesBandsAndUnreadablePreviews) {
    Window w;
    w.Plates(2);
    SendRequest(w.control, kJobRotation, 0);
    SendRequest(w.control, kBandType, 2);
    SendRequest(w.control, kBandDistance, 1500);
    SendRequest(w.control, kBandWidth, 1000);
    SendRequest(w.control, kMargin, 2000);
    SendRequest(w.control, kVerticalOffset, 3000);
    Job job; // a picture without an image (a preview of no width) cannot be drawn
    job.preview = std::make_shared<CTiff>();
    fixtures::TiffFields noWidth;
    noWidth.width = 0;
    std::vector<uint8_t> empty = fixtures::MakeTiff(noWidth);
    empty.push_back(0); // the strip's offset lies inside the file
    ASSERT_EQ(job.preview->Load(empty.data(), empty.size()), 1);
    job.preview->SetResolution(2000, 2000, 2540, 2540, 1, 1);
    w.C().Layout().AddJob(job);
    SendRequest(w.control, kDrawNow, 0);
    const QImage& img = w.C().Offscreen();
    ASSERT_FALSE(img.isNull());
    auto at = [&](int ux, int uy) { return QColor(img.pixel(ux / 50, uy / 50)); };
    // The current plate's left edge at x 1000, the other plate's at 11000.
    EXPECT_EQ(at(1000, 4000), QColor(0, 0, 255));
    bool dotted = false;
    for (int y = 2100; y < 7900; y += 50)
        if (at(11000, y) == QColor(192, 192, 192)) dotted = true;
    EXPECT_TRUE(dotted);
    // Band type 2: across the plate, its top edge 1500 units (and a pixel) below the plate's top.
    EXPECT_EQ(QColor(img.pixel(60, (2000 + 1500 + 51) / 50)), QColor(30, 190, 190));
    // The job at x 3000..5000, y 5000..7000: filled light grey inside its outline.
    EXPECT_EQ(at(4000, 6000), QColor(192, 192, 192));
    // The bed is white.
    EXPECT_EQ(at(500, 500), QColor(255, 255, 255));
}

// A job picture is mirrored by the plate's flags in its own axes and then
// turned by the job rotation.
TEST(Control, JobPictureIsMirroredBeforeItIsTurned) {
    struct Case {
        int rotation, mirrorX, mirrorY;
        int lightX, lightY; // quadrant (0 left/top, 1 right/bottom) of the light corner
    } cases[] = {
        {0, 0, 0, 0, 0},  {0, 1, 0, 1, 0},  {90, 0, 0, 1, 0},
        {90, 1, 0, 1, 1}, {90, 0, 1, 0, 0}, {270, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Window w;
        w.Plates(1);
        SendRequest(w.control, kMirrorX, c.mirrorX);
        SendRequest(w.control, kMirrorY, c.mirrorY);
        SendRequest(w.control, kJobRotation, c.rotation);
        // A 2 x 2 picture, dark but for its top-left pixel.
        fixtures::TiffFields two;
        two.width = two.height = 2;
        std::vector<uint8_t> bytes = fixtures::MakeTiff(two);
        bytes[bytes.size() - 4] = 0;
        Job job;
        job.preview = std::make_shared<CTiff>();
        ASSERT_EQ(job.preview->Load(bytes.data(), bytes.size()), 1);
        job.preview->SetResolution(2000, 2000, 2540, 2540, 1, 1);
        job.preview->SetTint(0); // grey: 0 white, 255 black
        w.C().Layout().AddJob(job);
        SendRequest(w.control, kDrawNow, 0);
        const QImage& img = w.C().Offscreen();
        ASSERT_FALSE(img.isNull());
        const Rect r = w.C().Layout().Compute(400, 200).jobs.at(0).rect;
        auto quadrant = [&](int qx, int qy) {
            const int x = r.left + (r.right - r.left) * (1 + 2 * qx) / 4;
            const int y = r.top + (r.bottom - r.top) * (1 + 2 * qy) / 4;
            return QColor(img.pixel(x / 50, y / 50)).lightness(); // 50 units a pixel
        };
        for (int qy = 0; qy < 2; ++qy)
            for (int qx = 0; qx < 2; ++qx) {
                const bool light = qx == c.lightX && qy == c.lightY;
                EXPECT_EQ(quadrant(qx, qy) > 128, light)
                    << "rotation " << c.rotation << " mirror " << c.mirrorX << c.mirrorY
                    << " quadrant " << qx << qy;
            }
    }
}

TEST(Control, MenusHoldTheirItems) {
    EXPECT_EQ(MenuItems(145).size(), 5u);
    EXPECT_EQ(MenuItems(145)[1].command, unsigned(kSelectNextPlate));
    EXPECT_EQ(MenuItems(148)[2].command, unsigned(kPlateBorders));
    EXPECT_EQ(MenuItems(130)[1].command, unsigned(kClearLayout));
    EXPECT_EQ(MenuItems(131).size(), 2u);
    EXPECT_EQ(MenuItems(133).size(), 4u);
    EXPECT_TRUE(MenuItems(99).empty());
}

TEST(SelectAFile, ListsCandidatesNewestFirstWithTicketNames) {
    platetest::TempDir dir("select");
    auto write = [&](const std::string& name, const std::string& text, int age) {
        platetest::WriteFile(dir.file(name), text);
        const QDateTime when = QDateTime::currentDateTime().addSecs(-age);
        QFile file(QString::fromStdString(dir.file(name)));
        file.open(QIODevice::ReadWrite);
        file.setFileTime(when, QFileDevice::FileModificationTime);
    };
    write("old.tif", "x", 300);
    write("new.PPF", "x", 10);
    write("job.tkt", "VERSION 1\r\nDISPLAYNAME Shown name\r\n", 100);
    write("notes.txt", "x", 5);
    const std::vector<FileEntry> list = ListCandidates(dir.path(), "*.cip;*.ppf;*.tif");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].display, "new.PPF");
    EXPECT_EQ(list[1].display, "Shown name");
    EXPECT_EQ(list[2].display, "old.tif");
    EXPECT_EQ(ListCandidates(dir.path(), "*.*").size(), 4u);
}

// Acts on the "Select A File" dialog once it is open; the wait is bounded.
void OnDialog(std::function<void(QDialog*)> act) {
    auto timer = new QTimer;
    auto left = std::make_shared<int>(500);
    QObject::connect(timer, &QTimer::timeout, [timer, act, left] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (d || --*left == 0) {
            timer->stop();
            timer->deleteLater();
            if (d) act(d);
        }
    });
    timer->start(10);
}

TEST(SelectAFile, OpenTakesTheSelectedEntryAndNeedsOne) {
    platetest::TempDir dir("dialog");
    platetest::WriteFile(dir.file("a.tif"), "x");
    std::vector<std::string> boxes;
    plat::set_message_box_handler(
        [&](const std::string& text, const std::string& caption, unsigned) {
            boxes.push_back(caption + ": " + text);
            return plat::kIdOk;
        });
    auto sound = std::make_shared<plat::RecordingSoundBackend>();
    auto previous = plat::set_sound_backend(sound);
    auto open = [](QDialog* d) {
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
    };
    OnDialog([&](QDialog* d) {
        open(d); // nothing selected: the dialog stays
        EXPECT_TRUE(d->isVisible());
        d->findChild<QListWidget*>("files")->setCurrentRow(0);
        open(d);
    });
    // The message carries the control's application name, as its others do.
    EXPECT_EQ(SelectAFile(nullptr, dir.path(), "Vandrel"), dir.file("a.tif"));
    EXPECT_EQ(boxes, std::vector<std::string>{"Vandrel: Nothing selected"});
    OnDialog([](QDialog* d) { d->reject(); });
    EXPECT_EQ(SelectAFile(nullptr, dir.path()), "None");
    plat::set_message_box_handler({});
    plat::set_sound_backend(previous);
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
