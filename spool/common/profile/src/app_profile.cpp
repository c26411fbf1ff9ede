/*
 * Gives the programs a C++ object around the support library's plain customisation record, which
 * it owns from construction to destruction. Load empties the record and has the library fill it
 * from a profile folder; the getters then only read the record's present flags and text buffers.
 * Icon falls back step by step when the profile brought no picture, and ShowSplash hands the same
 * record back to the library.
 */
#include "spoolprofile/app_profile.h"

#include <QApplication>
#include <QImageReader>
#include <QPixmap>
#include <QStyle>
#include <cstring>

#include "KxUiHandles.h"
#include "KxWindowUtils.h"

namespace spoolprofile {

namespace {

// Any non-null value names the program to the support library.
int g_instanceTag;
kxsup::HINSTANCE Instance() {
    return &g_instanceTag;
}

// The length is bounded by the buffer size, so a text that fills its field without a closing NUL
// is still read within the field.
std::string Text(const char* field, int32_t present) {
    if (!present) return {};
    return std::string(field, strnlen(field, kxsup::kKxProfileText));
}

} // namespace

// Zeroed before Reset because Reset starts by freeing what the record holds, and a fresh record
// holds indeterminate pointers.
AppProfile::AppProfile(bool want_splash) : want_splash_(want_splash) {
    std::memset(&record_, 0, sizeof record_);
    Reset();
}

AppProfile::~AppProfile() {
    kxsup::FreeCustomisation(&record_);
}

void AppProfile::Reset() {
    kxsup::FreeCustomisation(&record_);
    std::memset(&record_, 0, sizeof record_);
    record_.applicationIcon = nullptr;
    // This member is also a request to the loader: null leaves room for a bitmap, the marker value
    // says that none is wanted.
    record_.splashBitmap = want_splash_ ? nullptr : kxsup::kKxBitmapNotWanted;
}

bool AppProfile::Load(const std::string& folder) {
    Reset();
    error_.clear();
    if (kxsup::LoadCustomisation(&record_, Instance(), folder.c_str())) return true;
    error_ = std::string(record_.errorText, strnlen(record_.errorText, kxsup::kKxProfileError));
    return false;
}

std::string AppProfile::SystemName() const {
    return Text(record_.systemName, record_.systemNamePresent);
}
std::string AppProfile::ProductName() const {
    return Text(record_.productName, record_.productNamePresent);
}
std::string AppProfile::AbbreviatedName() const {
    return Text(record_.abbreviatedName, record_.abbreviatedNamePresent);
}
std::string AppProfile::VersionNumber() const {
    return Text(record_.versionNumber, record_.versionNumberPresent);
}
std::string AppProfile::CompanyName() const {
    return Text(record_.companyName, record_.companyNamePresent);
}

QIcon AppProfile::Icon(const std::string& program_file) const {
    if (record_.iconLoaded)
        if (const QImage* image = kxsup::KxIconImage(record_.applicationIcon);
            image && !image->isNull())
            return QIcon(QPixmap::fromImage(*image));
    // The program carries no icon of its own here: the picture of the
    // program file named comes next, and the system's icon is the last
    // resort.
    const QImage picture = QImageReader(QString::fromStdString(program_file)).read();
    if (!picture.isNull()) return QIcon(QPixmap::fromImage(picture));
    // The cast gives null without an application object and for a plain QCoreApplication; widget
    // styles need a QApplication, so such programs get an empty icon.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    return {};
}

bool AppProfile::ShowSplash(uint32_t ms) const {
    if (!record_.splashLoaded) return false;
    return kxsup::ShowSplashScreen(Instance(), &record_, ms, 0) != 0;
}

} // namespace spoolprofile
