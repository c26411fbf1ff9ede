/*
 * Loads the three application profiles of a spool home and keeps what the editor takes from them:
 * the caption and product name of its boxes, the spreader's name, and one icon for each program.
 * Load fills these fields in one pass, and ShowSplash then works from the editor's profile alone,
 * so Load has to come first.
 */
#include "editor_ui/profiles.h"

#include "KxMonitor.h"
#include "platform/notify.h"

namespace editor_ui {

EditorProfiles::EditorProfiles() = default;

EditorProfiles::~EditorProfiles() {
    kxsup::FreeProfileResources();
}

// A profile that fails makes the result false but does not stop the loop, so the others still
// load.
bool EditorProfiles::Load(const std::string& home) {
    struct One {
        spoolprofile::AppProfile& profile;
        const char* folder;
        const char* failure; // null: logged only
    } all[] = {
        {editor_, "Editor", "Could not get the application profile resources.\r\n\r\n"},
        {viewer_, "Viewer", "Could not get the viewer profile resources.\r\n\r\n"},
        {spreader_, "Spreader", nullptr},
    };
    bool ok = true;
    for (One& one : all) {
        const std::string folder = home + "/Profile/" + one.folder;
        const bool loaded = one.profile.Load(folder);
        if (&one.profile == &editor_) {
            // The editor's names caption every box from here on.
            if (editor_.HasProductName()) options_.caption = editor_.ProductName();
            if (editor_.HasSystemName()) options_.productName = editor_.SystemName();
        }
        // The names above are taken first, so a failure box already carries the editor's own
        // caption.
        if (loaded) continue;
        ok = false;
        kxsup::p("LoadProfiles(): %s: %s\n", folder.c_str(), one.profile.Error().c_str());
        if (one.failure)
            plat::message_box(one.failure + one.profile.Error(), options_.caption,
                              plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
    }
    if (spreader_.HasProductName()) spreaderName_ = spreader_.ProductName();
    editorIcon_ = editor_.Icon(home + "/System/Editor.exe");
    viewerIcon_ = viewer_.Icon(home + "/System/Controller.exe");
    spreaderIcon_ = spreader_.Icon(home + "/System/Spreader.exe");
    return ok;
}

bool EditorProfiles::ShowSplash(uint32_t ms) const {
    return editor_.ShowSplash(ms);
}

} // namespace editor_ui
