#pragma once
// CsoundpagePage: the "Sound Controls" page. Its controls edit the sound
// player of SoundModel; theme and playback requests run on the test thread.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "KxFilenameEdit.h"
#include "KxUiTypes.h"
#include "SoundModel.h"
#include "rigbench/Rigbench.h"

namespace soundpage {

class CsoundpagePage : public CComponentTest, public KxCommandTargetI {
public:
    explicit CsoundpagePage(QWidget* parent);
    ~CsoundpagePage() override;

    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    KxErrors::KxErrorT DoRunTest() override;

    // The commands.
    void OnEnableAll();
    void OnLockTheme();
    void OnNew();
    void OnRemove();
    void OnThemeTextChanged();
    void OnThemeSelected(int index);
    void OnTimer();
    void StoreRow(unsigned row);
    void OnPlay(unsigned row);
    // A row's Browse that confirmed a file (its chooser wrote the path into
    // the row's name): the row is stored.
    void OnControlNotify(UINT id, UINT code) override;

    SoundModel& Model() { return m_Model; }
    QComboBox* Themes() const { return m_pThemes; }
    QCheckBox* EnableAll() const { return m_pEnableAll; }
    QCheckBox* LockTheme() const { return m_pLock; }
    QCheckBox* RowEnable(unsigned row) const { return m_pRowEnable[row]; }
    QLineEdit* RowName(unsigned row) const { return m_pRowName[row]; }
    QPushButton* RowPlay(unsigned row) const { return m_pRowPlay[row]; }
    QPushButton* RowBrowse(unsigned row) const { return m_pRowBrowse[row]; }
    QPushButton* NewButton() const { return m_pNew; }
    QPushButton* RemoveButton() const { return m_pRemove; }
    // The theme-name timer's interval (750 ms).
    static constexpr int kTimerMS = 750;
    bool TimerRunning() const { return m_Timer.isActive(); }
    // The run's request (runs through the base's test thread).
    void Request(int code, const std::string& theme);

private:
    void ShowThemes();
    std::vector<std::string> ShownThemes() const;
    int EntryIndex() const;

    SoundModel m_Model;
    QCheckBox *m_pEnableAll = nullptr, *m_pLock = nullptr;
    QCheckBox* m_pRowEnable[kRowCount] = {};
    QLineEdit* m_pRowName[kRowCount] = {};
    QPushButton* m_pRowPlay[kRowCount] = {};
    QPushButton* m_pRowBrowse[kRowCount] = {};
    // The rows' file choosers (file-open dialog, flags 6).
    CBrowseButton m_RowChooser[kRowCount];
    QComboBox* m_pThemes = nullptr;
    QPushButton *m_pNew = nullptr, *m_pRemove = nullptr;
    QTimer m_Timer;
    int m_Enabled = 1;
};

} // namespace soundpage
