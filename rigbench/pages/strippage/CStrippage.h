#pragma once
// CStrippage: the "Calibration Strips" page of the host's system tests. The
// run is StripRunC; the page holds its settings (start power, power step,
// the test image), shows the host's plate and the strips' progress.
#include <QPointer>
#include <memory>

#include "KxFilenameEdit.h"
#include "StripRun.h"
#include "exposekit/ExposeTestPage.h"
#include "exposekit/PowerEdit.h"
#include "rigbench/RigbenchPlateDetails.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CStrippage : public exposekit::ExposeTestPageT<strippage::StripPageI> {
public:
    enum : UINT {
        kDialogId = 200,
        kAdvancedButton = 20001,
        kPlateDetails = 20002,
        kProgressBar = 20003,
        kBrowseButton = 20004,
        kImagePath = 20005,
        kProgressText = 20010,
        kStartPower = 20011,
        kStepPower = 20012,
    };

    explicit CStrippage(QWidget* parent);
    ~CStrippage() override;

    BOOL OnInitDialog() override;
    BOOL PreCreate(QWidget* parent) override;
    BOOL OnApply() override;
    // Takes in the power fields' text before the run starts.
    int RunTest(CComponentStart* start) override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    KxErrors::KxErrorT DoRunTest() override;

    // Reads the settings (reset: the machine-wide values and the built-in
    // image); 1.
    int LoadParams(int reset);

    // StripPageI.
    void ReadPowers(double* start, double* step) override;
    std::string GetSelectedImage() override;
    void PostStripProgress(unsigned strip) override;
    plat::Waitable* GetTestEndEvent() override { return GetEndEvent(); }

    strippage::StripRunC& GetRun() { return *m_pRun; }
    // The progress message's handler (window thread).
    void OnStripProgress(unsigned strip);

protected:
    const char* PageString(unsigned id) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::string DefaultImage();

    std::unique_ptr<strippage::StripRunC> m_pRun;
    CRigbenchPlateDetails m_PlateDetails{31};
    void PowerChanged(std::atomic<double>& store, double value);

    QPointer<exposekit::PowerEditC> m_pStart, m_pStep;
    QPointer<QLabel> m_pImage, m_pProgressText;
    QPointer<QProgressBar> m_pProgress;
    QPointer<QPushButton> m_pBrowse, m_pAdvanced;
    // The image chooser on 20004, attached to the path shown in 20005.
    CBrowseButton m_Browse;
    std::atomic<double> m_Start{12}, m_Step{3};
    std::mutex m_ImageLock;
    std::string m_ImagePath;
};
