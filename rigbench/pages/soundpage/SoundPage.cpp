/*
 * Builds the sound controls window and turns clicks and typing into work for m_Model. The request
 * handlers note a theme and a code and start the test; DoRunTest carries the request out on the
 * test thread and queues OnUpdateContent, which reads the player back into the controls. A row's
 * tick and file name are instead saved at once, without a request. Handlers that touch the
 * controls rely on OnInitDialog having made them, while EnableButtons and OnUpdateContent can be
 * called earlier.
 */
#include "SoundPage.h"

#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <cstdio>

#include "KxErrorC.h"
#include "KxPrefs.h"
#include "platform/notify.h"
#include "reportkit/ReportOutput.h"

using KxErrors::KxErrorT;

namespace soundpage {

CsoundpagePage::CsoundpagePage(QWidget* parent)
    : CComponentTest(2008, "soundpagePage", parent, true, 0xFFFFFFFFul) {
    SetTitle("Sound Controls");
    for (unsigned id : {kStrActionFailed, kStrThemeTip, kStrDeleteTheme, kStrWaveFilter})
        SetString(id, SoundString(id));
    m_TestData.m_bSystemTest = 1;
    m_TestData.m_bNoWarning = m_TestData.m_bRunDisabled = m_TestData.m_bPokeDisabled = 1;
    m_TestData.m_bHasDefaults = 1;
    m_TestData.m_bBenchOnly = m_TestData.m_bInSituOnly = m_TestData.m_Reserved1 = 0;
    // One shot per start: restarting it at each edit puts OnTimer off until typing has paused.
    m_Timer.setSingleShot(true);
    QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

// The test is stopped first, because a request in progress works on m_Model, which is destroyed
// after this body.
CsoundpagePage::~CsoundpagePage() {
    (void)StopTest();
    m_Timer.stop();
}

BOOL CsoundpagePage::OnInitDialog() {
    CComponentTest::OnInitDialog();
    auto* grid = new QGridLayout(this);
    m_pEnableAll = new QCheckBox("Enable All", this);
    m_pLock = new QCheckBox("Lock Theme", this);
    SetDlgItem(m_pEnableAll, 5017);
    SetDlgItem(m_pLock, 5047);
    grid->addWidget(m_pEnableAll, 0, 0);
    grid->addWidget(m_pLock, 0, 1);
    for (unsigned row = 0; row < kRowCount; ++row) {
        const SoundRowT& r = kSoundRows[row];
        const int line = 1 + static_cast<int>(row);
        grid->addWidget(new QLabel(r.label, this), line, 0);
        m_pRowEnable[row] = new QCheckBox("Enable", this);
        m_pRowName[row] = new QLineEdit("<Default Sound>", this);
        m_pRowName[row]->setReadOnly(true);
        m_pRowBrowse[row] = new QPushButton("Browse...", this);
        m_pRowPlay[row] = new QPushButton("Play", this);
        SetDlgItem(m_pRowEnable[row], r.enableId);
        SetDlgItem(m_pRowName[row], r.nameId);
        SetDlgItem(m_pRowBrowse[row], r.browseId);
        SetDlgItem(m_pRowPlay[row], r.playId);
        grid->addWidget(m_pRowEnable[row], line, 1);
        grid->addWidget(m_pRowName[row], line, 2);
        grid->addWidget(m_pRowBrowse[row], line, 3);
        grid->addWidget(m_pRowPlay[row], line, 4);
        // clicked is sent for a user's click and not for setChecked, so OnUpdateContent can set
        // the boxes without saving them back.
        QObject::connect(m_pRowEnable[row], &QCheckBox::clicked, this,
                         [this, row] { StoreRow(row); });
        QObject::connect(m_pRowPlay[row], &QPushButton::clicked, this,
                         [this, row] { OnPlay(row); });
        // The chooser opens at the file the row shows and writes the chosen
        // path back into it; a confirmed choice reaches OnControlNotify.
        m_RowChooser[row].SetFilter(SoundString(kStrWaveFilter));
        m_RowChooser[row].AttachWidget(m_pRowName[row]);
        (void)m_RowChooser[row].SubclassDlgItem(r.browseId, this);
    }
    const int line = 1 + static_cast<int>(kRowCount);
    grid->addWidget(new QLabel("Theme:", this), line, 0);
    m_pThemes = new QComboBox(this);
    m_pThemes->setEditable(true);
    m_pThemes->setInsertPolicy(QComboBox::NoInsert);
    m_pThemes->setToolTip(SoundString(kStrThemeTip));
    SetDlgItem(m_pThemes, 5041);
    grid->addWidget(m_pThemes, line, 1, 1, 2);
    m_pNew = new QPushButton("New", this);
    m_pRemove = new QPushButton("Remove", this);
    SetDlgItem(m_pNew, 5045);
    SetDlgItem(m_pRemove, 5046);
    grid->addWidget(m_pNew, line, 3);
    grid->addWidget(m_pRemove, line, 4);

    int allow = 0;
    if (CKxPrefs* prefs = GetPrefs()) allow = prefs->LoadUsrParam("AllowLockTheme", 0, 0);
    m_pLock->setVisible(allow != 0);

    QObject::connect(m_pEnableAll, &QCheckBox::clicked, this, [this] { OnEnableAll(); });
    QObject::connect(m_pLock, &QCheckBox::clicked, this, [this] { OnLockTheme(); });
    QObject::connect(m_pNew, &QPushButton::clicked, this, [this] { OnNew(); });
    QObject::connect(m_pRemove, &QPushButton::clicked, this, [this] { OnRemove(); });
    // textEdited is sent for typing alone, so the texts that OnTimer puts in do not start the
    // timer again.
    QObject::connect(m_pThemes->lineEdit(), &QLineEdit::textEdited, this,
                     [this] { OnThemeTextChanged(); });
    // A change of the selection only: choosing the entry that is already
    // selected asks for nothing. The page's own changes of the selection
    // (the list refilled, the typed name completed) block the signal.
    QObject::connect(m_pThemes, &QComboBox::currentIndexChanged, this,
                     [this](int i) { OnThemeSelected(i); });

    (void)m_Model.m_Beep.Load(nullptr, 0);
    // The player is loaded and the themes read before the update, which looks for the player's
    // current theme in that list.
    m_Model.FillThemes();
    OnUpdateContent(0, nullptr);
    return TRUE;
}

BOOL CsoundpagePage::OnApply() {
    (void)m_Model.m_Beep.Save(nullptr, nullptr);
    return TRUE;
}

void CsoundpagePage::EnableButtons(int enable) {
    // Kept even before the controls exist, so that a later OnUpdateContent can apply it.
    m_Enabled = enable;
    if (!IsCreated()) return;
    // For example, with enable 1 and both Enable All and Lock Theme ticked, Play stays usable
    // while the rows' Enable and Browse, Enable All itself and Remove are turned off.
    const EnablesT e =
        SoundModel::ComputeEnables(enable, m_pEnableAll->isChecked(), m_pLock->isChecked(),
                                   m_pThemes->currentText().toStdString(), ShownThemes());
    m_pEnableAll->setEnabled(e.enableAll);
    m_pLock->setEnabled(e.lock);
    for (unsigned row = 0; row < kRowCount; ++row) {
        m_pRowEnable[row]->setEnabled(e.rowEnable);
        m_pRowPlay[row]->setEnabled(e.rowPlay);
        m_pRowBrowse[row]->setEnabled(e.rowBrowse);
    }
    m_pThemes->setEnabled(e.list);
    m_pNew->setEnabled(e.newTheme);
    m_pRemove->setEnabled(e.remove);
}

// Mend: the window reads the list's own entries, not the model's themes,
// which New and Remove change on the test thread meanwhile (a read of a
// vector being changed).
std::vector<std::string> CsoundpagePage::ShownThemes() const {
    std::vector<std::string> shown;
    for (int i = 0; i < m_pThemes->count(); ++i)
        shown.push_back(m_pThemes->itemText(i).toStdString());
    return shown;
}

void CsoundpagePage::ShowThemes() {
    // Clearing and refilling changes the selection; unblocked, that would reach OnThemeSelected
    // and ask for a theme switch nobody chose.
    const QSignalBlocker block(m_pThemes);
    m_pThemes->clear();
    for (const std::string& theme : m_Model.m_Themes)
        m_pThemes->addItem(QString::fromStdString(theme));
    m_pThemes->setCurrentIndex(m_Model.m_Selected);
    if (m_Model.m_Selected < 0) m_pThemes->setEditText("");
}

void CsoundpagePage::OnUpdateContent(int reset, CComponentStart*) {
    // A reset whose save failed still shows the defaults the player now
    // holds (the failure is its result, not a reason to keep stale controls).
    if (reset) (void)m_Model.ResetToDefaults();
    if (!IsCreated()) return;
    m_pLock->setChecked(m_Model.m_Beep.IsLocked() != 0);
    // The player stores the opposite: silent 0 is shown as a ticked Enable All.
    m_pEnableAll->setChecked(m_Model.m_Beep.IsSilent() == 0);
    for (unsigned row = 0; row < kRowCount; ++row) {
        const ZadBeepC::PlaySoundC* sound = m_Model.m_Beep.GetSound(kSoundRows[row].event);
        m_pRowEnable[row]->setChecked(sound && sound->m_bEnabled);
        m_pRowName[row]->setText(sound && sound->m_pSound ? sound->m_pSound : "");
    }
    // The order matters: the selection is worked out first, ShowThemes puts it on screen, and
    // EnableButtons reads the ticks and the theme text last.
    m_Model.SelectCurrentTheme();
    ShowThemes();
    EnableButtons(m_Enabled);
}

// Theme before code: the test thread takes the code and then reads the theme, so the other order
// could pair a new code with an old name.
void CsoundpagePage::Request(int code, const std::string& theme) {
    m_Model.m_RequestTheme = theme;
    m_Model.m_Request = code;
    PressStartTest(1);
}

void CsoundpagePage::OnEnableAll() {
    EnableButtons(1);
    m_Model.m_Beep.SetSilent(m_pEnableAll->isChecked() ? 0 : 1);
    Request(kSave, m_pThemes->currentText().toStdString());
}

void CsoundpagePage::OnLockTheme() {
    EnableButtons(1);
    m_Model.m_Beep.SetLocked(m_pLock->isChecked() ? 1 : 0);
    Request(kSave, m_pThemes->currentText().toStdString());
}

// The text is not checked here: the model cuts the name at a forbidden character and refuses an
// empty one.
void CsoundpagePage::OnNew() {
    Request(kNewTheme, m_pThemes->currentText().toStdString());
}

void CsoundpagePage::OnRemove() {
    const int index = m_pThemes->currentIndex();
    if (index < 0) return;
    // The selected entry's name is used, not the typed text, so the question and the request both
    // name a listed theme.
    const std::string name = m_pThemes->itemText(index).toStdString();
    char text[512];
    std::snprintf(text, sizeof text, SoundString(kStrDeleteTheme), name.c_str());
    if (plat::message_box(text, reportkit::GetProductName(), plat::kMbYesNo) == plat::kIdYes)
        Request(kRemove, name);
}

void CsoundpagePage::OnThemeTextChanged() {
    m_Timer.start(kTimerMS);
    EnableButtons(1);
}

// The model saves the settings under the theme being left and then loads the picked one, so the
// sounds on screen change when the queued update arrives.
void CsoundpagePage::OnThemeSelected(int index) {
    m_Model.m_Request = kSwitchTheme;
    if (index >= 0) Request(kSwitchTheme, m_pThemes->itemText(index).toStdString());
}

void CsoundpagePage::OnTimer() {
    m_Timer.stop();
    std::string text = m_pThemes->currentText().toStdString();
    // A space counts as forbidden, so "Night shift" becomes "Night" before the search.
    const std::string cut = SoundModel::CutThemeName(text);
    if (cut != text) m_pThemes->setEditText(QString::fromStdString(cut));
    if (!cut.empty()) {
        // The search starts at entry 1 and wraps round to entry 0: typing Da with the list Day,
        // Dawn gives Dawn.
        const int found = SoundModel::FindTheme(ShownThemes(), cut, 1);
        if (found >= 0) {
            // Completing a name only shows it; the blocked signal keeps this from becoming a
            // switch request.
            const QSignalBlocker block(m_pThemes);
            m_pThemes->setCurrentIndex(found);
            m_pThemes->setEditText(m_pThemes->itemText(found));
        }
    }
    EnableButtons(1);
}

// Both values are stored whichever one changed, so the same call serves the tick box and a newly
// chosen file.
void CsoundpagePage::StoreRow(unsigned row) {
    const ZadBeepC::BeepCmdT event = kSoundRows[row].event;
    (void)m_Model.m_Beep.SetSoundEnabled(event, m_pRowEnable[row]->isChecked() ? 1 : 0);
    (void)m_Model.m_Beep.SetSoundName(event, m_pRowName[row]->text().toUtf8().constData());
    OnApply();
}

void CsoundpagePage::OnPlay(unsigned row) {
    // Set before the request starts, as the test thread reads it in Play. The theme noted last is
    // passed back unchanged, because playing needs none.
    m_Model.m_PlayEvent = kSoundRows[row].event;
    Request(kPlay, m_Model.m_RequestTheme);
}

void CsoundpagePage::OnControlNotify(UINT id, UINT code) {
    if (code != KX_BN_CLICKED) return;
    for (unsigned row = 0; row < kRowCount; ++row)
        if (kSoundRows[row].browseId == id) StoreRow(row);
}

// Widgets belong to the window's thread, so the refresh is queued there instead of being called
// directly from the test thread.
KxErrorT CsoundpagePage::DoRunTest() {
    // The end event lets a stop cut a playing sound short instead of waiting up to 60000 ms for
    // it.
    const KxErrorT result = m_Model.RunRequests(GetEndEvent());
    if (m_Model.LastErrorStatus()) ErrorStatus(m_Model.LastErrorStatus());
    // The page shows the player after every request.
    QMetaObject::invokeMethod(
        this, [this] { OnUpdateContent(0, nullptr); }, Qt::QueuedConnection);
    return result;
}

} // namespace soundpage
