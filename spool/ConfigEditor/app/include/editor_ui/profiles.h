#pragma once
// The editor's three application profiles, from the spool home's folders
// "Profile/Editor", "Profile/Viewer" and "Profile/Spreader": identity
// strings, an icon and (editor only) a splash bitmap (KxCustomise.h).
//
// The editor's profile names the program (PRODUCT_NAME, the caption of
// every box; "Editor" when absent) and the product (SYSTEM_NAME, used in
// the running-console notice and the version message; "Ostrel Output
// Controller" when absent). A profile's icon is its own, else the picture
// of the program file in "<home>/System" when Qt reads one, else the
// default program image.
#include <QIcon>
#include <string>

#include "spoolcfg/dataset.h"
#include "spoolprofile/app_profile.h"

namespace editor_ui {

class EditorProfiles {
public:
    EditorProfiles();
    ~EditorProfiles();
    EditorProfiles(const EditorProfiles&) = delete;
    EditorProfiles& operator=(const EditorProfiles&) = delete;

    // Loads the three folders of `home`. A profile of the editor or the
    // viewer that cannot be loaded is shown in a box (with `caption`, the
    // editor's caption so far) and left at its defaults; the Spreader's is
    // only logged. False when any failed.
    bool Load(const std::string& home);

    // Caption and product name for the data set.
    spoolcfg::DataSetOptions Options() const { return options_; }
    const std::string& SpreaderName() const { return spreaderName_; }
    QIcon EditorIcon() const { return editorIcon_; }
    QIcon ViewerIcon() const { return viewerIcon_; }
    QIcon SpreaderIcon() const { return spreaderIcon_; }
    // Shows the editor's splash bitmap for `ms`; false when it has none.
    bool ShowSplash(uint32_t ms) const;

private:
    spoolprofile::AppProfile editor_{true};
    spoolprofile::AppProfile viewer_;
    spoolprofile::AppProfile spreader_;
    spoolcfg::DataSetOptions options_;
    std::string spreaderName_ = "Spreader";
    QIcon editorIcon_, viewerIcon_, spreaderIcon_;
};

} // namespace editor_ui
