/*
 * Builds two linked Qt pages and runs archive, restore and delete jobs from them. A button stores
 * the operation and starts the test. On the test thread the run copies the ticked items, the
 * folders and the selected archive out of the widgets into an ArchiveJob, then hands it to
 * CArchiver, which gets back to the page for text lines and yes/no questions. Folders live in the
 * read-only edits themselves, where a text starting with '<' stands for "no folder". Preferences
 * are read when a page is initialised and written when it is applied.
 */
#include "ArchivePage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "EngineStatsFolder.h"
#include "KxAppUtils.h"
#include "KxBrowse.h"
#include "KxErrorC.h"
#include "KxPrefs.h"
#include "LogMod.h"
#include "StartupShortcuts.h"
#include "platform/notify.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/WindowCall.h"

namespace archivepage {

using KxErrors::KxErrorT;

namespace {

// Text for a folder edit that has no folder; an id other than the spooler's or the engine's gets
// the rip text. Folder and OnApply tell a placeholder from a path by a leading '<', so each of
// these strings has to begin with it.
std::string Placeholder(UINT editId) {
    switch (editId) {
    case kIdSpoolerFolder:
        return ArchiveString(kStrSpoolerPlaceholder);
    case kIdEngineFolder:
        return ArchiveString(kStrEnginePlaceholder);
    default:
        return ArchiveString(kStrRipPlaceholder);
    }
}

void RegisterStrings(CComponentTest& page) {
    // Walks the whole id range with both ends included, so a string with an id outside
    // kStrNoFolder to kStrClearStatus is not registered. An id whose text is empty is skipped.
    // ArchiveString must return a valid pointer for every id in between, as it is dereferenced
    // here.
    for (unsigned id = kStrNoFolder; id <= kStrClearStatus; ++id)
        if (*ArchiveString(id)) page.SetString(id, ArchiveString(id));
}

} // namespace

// ===========================================================================
// CarchivepageAdvanced

CarchivepageAdvanced::CarchivepageAdvanced(QWidget* parent)
    : CComponentTest(kDlgAdvanced, "System Archive/Restore Advanced", parent, true, 4000) {
    SetCaption("Advanced Settings");
    RegisterStrings(*this);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Items to Archive/Restore", this);
    auto* grid = new QGridLayout(group);
    // One entry per grid row. The plate layouts have no folder of their own, so their edit and
    // browse ids are 0 and the row gets just a check box; Items uses the engine folder for them.
    const struct {
        UINT check, edit, browse;
        const char* text;
    } rows[] = {{kIdSpoolerItem, kIdSpoolerFolder, kIdSpoolerBrowse, "Spooler Configuration Files"},
                {kIdEngineItem, kIdEngineFolder, kIdEngineBrowse, "ZAD Engine Configuration Files"},
                {kIdLayoutsItem, 0, 0, "ZAD Engine Plate Layouts"},
                {kIdRipItem, kIdRipFolder, kIdRipBrowse, "Rip Configuration"}};
    int row = 0;
    for (const auto& r : rows) {
        auto* check = new QCheckBox(r.text, group);
        SetDlgItem(check, r.check);
        grid->addWidget(check, row, 0);
        if (r.edit) {
            auto* edit = new QLineEdit(group);
            edit->setReadOnly(true);
            edit->setMinimumWidth(260);
            SetDlgItem(edit, r.edit);
            grid->addWidget(edit, row, 1);
            auto* browse = new QPushButton("Browse...", group);
            SetDlgItem(browse, r.browse);
            grid->addWidget(browse, row, 2);
            // Copied out of the row because the click comes long after this constructor has
            // returned, when the local table and the reference into it are gone.
            const UINT editId = r.edit;
            connect(browse, &QPushButton::clicked, this, [this, editId] { Browse(editId); });
        }
        ++row;
    }
    layout->addWidget(group);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* finished = new QPushButton("Finished", this);
    auto* cancel = new QPushButton("Cancel", this);
    SetDlgItem(finished, kIdFinished);
    SetDlgItem(cancel, kIdCancel);
    buttons->addWidget(finished);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(finished, &QPushButton::clicked, this, [this] { OnFinished(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    // The cast is unchecked: the id must have been given to a QCheckBox by SetDlgItem above, which
    // is why these connections come after the loop.
    auto box = [this](UINT id) { return static_cast<QCheckBox*>(GetDlgItem(id)); };
    connect(box(kIdSpoolerItem), &QCheckBox::toggled, this,
            [this](bool on) { GetDlgItem(kIdSpoolerBrowse)->setEnabled(on); });
    // Plate layouts depend on the engine item. Unticking the engine disables the layouts box but
    // leaves its tick in place: Items then ignores it, and ticking the engine again brings the
    // earlier choice back.
    connect(box(kIdEngineItem), &QCheckBox::toggled, this, [this](bool on) {
        GetDlgItem(kIdLayoutsItem)->setEnabled(on);
        GetDlgItem(kIdEngineBrowse)->setEnabled(on);
    });
    connect(box(kIdRipItem), &QCheckBox::toggled, this,
            [this](bool on) { GetDlgItem(kIdRipBrowse)->setEnabled(on); });
}

CarchivepageAdvanced::~CarchivepageAdvanced() {
    (void)StopTest();
}

// Loads the settings into the flags and the folder edits. The check boxes are not touched here;
// they follow from the flags in Refresh.
BOOL CarchivepageAdvanced::OnInitDialog() {
    CComponentTest::OnInitDialog();
    for (UINT id : {kIdEngineFolder, kIdSpoolerFolder, kIdRipFolder})
        GetDlgItem(id)->setToolTip(QString::fromStdString(Placeholder(id)));
    CKxPrefs* prefs = GetPrefs();
    // Without a preferences object, or with nothing stored under the key, the flag is false and
    // the item is left out.
    auto flag = [prefs](const char* key) { return prefs && prefs->LoadUsrParam(key, 0, 0) != 0; };
    m_DoSerrat = flag("DoSerrat");
    m_DoLayouts = flag("DoLayouts");
    m_DoOstrel = flag("DoOstrel");
    m_DoRip = flag("DoRip");
    const struct {
        const char* key;
        UINT edit;
        unsigned bit;
    } folders[] = {{"SerratPath", kIdEngineFolder, kFoundEngine},
                   {"OstrelPath", kIdSpoolerFolder, kFoundSpooler},
                   {"RipPath", kIdRipFolder, kFoundRip}};
    for (const auto& f : folders) {
        // The returned buffer belongs to the caller, so it is copied into a string and released
        // with delete[]; deleting a null pointer is harmless.
        char* text = prefs ? prefs->LoadUsrParam(f.key, "", 0) : nullptr;
        const std::string folder = text ? text : "";
        delete[] text;
        ShowFolder(f.edit, folder);
        // A remembered folder counts as found, so an unforced DetectFolders keeps it and does not
        // search for it again.
        if (!folder.empty()) m_Found |= f.bit;
    }
    return TRUE;
}

// The edit is the one place where the folder is kept, so this reads a widget and belongs on the
// window thread. '<' cannot occur in a Windows path, which makes it usable as the mark: "<x>"
// gives "", while "C:\Rip" comes back unchanged.
std::string CarchivepageAdvanced::Folder(UINT editId) const {
    const std::string text = static_cast<QLineEdit*>(GetDlgItem(editId))->text().toStdString();
    return !text.empty() && text[0] == '<' ? std::string() : text;
}

// An empty folder puts the placeholder into the edit. The tooltip repeats the text so that a path
// longer than the edit can still be read in full.
void CarchivepageAdvanced::ShowFolder(UINT editId, const std::string& folder) {
    auto* edit = static_cast<QLineEdit*>(GetDlgItem(editId));
    const QString text = QString::fromStdString(folder.empty() ? Placeholder(editId) : folder);
    edit->setText(text);
    edit->setToolTip(text);
}

// Takes the ticks over into the flags and stores them. Until this has run a changed tick exists in
// its box alone, and the next Refresh sets it back from the flag. Without preferences the flags
// still change, but last no longer than the page.
BOOL CarchivepageAdvanced::OnApply() {
    auto checked = [this](UINT id) { return static_cast<QCheckBox*>(GetDlgItem(id))->isChecked(); };
    m_DoSerrat = checked(kIdEngineItem);
    m_DoLayouts = checked(kIdLayoutsItem);
    m_DoOstrel = checked(kIdSpoolerItem);
    m_DoRip = checked(kIdRipItem);
    if (CKxPrefs* prefs = GetPrefs()) {
        (void)prefs->SaveUsrParam("DoSerrat", int(m_DoSerrat), 0);
        (void)prefs->SaveUsrParam("DoLayouts", int(m_DoLayouts), 0);
        (void)prefs->SaveUsrParam("DoOstrel", int(m_DoOstrel), 0);
        (void)prefs->SaveUsrParam("DoRip", int(m_DoRip), 0);
        const struct {
            const char* key;
            UINT edit;
        } folders[] = {{"SerratPath", kIdEngineFolder},
                       {"OstrelPath", kIdSpoolerFolder},
                       {"RipPath", kIdRipFolder}};
        for (const auto& f : folders) {
            const std::string text =
                static_cast<QLineEdit*>(GetDlgItem(f.edit))->text().toStdString();
            // A placeholder is not written, so the path stored earlier stays as it was. An empty
            // text is written.
            if (text.empty() || text[0] != '<') (void)prefs->SaveUsrParam(f.key, text.c_str(), 0);
        }
    }
    m_bParamsChanged = 0;
    return TRUE;
}

void CarchivepageAdvanced::OnFinished() {
    (void)OnApply();
    OnCancel();
}

// Just changes the page shown; ticks that were not applied are dropped by the Refresh in
// OnAdvanced or at the start of a run. The main page clears m_pMainPage when it is destroyed,
// hence the test.
void CarchivepageAdvanced::OnCancel() {
    if (m_pMainPage && GetSheet()) GetSheet()->SetSelection(m_pMainPage->GetTitle());
}

void CarchivepageAdvanced::EnableButtons(int enable) {
    const bool on = enable != 0;
    for (UINT id : {kIdSpoolerItem, kIdEngineItem, kIdRipItem, kIdSpoolerBrowse, kIdEngineBrowse,
                    kIdRipBrowse})
        GetDlgItem(id)->setEnabled(on);
    // Enabling the page must not free the layouts box while the engine item is unticked: enable 1
    // with the engine box off leaves it disabled.
    GetDlgItem(kIdLayoutsItem)
        ->setEnabled(on && static_cast<QCheckBox*>(GetDlgItem(kIdEngineItem))->isChecked());
}

void CarchivepageAdvanced::OnUpdateContent(int reset, CComponentStart*) {
    (void)Refresh(reset);
}

// Writes the flags over the boxes, so ticks not yet taken over by OnApply are lost.
int CarchivepageAdvanced::Refresh(int force) {
    auto box = [this](UINT id) { return static_cast<QCheckBox*>(GetDlgItem(id)); };
    box(kIdEngineItem)->setChecked(m_DoSerrat);
    box(kIdLayoutsItem)->setChecked(m_DoLayouts);
    box(kIdSpoolerItem)->setChecked(m_DoOstrel);
    box(kIdRipItem)->setChecked(m_DoRip);
    // Set explicitly because toggled is emitted only when a tick really changes: a box that was
    // off and stays off would leave its Browse button in whatever state it had.
    GetDlgItem(kIdEngineBrowse)->setEnabled(m_DoSerrat);
    GetDlgItem(kIdLayoutsItem)->setEnabled(m_DoSerrat);
    GetDlgItem(kIdSpoolerBrowse)->setEnabled(m_DoOstrel);
    GetDlgItem(kIdRipBrowse)->setEnabled(m_DoRip);
    // Folders are searched for just while the page can be seen. Unforced, the search is skipped
    // once the found bits equal the expected ones: with m_Expected 3 and only the spooler found, 1
    // differs from 3 and the search runs.
    if (isVisible() && (force || m_Found != m_Expected)) DetectFolders(force);
    return 1;
}

// Handles each folder separately: a startup shortcut found gives the folder and sets its bit,
// while the three cases without a shortcut differ. Unforced, a folder whose bit is set is left
// alone.
void CarchivepageAdvanced::DetectFolders(int force) {
    if (force || !(m_Found & kFoundEngine)) {
        const std::string folder = FindStartupShortcut("Status Monitor", 1);
        if (!folder.empty()) {
            ShowFolder(kIdEngineFolder, folder);
            m_Found |= kFoundEngine;
        } else {
            // Without a shortcut the module path is shown instead, or the placeholder if that
            // fails too. The engine bit is not set here, so a guess of this kind does not count as
            // a found folder.
            KxCString program;
            if (CKxAppUtils::GetModulePath(program, true) != KxErrors::e_NoError) program = "";
            ShowFolder(kIdEngineFolder, static_cast<const char*>(program));
        }
    }
    if (force || !(m_Found & kFoundSpooler)) {
        const std::string folder = FindStartupShortcut("Corvane Ostrel", 2);
        if (!folder.empty()) {
            ShowFolder(kIdSpoolerFolder, folder);
            m_Found |= kFoundSpooler;
        } else {
            ShowFolder(kIdSpoolerFolder, std::string());
            auto* box = static_cast<QCheckBox*>(GetDlgItem(kIdSpoolerItem));
            // An item without a folder is unticked. m_DoOstrel keeps its value until OnApply takes
            // the box over.
            if (box->isChecked()) {
                box->setChecked(false);
                GetDlgItem(kIdSpoolerBrowse)->setEnabled(false);
            }
        }
    }
    if (force || !(m_Found & kFoundRip)) {
        const std::string folder = FindStartupShortcut("Sillorn", 1);
        if (!folder.empty()) {
            ShowFolder(kIdRipFolder, folder);
            m_Found |= kFoundRip;
        } else {
            // The whole rip row is taken off the page. Items leaves out a disabled box, so a tick
            // left in it does not bring the rip files into a run while it is disabled.
            for (UINT id : {kIdRipItem, kIdRipFolder, kIdRipBrowse}) {
                GetDlgItem(id)->setEnabled(false);
                GetDlgItem(id)->setVisible(false);
            }
            m_Expected &= ~kFoundRip;
        }
    }
}

ArchiveItems CarchivepageAdvanced::Items() const {
    // A box counts while it is enabled on this page (whatever the page's
    // own state) and checked.
    auto taken = [this](UINT id) {
        const auto* box = static_cast<QCheckBox*>(GetDlgItem(id));
        return box->isEnabledTo(this) && box->isChecked();
    };
    ArchiveItems items;
    items.DoSerrat = taken(kIdEngineItem);
    items.DoLayouts = taken(kIdLayoutsItem);
    items.DoOstrel = taken(kIdSpoolerItem);
    items.DoRip = taken(kIdRipItem);
    // The layouts are taken from the engine folder, so either choice fills it. Folders of items
    // that are not taken stay empty, and a taken item can have an empty folder too, when its edit
    // shows the placeholder.
    if (items.DoSerrat || items.DoLayouts) items.engineFolder = Folder(kIdEngineFolder);
    if (items.DoOstrel) items.spoolerFolder = Folder(kIdSpoolerFolder);
    if (items.DoRip) items.ripFolder = Folder(kIdRipFolder);
    return items;
}

// Starts at the folder now shown, or at "" for a placeholder. A cancelled or failed dialog leaves
// the edit as it is; a chosen folder goes into the edit and is stored by the next OnApply.
void CarchivepageAdvanced::Browse(UINT editId) {
    const unsigned title = editId == kIdSpoolerFolder  ? kStrBrowseSpooler
                           : editId == kIdEngineFolder ? kStrBrowseEngine
                                                       : kStrBrowseRip;
    KxCString result;
    KxBrowseC browser;
    if (browser.BrowseForDirectory(this, result, KxCString(ArchiveString(title)), 0,
                                   KxCString(Folder(editId).c_str())) == KxErrors::e_NoError) {
        ShowFolder(editId, static_cast<const char*>(result));
    }
}

// ===========================================================================
// CarchivepagePage

CarchivepagePage::CarchivepagePage(QWidget* parent)
    : CCardPairPage(kDlgMain, "System Archive/Restore", parent, true, 4000) {
    RegisterStrings(*this);
    // The second page is a sibling with the same Qt parent, not a child, so either page may be
    // destroyed first. If the advanced page goes first, the QPointer m_pAdvanced turns null, which
    // is why its uses are tested.
    m_pAdvanced = new CarchivepageAdvanced(parent);
    m_pAdvanced->SetMainPage(this);
    SetSecondPage(m_pAdvanced);

    auto* layout = new QVBoxLayout(this);
    auto* folderRow = new QHBoxLayout();
    folderRow->addWidget(new QLabel("Archive Folder:", this));
    m_pFolder = new QLineEdit(this);
    m_pFolder->setReadOnly(true);
    folderRow->addWidget(m_pFolder, 1);
    auto* browse = new QPushButton("Browse...", this);
    folderRow->addWidget(browse);
    layout->addLayout(folderRow);
    layout->addWidget(new QLabel("Archive:", this));
    auto* middle = new QHBoxLayout();
    m_pList = new QListWidget(this);
    middle->addWidget(m_pList, 1);
    auto* buttons = new QVBoxLayout();
    m_pArchive = new QPushButton("Archive", this);
    m_pRestore = new QPushButton("Restore", this);
    m_pDelete = new QPushButton("Delete ...", this);
    m_pAdvancedButton = new QPushButton("Advanced ...", this);
    for (QPushButton* b : {m_pArchive, m_pRestore, m_pDelete, m_pAdvancedButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    middle->addLayout(buttons);
    layout->addLayout(middle, 1);
    auto* infoRow = new QHBoxLayout();
    infoRow->addWidget(new QLabel("Info:", this));
    infoRow->addStretch(1);
    auto* show = new QPushButton("Show Information", this);
    infoRow->addWidget(show);
    layout->addLayout(infoRow);
    m_pInfo = new QPlainTextEdit(this);
    m_pInfo->setReadOnly(true);
    m_pInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(m_pInfo, 1);

    SetDlgItem(m_pFolder, kIdFolder);
    SetDlgItem(browse, kIdBrowse);
    SetDlgItem(m_pList, kIdList);
    SetDlgItem(m_pArchive, kIdArchive);
    SetDlgItem(m_pRestore, kIdRestore);
    SetDlgItem(m_pDelete, kIdDelete);
    SetDlgItem(m_pAdvancedButton, kIdAdvanced);
    SetDlgItem(m_pInfo, kIdInfo);
    SetDlgItem(show, kIdShowInfo);

    connect(m_pArchive, &QPushButton::clicked, this, [this] { OnOperation(kOpArchive); });
    connect(m_pRestore, &QPushButton::clicked, this, [this] { OnOperation(kOpRestore); });
    connect(m_pDelete, &QPushButton::clicked, this, [this] { OnOperation(kOpDelete); });
    connect(m_pAdvancedButton, &QPushButton::clicked, this, [this] { OnAdvanced(); });
    // The chosen folder is shown and its archives listed at once; it is stored when the page is
    // applied.
    connect(browse, &QPushButton::clicked, this, [this] {
        KxCString result;
        KxBrowseC browser;
        if (browser.BrowseForDirectory(this, result, KxCString(ArchiveString(kStrBrowseTitle)), 0,
                                       KxCString(GetArchiveFolder().c_str())) ==
            KxErrors::e_NoError)
            SetArchiveFolder(static_cast<const char*>(result));
    });
}

// The test is stopped first, while the widgets, the lock and the text that a run uses still exist.
// Then the advanced page forgets this one, so that its Cancel does not reach a deleted page.
CarchivepagePage::~CarchivepagePage() {
    (void)StopTest();
    if (m_pAdvanced) m_pAdvanced->SetMainPage(nullptr);
}

BOOL CarchivepagePage::OnInitDialog() {
    CComponentTest::OnInitDialog();
    m_pFolder->setToolTip(ArchiveString(kStrFolderTip));
    // ListArchives returns early when there is no folder and leaves the buttons alone, so Delete
    // is switched off beforehand.
    m_pDelete->setEnabled(false);
    std::string folder;
    if (CKxPrefs* prefs = GetPrefs()) {
        char* text = prefs->LoadUsrParam("ArchiveDirectory", "", 0);
        folder = text ? text : "";
        delete[] text;
    }
    // A stored folder wins; the registry's default is looked up only when none is stored. If that
    // fails too, the empty string makes SetArchiveFolder show its "no folder" text.
    if (folder.empty() && GetArchivePath(folder) != KxErrors::e_NoError) folder.clear();
    SetArchiveFolder(folder);
    ClearInfo();
    return TRUE;
}

// The folder is empty on each error return. An error from reading the registry is passed on as it
// is, while a value that is merely absent is logged as a warning and becomes 9205.
KxErrorT CarchivepagePage::GetArchivePath(std::string& folder) {
    folder.clear();
    std::string base;
    bool present = false;
    const KxErrorT err = EngineStatsFolder::Read(base, present);
    if (err != KxErrors::e_NoError) return err;
    if (!present) {
        LogLine(1, " WARNING: ", "CarchivepagePage::GetArchivePath(): ",
                (std::string("The registry key: ") + EngineStatsFolder::kCalibrationsKey + "\\" +
                 EngineStatsFolder::kValueName + " does not contain valid data.")
                    .c_str());
        return KxErrorT(9205);
    }
    folder = EngineStatsFolder::Join(base, "Engine Archive");
    return KxErrors::e_NoError;
}

// The edit is also the storage: GetArchiveFolder reads the folder back from it, so the text for
// "no folder" must begin with '<' to be recognised.
void CarchivepagePage::SetArchiveFolder(const std::string& folder) {
    m_pFolder->setText(
        QString::fromStdString(folder.empty() ? ArchiveString(kStrNoFolder) : folder));
    ListArchives();
}

std::string CarchivepagePage::GetArchiveFolder() const {
    const std::string text = m_pFolder->text().toStdString();
    return !text.empty() && text[0] == '<' ? std::string() : text;
}

void CarchivepagePage::ListArchives() {
    const std::string folder = GetArchiveFolder();
    if (folder.empty()) return;
    std::vector<std::string> names;
    (void)CArchiver::ListArchives(folder, names);
    // Emptied even when the folder holds no archive or cannot be read: the
    // names of the folder shown before would otherwise stand under this one.
    m_pList->clear();
    for (const std::string& name : names)
        m_pList->addItem(QString::fromStdString(name));
    // The "no archives" line is an ordinary list item, so the count of items cannot tell whether
    // there are archives. With no names the list holds one item and this flag is false; DoRunTest
    // checks the flag before it takes an item's text as an archive name.
    m_bArchivesPresent = !names.empty();
    if (names.empty()) m_pList->addItem(ArchiveString(kStrNoArchives));
    m_pList->setEnabled(m_bArchivesPresent);
    m_pRestore->setEnabled(m_bArchivesPresent);
    m_pDelete->setEnabled(m_bArchivesPresent);
}

// The advanced page goes first, and a refusal there stops before anything of this page is stored.
// A "no folder" text is saved as "", which makes the next OnInitDialog look up the default folder
// again.
BOOL CarchivepagePage::OnApply() {
    if (m_pAdvanced && !m_pAdvanced->OnApply()) return FALSE;
    if (CKxPrefs* prefs = GetPrefs())
        (void)prefs->SaveUsrParam("ArchiveDirectory", GetArchiveFolder().c_str(), 0);
    m_bParamsChanged = 0;
    return TRUE;
}

void CarchivepagePage::OnUpdateContent(int reset, CComponentStart*) {
    // Refresh returns 1 in every case, so each update marks the parameters as changed as long as
    // the advanced page exists.
    if (m_pAdvanced && m_pAdvanced->Refresh(reset)) m_bParamsChanged = 1;
}

void CarchivepagePage::EnableButtons(int enable) {
    const bool on = enable != 0;
    m_pArchive->setEnabled(on);
    m_pAdvancedButton->setEnabled(on);
    m_pRestore->setEnabled(on && m_bArchivesPresent);
    m_pDelete->setEnabled(on && m_bArchivesPresent);
}

void CarchivepagePage::OnOperation(int operation) {
    // Stored before the start because the run reads it on the test thread. It is not reset
    // afterwards; before the first button press it is kOpNone, which DoRunTest answers with 2067.
    m_Operation = operation;
    PressStartTest(1);
}

void CarchivepagePage::OnAdvanced() {
    Status(kStrClearStatus);
    if (!m_pAdvanced) return;
    // Refreshed twice on purpose: the first call puts the boxes back to the applied flags before
    // the page is shown, and the second, with the page now visible, can search for folders that
    // are still missing.
    m_pAdvanced->Refresh(0);
    if (m_pAdvanced->GetSheet()) m_pAdvanced->GetSheet()->SetSelection(m_pAdvanced->GetTitle());
    m_pAdvanced->Refresh(0);
}

// --- the information box -----------------------------------------------------------

void CarchivepagePage::showEvent(QShowEvent* event) {
    // Kept as an atomic copy because Append may run on the test thread, where the widget itself
    // must not be asked.
    m_bVisible = true;
    reportkit::CCardPairPage::showEvent(event);
}

void CarchivepagePage::hideEvent(QHideEvent* event) {
    m_bVisible = false;
    reportkit::CCardPairPage::hideEvent(event);
}

// Adds one line to the box from whichever thread the archiver runs on. While the page is hidden
// the line is dropped altogether, neither logged nor kept, so GetInfoText lacks it as well.
void CarchivepagePage::Append(const std::string& line) {
    if (!m_bVisible) return;
    LogModNS::LogInfo("CarchivepagePage::Append", line.c_str());
    {
        std::lock_guard<std::mutex> lock(m_InfoLock);
        m_InfoText += line + "\r\n";
    }
    // Several lines share one repaint: three calls made before the window thread gets round to it
    // queue a single ShowInfo, which shows all three. With this page as context, Qt discards the
    // queued call if the page is destroyed first.
    if (!m_bInfoPending.exchange(true))
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the text is read. The other way round, a line added between the
                // reading and the clearing would find the flag still set, queue nothing and stay
                // unseen until the next line.
                m_bInfoPending = false;
                ShowInfo();
            },
            Qt::QueuedConnection);
}

void CarchivepagePage::ClearInfo() {
    {
        std::lock_guard<std::mutex> lock(m_InfoLock);
        m_InfoText.clear();
    }
    // Queued because a run calls this from the test thread. It needs no pending flag: ShowInfo
    // takes the whole text as it is at that moment, so an extra call does no harm.
    QMetaObject::invokeMethod(
        this, [this] { ShowInfo(); }, Qt::QueuedConnection);
}

void CarchivepagePage::ShowInfo() {
    // Works on a copy, so the lock is not held while the widget is filled and Append does not have
    // to wait for the drawing.
    std::string text = GetInfoText();
    std::string shown;
    for (char c : text)
        if (c != '\r') shown += c;
    m_pInfo->setPlainText(QString::fromStdString(shown));
    // Replacing the text puts the cursor back at the start, so it is moved to keep the newest line
    // in view.
    m_pInfo->moveCursor(QTextCursor::End);
}

std::string CarchivepagePage::GetInfoText() const {
    std::lock_guard<std::mutex> lock(m_InfoLock);
    return m_InfoText;
}

bool CarchivepagePage::AskYesNo(const std::string& text) {
    // A box is a window: it opens on the window thread, also when the run asks.
    bool yes = false;
    const std::string title = reportkit::GetProductName();
    // If the call is given up because the test has ended, the box does not open and yes stays
    // false, so an unanswered question counts as No.
    OnWindowThread([&] {
        yes =
            plat::message_box(text, title, plat::kMbYesNo | plat::kMbIconQuestion) == plat::kIdYes;
    });
    return yes;
}

bool CarchivepagePage::OnWindowThread(const std::function<void()>& fn) {
    // A call not begun a while after the test's end is given up: a blocking
    // call would hang both threads when the window thread waits for the
    // test thread (the page deleted or its test stopped during a run).
    return reportkit::CallOnWindowThread(this, fn, [this] { return IsEndEventSignalled(); });
}

// --- the run -------------------------------------------------------------------------

KxErrorT CarchivepagePage::DoRunTest() {
    static constexpr const char* kWhere = "CarchivepagePage::RunTest(): ";
    KxErrorC::ClearStack();
    // Read once, so that a change of m_Operation during the run cannot mix two operations.
    const int operation = m_Operation.load();
    CArchiver archiver(*this);
    // Asked before the box is cleared or a setting is read, so a refused restore leaves the
    // earlier text in place apart from the cancel message.
    if (operation == kOpRestore && !AskYesNo(ArchiveString(kStrRestoreQuestion))) {
        archiver.Announce(kStrCancelled, operation);
        return kCancelled;
    }
    ClearInfo();
    archiver.Announce(kStrStars, operation);
    ArchiveJob job;
    job.operation = operation;
    // The refresh finds nothing while the page is hidden, as it is during a
    // run.
    OnWindowThread([&] {
        // Has to come before Items is read below: it sets the boxes back to the applied flags, so
        // ticks changed but not applied do not take part in the run.
        if (m_pAdvanced) m_pAdvanced->Refresh(0);
    });
    KxErrorT result = KxErrors::e_NoError;
    // Without the window's settings (the test ended first) nothing is done.
    if (!OnWindowThread([&] {
            if (m_pAdvanced) job.items = m_pAdvanced->Items();
            job.archiveFolder = GetArchiveFolder();
            // Without a selection, or with just the "no archives" line in the list,
            // selectedArchive stays empty and that line is not taken for a name.
            if (m_bArchivesPresent && m_pList->currentItem())
                job.selectedArchive = m_pList->currentItem()->text().toStdString();
        }))
        result = kCancelled;
    if (result == KxErrors::e_NoError) {
        switch (operation) {
        case kOpArchive:
            result = archiver.Archive(job);
            break;
        case kOpRestore:
            result = archiver.Restore(job);
            break;
        case kOpDelete:
            result = archiver.Delete(job);
            break;
        default:
            // An operation that no button chose did nothing: the run fails with
            // 2067 instead of ending as a success that archived nothing.
            archiver.ReportError(kWhere, KxErrorT(2067), kStrUnknownState,
                                 {std::to_string(operation)});
            result = KxErrorT(2067);
            break;
        }
    }
    // A cancelled run is not an error: it gets its own message and no failure status. The list is
    // read again in both cases, since the operation may have added or removed archives.
    if (result == KxErrors::e_NoError || result == kCancelled) {
        archiver.Announce(result == KxErrors::e_NoError ? kStrCompleted : kStrCancelled, operation);
        OnWindowThread([this] { ListArchives(); });
        return result;
    }
    const std::string text =
        FormatString(ArchiveString(kStrRunError), {CArchiver::OperationName(operation)});
    KxErrorC::Stack(kWhere, result, text.c_str());
    // The log entry carries the whole text of the information box, so the steps before the failure
    // can be read with it.
    LogLine(1, " ERROR: ", kWhere, (": " + text + ": " + GetInfoText()).c_str());
    // The page's own "Test Failed": the host shows the string of the id, so
    // no text goes with it (a text would be appended to it).
    ErrorStatus(archivepage::kStrTestFailed);
    return result;
}

} // namespace archivepage
