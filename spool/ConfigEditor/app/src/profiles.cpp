#include "editor_ui/profiles.h"

#include <QApplication>
#include <QImageReader>
#include <QPixmap>
#include <QStyle>
#include <cstring>

#include "KxMonitor.h"
#include "KxWindowUtils.h"
#include "platform/notify.h"

namespace editor_ui {

namespace {

// Any non-null value names the program to the support library.
int g_instanceTag;
kxsup::HINSTANCE Instance() {
    return &g_instanceTag;
}

kxsup::KxCustomisation Empty(bool splash) {
    kxsup::KxCustomisation record;
    std::memset(&record, 0, sizeof record);
    record.applicationIcon = nullptr;
    record.splashBitmap = splash ? nullptr : kxsup::kKxBitmapNotWanted;
    return record;
}

std::string Text(const char* field) {
    return std::string(field, strnlen(field, kxsup::kKxProfileText));
}

// The profile's icon, else the picture of the program file, else the
// default program image.
QIcon IconOf(const kxsup::KxCustomisation& record, const std::string& programFile) {
    if (record.iconLoaded)
        if (const QImage* image = kxsup::KxIconImage(record.applicationIcon);
            image && !image->isNull())
            return QIcon(QPixmap::fromImage(*image));
    const QImage picture = QImageReader(QString::fromStdString(programFile)).read();
    if (!picture.isNull()) return QIcon(QPixmap::fromImage(picture));
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    return {};
}

} // namespace

EditorProfiles::EditorProfiles()
    : editor_(Empty(true)), viewer_(Empty(false)), spreader_(Empty(false)) {}

EditorProfiles::~EditorProfiles() {
    for (kxsup::KxCustomisation* r : {&editor_, &viewer_, &spreader_})
        kxsup::FreeCustomisation(r);
    kxsup::FreeProfileResources();
}

bool EditorProfiles::Load(const std::string& home) {
    struct One {
        kxsup::KxCustomisation& record;
        const char* folder;
        const char* failure; // null: logged only
    } all[] = {
        {editor_, "Editor", "Could not get the application profile resources.\r\n\r\n"},
        {viewer_, "Viewer", "Could not get the viewer profile resources.\r\n\r\n"},
        {spreader_, "Spreader", nullptr},
    };
    bool ok = true;
    for (One& one : all) {
        kxsup::FreeCustomisation(&one.record);
        one.record = Empty(&one.record == &editor_);
        const std::string folder = home + "/Profile/" + one.folder;
        const bool loaded = kxsup::LoadCustomisation(&one.record, Instance(), folder.c_str());
        if (&one.record == &editor_) {
            // The editor's names caption every box from here on.
            if (editor_.productNamePresent) options_.caption = Text(editor_.productName);
            if (editor_.systemNamePresent) options_.productName = Text(editor_.systemName);
        }
        if (loaded) continue;
        ok = false;
        const std::string reason = Text(one.record.errorText);
        kxsup::p("LoadProfiles(): %s: %s\n", folder.c_str(), reason.c_str());
        if (one.failure)
            plat::message_box(one.failure + reason, options_.caption,
                              plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
    }
    if (spreader_.productNamePresent) spreaderName_ = Text(spreader_.productName);
    editorIcon_ = IconOf(editor_, home + "/System/Editor.exe");
    viewerIcon_ = IconOf(viewer_, home + "/System/Controller.exe");
    spreaderIcon_ = IconOf(spreader_, home + "/System/Spreader.exe");
    return ok;
}

bool EditorProfiles::ShowSplash(uint32_t ms) const {
    if (!editor_.splashLoaded) return false;
    return kxsup::ShowSplashScreen(Instance(), &editor_, ms, 0) != 0;
}

} // namespace editor_ui
