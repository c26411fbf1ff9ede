#pragma once
// Cslurpage: the "Slur Test" page. The run is SlurRunC; the page holds its
// settings (the folder of test images, the laser power, the plate and
// vacuum choices), shows the host's plate and the run's progress.
#include <QPointer>
#include <memory>
#include <mutex>

#include "SlurRun.h"
#include "exposekit/ExposeTestPage.h"
#include "exposekit/PowerEdit.h"
#include "rigbench/RigbenchPlateDetails.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class Cslurpage : public exposekit::ExposeTestPageT<slurpage::SlurPageI> {
public:
    enum : UINT {
        kDialogId = 2005,
        kProgressBar = 1023,
        kReload = 1024,
        kReclamp = 1025,
        kBrowse = 1026,
        kFolder = 1027,
        kIgnoreVacuum = 1028,
        kPlateDetails = 1030,
        kPower = 1033,
        kProgressText = 1068,
    };

    explicit Cslurpage(QWidget* parent);
    ~Cslurpage() override;

    BOOL OnInitDialog() override;
    BOOL PreCreate(QWidget* parent) override;
    BOOL OnApply() override;
    // Takes in the power field's text before the run starts.
    int RunTest(CComponentStart* start) override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    KxErrors::KxErrorT DoRunTest() override;
    int LoadParams(int reset);

    // SlurPageI.
    std::string GetImageFolder() override;
    double ReadPower() override { return m_Power.load(); }
    bool IsReloadTicked() override { return m_bReload.load(); }
    bool IsIgnoreVacuumTicked() override;
    unsigned long GetAllowIgnoreVacuum() override;
    void PostImageProgress(unsigned number) override;
    void ClearRepeatStatus() override { RepeatStatus(0); }

    slurpage::SlurRunC& GetRun() { return *m_pRun; }
    void OnImageProgress(unsigned number);
    void SetImageFolder(const std::string& folder);
    // Button 1026: the folder browser; a chosen folder goes into 1027.
    void OnBrowseImage();

protected:
    const char* PageString(unsigned id) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::string DefaultFolder();
    // The power field took in a value.
    void PowerChanged(double value);

    std::unique_ptr<slurpage::SlurRunC> m_pRun;
    CRigbenchPlateDetails m_PlateDetails{63};
    QPointer<exposekit::PowerEditC> m_pPower;
    QPointer<QLineEdit> m_pFolder;
    QPointer<QCheckBox> m_pReload, m_pReclamp, m_pIgnoreVacuum;
    QPointer<QPushButton> m_pBrowse;
    QPointer<QProgressBar> m_pProgress;
    QPointer<QLabel> m_pProgressText;
    std::atomic<double> m_Power{33};
    std::atomic<bool> m_bReload{true}, m_bIgnoreVacuum{false}, m_bIgnoreShown{false};
    std::mutex m_FolderLock;
    std::string m_FolderPath;
};
