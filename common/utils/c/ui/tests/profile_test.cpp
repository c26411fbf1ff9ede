// Application profile folders: identity strings, splash bitmap and icon.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cstring>
#include <string>

#include "KxCustomise.h"
#include "ui_support.h"

using namespace kxsup;

namespace {

// Builds small profile folders on disk, loads them with LoadCustomisation and checks both places
// where the result lands: the caller's record and a shared store read through functions that take
// no record. The store describes the latest load, so a later load in the same test replaces what
// the getters return. Loaded clears the record beforehand and releases both places at the end of
// its scope. The folders range from complete through partly filled to damaged, which separates a
// missing part from one that cannot be used.
HINSTANCE Instance() {
    static int self;
    return &self;
}

QImage Filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The load also reads the bitmap and icon fields as input, where they can hold a not-wanted mark,
// so the record must be zeroed before its first use.
KxCustomisation EmptyRecord() {
    KxCustomisation record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// Each line separates key and value differently: spaces around the sign, a tab before it, no sign
// at all, and a doubled one. None of this may end up in the value, so "==4.2" has to give "4.2".
const char* kIdentity = "SYSTEM_NAME = Plate Spool\n"
                        "PRODUCT_NAME\t= Viewer\n"
                        "ABBREVIATED_SYSTEM_NAME PS\n"
                        "VERSION_NUMBER==4.2\n"
                        "COMPANY_NAME = Corvane Designs\n";

// A record that releases what it holds, and the store with it.
struct Loaded {
    KxCustomisation record = EmptyRecord();
    // Runs also when an ASSERT leaves the test early. Where a test holds several of these, the
    // store is released once for each, so releasing an already empty store must do no harm.
    ~Loaded() {
        FreeCustomisation(&record);
        FreeProfileResources();
    }
};

} // namespace

TEST(Profile, LoadsIdentityStringsSplashAndIcon) {
    const std::string folder = ui_test::Fresh("profile_full");
    ASSERT_TRUE(
        Filled(64, 32, Qt::red).save(QString::fromStdString(folder + "/ViewerSplash.bmp"), "BMP"));
    ASSERT_TRUE(
        Filled(32, 32, Qt::blue).save(QString::fromStdString(folder + "/Viewer.ico"), "ICO"));
    // The load is given only the folder. Files are recognised by the end of their names,
    // Splash.bmp, .ico and Profile.cfg, and the part before it differs between the tests.
    ui_test::WriteFile(folder + "/ViewerProfile.cfg", kIdentity);

    Loaded l;
    ASSERT_EQ(LoadCustomisation(&l.record, Instance(), folder.c_str()), 1) << l.record.errorText;
    EXPECT_STREQ(l.record.errorText, "");
    EXPECT_EQ(l.record.filled, 1);
    ASSERT_EQ(l.record.splashLoaded, 1);
    ASSERT_EQ(l.record.iconLoaded, 1);
    const QImage* splash = KxBitmapImage(l.record.splashBitmap);
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->size(), QSize(64, 32));
    EXPECT_EQ(QColor(splash->pixel(5, 5)), QColor(Qt::red));
    const QImage* icon = KxIconImage(l.record.applicationIcon);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(32, 32));

    EXPECT_STREQ(l.record.systemName, "Plate Spool");
    EXPECT_STREQ(l.record.productName, "Viewer");
    EXPECT_STREQ(l.record.abbreviatedName, "PS");
    EXPECT_STREQ(l.record.versionNumber, "4.2");
    EXPECT_STREQ(l.record.companyName, "Corvane Designs");
    // The flags are 0 or 1, so the sum is 5 only when all five strings were found.
    EXPECT_EQ(l.record.productNamePresent + l.record.systemNamePresent +
                  l.record.abbreviatedNamePresent + l.record.versionNumberPresent +
                  l.record.companyNamePresent,
              5);

    EXPECT_EQ(HaveSplashBitmap(), 1);
    EXPECT_EQ(HaveApplicationIcon(), 1);
    // The store holds the same handle as the record, not a second copy of the bitmap.
    EXPECT_EQ(GetSplashBitmap(), l.record.splashBitmap);
    EXPECT_STREQ(GetProductName(), "Viewer");
    EXPECT_STREQ(GetCompanyName(), "Corvane Designs");
    EXPECT_EQ(GetCustomisationError(), nullptr);

    // The record and the store share the handles: releasing both is safe.
    FreeCustomisation(&l.record);
    // After the release the handle no longer leads to an image, so the lookup gives null.
    EXPECT_EQ(KxBitmapImage(l.record.splashBitmap), nullptr);
    FreeProfileResources();
    // False means there was nothing left to delete. The destructor of Loaded releases both places
    // once more after this.
    EXPECT_FALSE(KxDeleteBitmap(l.record.splashBitmap));
}

TEST(Profile, EveryPartIsOptional) {
    const std::string onlyStrings = ui_test::Fresh("profile_strings");
    // Of two lines whose keys differ only in case, the upper-case one supplies the name.
    ui_test::WriteFile(onlyStrings + "/AppProfile.cfg",
                       "product_name Lower\nPRODUCT_NAME = Demo\n");
    Loaded l;
    ASSERT_EQ(LoadCustomisation(&l.record, Instance(), onlyStrings.c_str()), 1);
    EXPECT_EQ(l.record.splashLoaded, 0);
    EXPECT_EQ(l.record.iconLoaded, 0);
    EXPECT_EQ(l.record.splashBitmap, nullptr);
    EXPECT_STREQ(l.record.productName, "Demo");
    EXPECT_EQ(l.record.systemNamePresent, 0);
    // A string that was not in the profile comes back as null, so callers must check before using
    // it.
    EXPECT_EQ(GetSystemName(), nullptr);

    Loaded empty;
    ASSERT_EQ(LoadCustomisation(&empty.record, Instance(), ui_test::Fresh("profile_empty").c_str()),
              1);
    EXPECT_EQ(empty.record.productNamePresent, 0);
    // The load before this one had put "Demo" in the store. The empty folder clears it, so no
    // value carries over from one load to the next.
    EXPECT_EQ(HaveProductName(), 0);

    // A folder that does not exist: every part is simply missing.
    Loaded missing;
    // A folder that is not there still counts as success, unlike a path that names a file, which
    // fails.
    EXPECT_EQ(LoadCustomisation(&missing.record, Instance(),
                                (ui_test::TempDir() + "/no_such_profile").c_str()),
              1);

    // Backslashes of a path built the old way are folder separators.
    Loaded backslashed;
    std::string path = onlyStrings;
    for (char& c : path)
        if (c == '/') c = '\\';
    ASSERT_EQ(LoadCustomisation(&backslashed.record, Instance(), path.c_str()), 1);
    EXPECT_STREQ(backslashed.record.productName, "Demo");
}

TEST(Profile, UnwantedPartsAreNotLookedFor) {
    const std::string folder = ui_test::Fresh("profile_unwanted");
    // Neither file has usable contents, so looking at either would make the load fail. The result
    // of 1 shows that they were left alone.
    ui_test::WriteFile(folder + "/BadSplash.bmp", "not a bitmap");
    ui_test::WriteFile(folder + "/Bad.ico", "not an icon");
    Loaded l;
    l.record.splashBitmap = kKxBitmapNotWanted;
    l.record.applicationIcon = kKxIconNotWanted;
    ASSERT_EQ(LoadCustomisation(&l.record, Instance(), folder.c_str()), 1) << l.record.errorText;
    // The load replaces the marks with null, so no later code can take one for a real handle.
    EXPECT_EQ(l.record.splashBitmap, nullptr);
    EXPECT_EQ(l.record.applicationIcon, nullptr);
}

TEST(Profile, FilesThatCannotBeUsedFailWithOneComposedMessage) {
    const std::string folder = ui_test::Fresh("profile_bad");
    ui_test::WriteFile(folder + "/Broken.ico", "no icon here");
    Loaded l;
    EXPECT_EQ(LoadCustomisation(&l.record, Instance(), folder.c_str()), 0);
    const std::string expected =
        "The customisation module could not load\r\n\r\nthe application icon:\r\n\r\n\nError: "
        "Could not extract the icon (0) from the file \"" +
        folder + "/Broken.ico\" \r\n\r\nfor this program.\n";
    // The record keeps at most 262 characters of the message. substr leaves a shorter text whole,
    // so the comparison holds for a folder path of any length.
    EXPECT_EQ(l.record.errorText, expected.substr(0, 262));
    // The record counts as filled even after a failed load, so this field does not tell success
    // from failure. The return value does.
    EXPECT_EQ(l.record.filled, 1);
    ASSERT_NE(GetCustomisationError(), nullptr);

    // Both files are now damaged, and the one message must name the splash screen as well.
    ui_test::WriteFile(folder + "/BrokenSplash.bmp", "no bitmap here");
    Loaded both;
    EXPECT_EQ(LoadCustomisation(&both.record, Instance(), folder.c_str()), 0);
    // Taken from the store because the record's text is cut off and might end before the part
    // searched for.
    const std::string message = GetCustomisationError();
    EXPECT_NE(message.find("the splash screen:\r\n\r\n\nError: " + folder +
                           "/BrokenSplash.bmp does not contain a valid DIB"),
              std::string::npos)
        << message;

    // The path exists but names a file, which is refused before any part is looked for.
    const std::string file = folder + "/BrokenSplash.bmp";
    Loaded notFolder;
    EXPECT_EQ(LoadCustomisation(&notFolder.record, Instance(), file.c_str()), 0);
    EXPECT_STREQ(notFolder.record.errorText,
                 "The application home directory path passed to the customisation module is "
                 "invalid.  Cannot retrieve resources without a valid home directory path for "
                 "this application.");
    Loaded none;
    EXPECT_EQ(LoadCustomisation(&none.record, Instance(), ""), 0);
    EXPECT_STREQ(none.record.errorText,
                 "No application root specified for the customisation module.  Cannot retrieve "
                 "resources without the home directory path for this application.");
}

TEST(Profile, DibSectionsComeOnlyFromBitmapFiles) {
    const std::string folder = ui_test::Fresh("profile_dib");
    ui_test::WriteFile(folder + "/text.bmp", "just text");
    // Filled beforehand so that a call which leaves the buffer untouched shows up in the
    // comparison.
    char text[300] = "stale";
    EXPECT_EQ(LoadDibSection((folder + "/text.bmp").c_str(), text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), folder + "/text.bmp does not contain a valid DIB");

    ASSERT_TRUE(Filled(8, 8, Qt::green).save(QString::fromStdString(folder + "/ok.bmp"), "BMP"));
    HBITMAP bitmap = LoadDibSection((folder + "/ok.bmp").c_str(), text, sizeof text);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_STREQ(text, "");
    // The caller owns the bitmap and deletes it. A second delete of the same handle is reported as
    // false instead of failing harder.
    EXPECT_TRUE(KxDeleteBitmap(bitmap));
    EXPECT_FALSE(KxDeleteBitmap(bitmap));
}
