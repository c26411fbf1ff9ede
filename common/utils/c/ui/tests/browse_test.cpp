// Browse dialogs (driven while they are open), text fitting in a painter's
// font, and bitmap files with good and bad headers.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "KxBrowse.h"
#include "platform/notify.h"
#include "ui_support.h"

using namespace kxsup;
namespace fs = std::filesystem;

namespace {

// Taken before and after the browse calls to check that they leave the working directory as it
// was. A failing getcwd gives an empty string.
std::string CurrentFolder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

QFileDialog* AsFileDialog(QWidget* w) {
    return qobject_cast<QFileDialog*>(w);
}

// OK, as the user presses it (the dialog's accept step is not public).
void Accept(QWidget* dialog) {
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
}

// The box is found by the object name it has in Qt's own file dialog. A native system dialog would
// have no such child, and the callers use the result without a null check.
QLineEdit* NameBox(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

// Chooses a file as the user types its name and presses OK. (selectFile()
// leaves the name box alone while it has the focus, which an open dialog may
// or may not have given it yet.)
void Choose(QWidget* dialog, const std::string& name) {
    NameBox(dialog)->setText(QString::fromStdString(name));
    Accept(dialog);
}

// A bitmap file: 14-byte file header, 40-byte info header, pixel rows.
std::string BitmapBytes(int32_t width, int32_t height, uint16_t bits, uint32_t offset = 54,
                        uint32_t compression = 0, std::size_t pixelBytes = SIZE_MAX,
                        uint16_t planes = 1) {
    // Header fields are stored low byte first whatever the machine's own order, so 0x0102 is
    // written as 02 01.
    auto u16 = [](std::string& s, uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Rows are padded to whole 32-bit units: 3 pixels of 24 bits are 72 bits, which become 12
    // bytes. The wide type keeps the product from overflowing for the very large widths used
    // below.
    const std::size_t stride =
        (static_cast<std::size_t>(width > 0 ? width : 1) * bits + 31) / 32 * 4;
    // SIZE_MAX stands for as many bytes as the rows need. Another value makes a file that holds
    // more or less than its width and height claim, while the size fields still follow the bytes
    // really written.
    if (pixelBytes == SIZE_MAX)
        pixelBytes = stride * static_cast<std::size_t>(height < 0 ? -height : height);
    std::string s = "BM";
    u32(s, static_cast<uint32_t>(54 + pixelBytes));
    u32(s, 0);
    u32(s, offset);
    u32(s, 40);
    u32(s, static_cast<uint32_t>(width));
    u32(s, static_cast<uint32_t>(height));
    u16(s, planes);
    u16(s, bits);
    u32(s, compression);
    u32(s, static_cast<uint32_t>(pixelBytes));
    u32(s, 2835);
    u32(s, 2835);
    u32(s, 0);
    u32(s, 0);
    s += std::string(pixelBytes, '\x7f');
    return s;
}

} // namespace

TEST(Browse, FileChooserStartsInTheDeepestExistingFolder) {
    const std::string data = ui_test::Fresh("browse_data");
    ui_test::WriteFile(data + "/existing.tif", "x");
    const std::string before = CurrentFolder();

    char path[260];
    // The path is quoted and its "jobs" folder does not exist. The dialog is therefore expected to
    // open in the data folder and to offer the remaining "jobs/plate.tif" as the name.
    std::snprintf(path, sizeof path, "\"%s/jobs/plate.tif\"", data.c_str());
    QString shownFolder, shownName;
    bool caseInsensitive = false;
    // The answer has to be set up before the browse call, which does not return until the dialog
    // is closed. What the dialog showed is copied into locals, because the dialog may be gone once
    // the call is back.
    ui_test::ModalAnswer cancel([&](QWidget* w) {
        QFileDialog* d = AsFileDialog(w);
        // A failing ASSERT leaves only this lambda, not the test, so the outer checks still run.
        ASSERT_NE(d, nullptr);
        shownFolder = d->directory().absolutePath();
        shownName = NameBox(d)->text();
        caseInsensitive = !(d->filter() & QDir::CaseSensitive);
        d->reject();
    });
    EXPECT_EQ(BrowseForFile(nullptr, "Choose", path, 4, 1), 0);
    EXPECT_TRUE(cancel.seen());
    EXPECT_EQ(shownFolder.toStdString(), data);
    EXPECT_EQ(shownName, QStringLiteral("jobs/plate.tif"));
    EXPECT_TRUE(caseInsensitive);
    // Cancelling still rewrites the buffer, but only to take the quotes off.
    EXPECT_EQ(std::string(path), data + "/jobs/plate.tif"); // without its quotes

    // Each call starts from the path the previous one left behind, so the order of these steps
    // matters.
    ui_test::ModalAnswer choose([&](QWidget* w) { Choose(w, data + "/existing.tif"); });
    EXPECT_EQ(BrowseForFile(nullptr, "Choose", path, 4, 1), 1);
    EXPECT_EQ(std::string(path), data + "/existing.tif");

    // Any file type and no need to exist: a new name in the folder shown.
    ui_test::ModalAnswer type([&](QWidget* w) { Choose(w, "new.log"); });
    EXPECT_EQ(BrowseForFile(nullptr, "Choose", path, 7, 0), 1);
    // The path held data/existing.tif before the call, so data was the folder shown and the bare
    // name is joined to it.
    EXPECT_EQ(std::string(path), data + "/new.log");
    EXPECT_EQ(CurrentFolder(), before);
}

TEST(Browse, FolderChooserJoinsTheFolderShownWithTheNameTyped) {
    const std::string base = ui_test::Fresh("browse_folders");
    fs::create_directories(base + "/existing");
    const std::string before = CurrentFolder();
    char path[260];
    std::snprintf(path, sizeof path, "%s/existing", base.c_str());

    // Cancelling must return 0 and leave the working directory alone, even though the folder in
    // the path exists.
    ui_test::ModalAnswer cancel([](QWidget* w) { AsFileDialog(w)->reject(); });
    EXPECT_EQ(BrowseForDirectory(nullptr, "Folder", path), 0);
    EXPECT_EQ(CurrentFolder(), before);

    ui_test::ModalAnswer typed([](QWidget* w) {
        NameBox(w)->setText(QStringLiteral("fresh"));
        Accept(w);
    });
    EXPECT_EQ(BrowseForDirectory(nullptr, "Folder", path), 1);
    // The start folder exists, so it is the folder shown, and the typed "fresh" is added to it.
    EXPECT_EQ(std::string(path), base + "/existing/fresh");
    EXPECT_FALSE(fs::exists(path)); // only chosen, not made

    // The call above replaced the path, so the start folder is written again.
    std::snprintf(path, sizeof path, "%s/existing", base.c_str());
    ui_test::ModalAnswer deeper([](QWidget* w) {
        // Two levels, neither of which exists, show that BrowseForNewDirectory also makes the
        // missing parent, unlike BrowseForDirectory above.
        NameBox(w)->setText(QStringLiteral("one/two"));
        Accept(w);
    });
    EXPECT_EQ(BrowseForNewDirectory(nullptr, "Folder", path), 1);
    EXPECT_TRUE(fs::is_directory(base + "/existing/one/two"));
    EXPECT_EQ(CurrentFolder(), before);
}

TEST(Browse, LocateFileAsksOnlyForMissingFiles) {
    const std::string data = ui_test::Fresh("browse_locate");
    ui_test::WriteFile(data + "/found.cal", "x");
    std::vector<std::string> boxes;
    int answer = plat::kIdCancel; // the box closed some other way
    std::string caption;
    unsigned flags = 0;
    plat::set_message_box_handler(
        [&](const std::string& text, const std::string& title, unsigned f) {
            boxes.push_back(text);
            caption = title;
            flags = f;
            return answer;
        });
    char path[260];
    std::snprintf(path, sizeof path, "%s/found.cal", data.c_str());
    // The file exists, so the path is accepted without a message box.
    EXPECT_EQ(LocateFile("calibration", path, 1), 1);
    EXPECT_TRUE(boxes.empty());

    std::snprintf(path, sizeof path, "%s/lost.cal", data.c_str());
    // The box is answered with cancel, so the search must end there. No dialog answer is in place
    // at this point, as no file dialog is expected.
    EXPECT_EQ(LocateFile("calibration", path, 1), 0);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Could not find calibration file.\nPlease enter correct filename."}));
    // The system's default caption; the OK button alone, the stop icon.
    EXPECT_EQ(caption, "Error");
    EXPECT_EQ(flags, unsigned(plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground));

    // The path still names lost.cal, so the box comes up again. This time OK leads on to the file
    // dialog, and the file chosen there replaces the path.
    answer = plat::kIdOk;
    ui_test::ModalAnswer choose([&](QWidget* w) { Choose(w, data + "/found.cal"); });
    EXPECT_EQ(LocateFile("calibration", path, 1), 1);
    EXPECT_EQ(std::string(path), data + "/found.cal");
    plat::set_message_box_handler({});
}

TEST(Fitting, TextsAndPathsFitThePaintersFont) {
    // The canvas is never looked at; it only gives the painter a device and with it a font to
    // measure.
    QImage canvas(10, 10, QImage::Format_RGB32);
    QPainter painter(&canvas);
    const QFontMetrics metrics(painter.font());
    const std::string longText = "A rather long job name that needs cutting";
    // The 4 extra pixels match the margin the fitting is expected to keep free, which is why the
    // result is checked against width - 4 below.
    const int width = metrics.horizontalAdvance(QStringLiteral("A rather long")) + 4;

    char text[300];
    std::strcpy(text, "short");
    EXPECT_EQ(FitTextToWidth(&painter, text, 100, 1000), 1);
    EXPECT_STREQ(text, "short");
    std::strcpy(text, longText.c_str());
    EXPECT_EQ(FitTextToWidth(&painter, text, 100, width), 1);
    const std::string fitted = text;
    // This must be an ASSERT: with fewer than 3 characters the subtraction in the next line would
    // wrap round and substr would throw.
    ASSERT_GT(fitted.size(), 3u);
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
    EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(fitted)), width - 4);
    // rfind with position 0 can match only at the start, so this checks that the text before the
    // dots is the unchanged beginning of the long text.
    EXPECT_EQ(longText.rfind(fitted.substr(0, fitted.size() - 3), 0), 0u);

    const char* path = "/srv/spool/queues/press one/job 17/plate.tif";
    char out[4096];
    EXPECT_EQ(FitPathToWidth(&painter, path, out, 10000, 3), 1);
    EXPECT_STREQ(out, path);
    // The width is exactly that of the expected result, so the form with one more folder,
    // "/.../press one/job 17/plate.tif", does not fit. Leading folders are given up first and the
    // file name is kept.
    const int narrow = metrics.horizontalAdvance(QStringLiteral("/.../job 17/plate.tif"));
    EXPECT_EQ(FitPathToWidth(&painter, path, out, narrow, 3), 1);
    EXPECT_STREQ(out, "/.../job 17/plate.tif");
    painter.end();

    QWidget parent;
    auto* label = new QLabel(&parent);
    label->resize(narrow, 20);
    EXPECT_EQ(SetWindowTextToFit(label, path, 3), 1);
    // The label has no font of its own and takes over that of its parent, so the parent's metrics
    // apply to its text.
    EXPECT_LE(QFontMetrics(parent.font()).horizontalAdvance(label->text()), narrow);
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("/...")));
    QWidget plain;
    // A plain widget is no label, and the expected result is 0.
    EXPECT_EQ(SetWindowTextToFit(&plain, path, 3), 0);
}

TEST(BitmapFiles, LoadsCleanFilesAndRefusesBadHeaders) {
    const std::string dir = ui_test::Fresh("bitmaps");
    char text[400];

    // An empty path and a missing file are told apart by their messages. The comparisons look only
    // at the start of the text, so what follows it is left open.
    EXPECT_EQ(LoadBitmapFile("", text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text).rfind("No bitmap file path specified", 0), 0u);
    EXPECT_EQ(LoadBitmapFile((dir + "/missing.bmp").c_str(), text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text).rfind("The bitmap file path passed to the bitmap loading function "
                                      "is invalid.",
                                      0),
              0u);

    const std::string good = dir + "/good.bmp";
    // This file is written by Qt and not by BitmapBytes, so loading is tested against an
    // independent writer. One pixel is compared as well as the size, to show that the contents
    // arrive too.
    QImage image(12, 5, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    ASSERT_TRUE(image.save(QString::fromStdString(good), "BMP"));
    HBITMAP bitmap = LoadBitmapFile(good.c_str(), text, sizeof text);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(KxBitmapImage(bitmap)->size(), QSize(12, 5));
    EXPECT_EQ(QColor(KxBitmapImage(bitmap)->pixel(3, 3)), QColor(Qt::magenta));
    KxDeleteBitmap(bitmap);
    // Shows that a file built with the default arguments loads, so the refusals below can be put
    // down to the one value each case changes.
    ui_test::WriteFile(dir + "/built.bmp", BitmapBytes(3, 2, 24));
    bitmap = LoadBitmapFile((dir + "/built.bmp").c_str(), text, sizeof text);
    EXPECT_NE(bitmap, nullptr) << text;
    KxDeleteBitmap(bitmap);
    // A side past 32768 pixels whose rows the file holds is loaded.
    ui_test::WriteFile(dir + "/wide.bmp", BitmapBytes(40000, 1, 1, 54, 0, 5000));
    // 40000 pixels of 1 bit are 5000 bytes, already a multiple of 4, so the file holds its single
    // row completely.
    bitmap = LoadBitmapFile((dir + "/wide.bmp").c_str(), text, sizeof text);
    ASSERT_NE(bitmap, nullptr) << text;
    EXPECT_EQ(KxBitmapImage(bitmap)->size(), QSize(40000, 1));
    KxDeleteBitmap(bitmap);

    // Each case spoils one thing. "no_info" ends after 30 bytes, 16 bytes into the info header;
    // "offset_past_end" points to byte 100000 of a 78-byte file; "truncated_pixels" holds 300
    // bytes, one row of its 100; "rle_bits" claims run-length compression with 24-bit pixels. The
    // third member is the expected start of the message, which tells a failure in the file header
    // from one in the info header.
    struct Case {
        const char* name;
        std::string bytes;
        const char* begins;
    } cases[] = {
        {"text", "just some text, not a bitmap at all, long enough for both headers......",
         "Could not retrieve the bitmap file header"},
        {"short", "BM\x10", "Could not retrieve the bitmap file header"},
        {"no_info", BitmapBytes(3, 2, 24).substr(0, 30),
         "Could not retrieve the bitmap info header"},
        {"huge", BitmapBytes(2000000000, 2000000000, 24, 54, 0, 64),
         "Could not retrieve the bitmap info header"},
        {"offset_past_end", BitmapBytes(3, 2, 24, 100000),
         "Could not retrieve the bitmap info header"},
        {"truncated_pixels", BitmapBytes(100, 100, 24, 54, 0, 300),
         "Could not retrieve the bitmap info header"},
        {"bits7", BitmapBytes(3, 2, 7), "Could not retrieve the bitmap info header"},
        {"planes", BitmapBytes(3, 2, 24, 54, 0, SIZE_MAX, 2),
         "Could not retrieve the bitmap info header"},
        {"rle_bits", BitmapBytes(3, 2, 24, 54, 1), "Could not retrieve the bitmap info header"},
        {"zero_height", BitmapBytes(3, 0, 24, 54, 0, 16),
         "Could not retrieve the bitmap info header"},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name + ".bmp";
        ui_test::WriteFile(path, c.bytes);
        // EXPECT lets the loop go on after a failure, so one run reports all bad cases; the case
        // name is added because the line number is the same for each.
        EXPECT_EQ(LoadBitmapFile(path.c_str(), text, sizeof text), nullptr) << c.name;
        EXPECT_EQ(std::string(text).rfind(c.begins, 0), 0u) << c.name << ": " << text;
        // Whatever the reason for the refusal, the message must name the file.
        EXPECT_NE(std::string(text).find(path), std::string::npos) << c.name;
    }
}
