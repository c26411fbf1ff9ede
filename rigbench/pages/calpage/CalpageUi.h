#pragma once
// The calibration page's windows: the frame page with its inner sheet, the
// three inner pages and the three calculators. They show the working
// calibration and forward input; the run (CalRun) and the formulas
// (CalMath) do the work.
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "CalRun.h"
#include "EngineCalibration.h"
#include "KxEdit.h"
#include "KxQtWindow.h"
#include "rigbench/Rigbench.h"

namespace calpage {

class CcalpageFrame;

// Hands a test's set-up on to the tests it holds, after the test's own
// `result`: the first failure is the result.
int InitialiseParts(int result, std::initializer_list<CComponentTest*> parts,
                    KxModuleHandleT module, const char* fileName, unsigned debugLevel, int flag,
                    KxDBFnT write, KxDBSetLogNameFnT setName, KxDBSetLevelFnT setLevel,
                    KxDBGetLevelFnT getLevel, const char* testFolder, const char* language);

// The calculators' plate pictures: what an exposed test plate looks like,
// for the imaging start (the horizontal image ruler at the plate's edge),
// the drum start angle (the vertical image ruler at the drum reference) and
// the drum radius (the image ruler against a steel rule). Picture 0 is the
// good plate; 1 the bad plate read on the image ruler (the ruler runs past
// the edge or reference, or is too long); 2 the bad plate measured with
// one's own ruler (the ruler begins inside the plate, or is too short).
enum class CalPictureT { ImagingStart, DrumStartAngle, DrumRadius };
constexpr int kPictureWidth = 120, kPictureHeight = 84;
QPixmap DrawPlatePicture(CalPictureT set, int which, bool selected);
const char* PlatePictureTip(CalPictureT set, int which);

// The typed edits' unit words: a length in millimetres, an angle in degrees.
constexpr UINT kLength = 0x210;
constexpr UINT kAngle = 0x500210;

// A numeric field: a line edit run by the foundation's typed edit
// (CKxEdit) with the field's kind, units and limits. Text that is no number
// is mended as it is typed (beep and flash); a number outside the limits is
// corrected to the nearest limit once the engineer stops typing, and again
// whenever the program reads the field. Changes the program makes never
// reach the change handler.
class CalNumberEdit : public QLineEdit, private KxControlI {
public:
    explicit CalNumberEdit(QWidget* parent = nullptr);
    ~CalNumberEdit() override;

    // The field's kind: a real number, a signed or an unsigned whole number,
    // given as the typed edit is constructed (value, units, width, limits,
    // and the real number's precision). Equal limits mean none.
    void SetReal(double value, UINT units, UINT width, double min, double max, UINT precision);
    void SetSigned(int value, UINT units, UINT width, int min, int max);
    void SetUnsigned(UINT value, UINT units, UINT width, UINT min, UINT max);

    // The typed text taken in: the value in the internal units, within the
    // limits (a value the program showed, while its text stands, whole).
    double Value();
    // Shows a value of the program.
    void SetValue(double value);
    // Called once the engineer has stopped typing and the value was taken in.
    void SetChangeHandler(std::function<void()> handler) { m_OnChange = std::move(handler); }
    CKxEdit& Edit() { return *m_pEdit; }

private:
    enum class Kind { Real, Signed, Unsigned };
    void Attach(std::unique_ptr<CKxEdit> edit, Kind kind);
    BOOL OnReflect(UINT code) override;
    void OnPaint() override;
    void OnTimer(UINT id) override;

    std::unique_ptr<CKxEdit> m_pEdit;
    std::unique_ptr<KxQtWindowC> m_pWindow;
    Kind m_Kind = Kind::Real;
    std::function<void()> m_OnChange;
    // The last real value the program showed, and the text it showed.
    double m_Shown = 0;
    QString m_ShownText;
    bool m_bShown = false;
};

// The settings every page of this library shares.
class CalPageBase : public CComponentTest {
public:
    CalPageBase(UINT dialogId, const char* name, QWidget* parent, unsigned long number);
    BOOL OnApply() override;
    void OnUpdateContent(int reset, CComponentStart* start) override;

protected:
    // A labelled control in the page's grid.
    QWidget* AddRow(const char* label, QWidget* control, UINT id, QWidget* extra = nullptr,
                    UINT extraId = 0);
    CalNumberEdit* AddNumber(const char* label, UINT id, QWidget* extra = nullptr,
                             UINT extraId = 0);
    int m_Row = 0;
};

class CcalpagePage1 : public CalPageBase {
public:
    explicit CcalpagePage1(QWidget* parent);
    ~CcalpagePage1() override;
    BOOL OnInitDialog() override;
    BOOL PreCreate(QWidget* parent) override;
    // The base's, then the three calculators'; the first non-zero result.
    int Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel, int flag,
                   KxDBFnT write, KxDBSetLogNameFnT setName, KxDBSetLevelFnT setLevel,
                   KxDBGetLevelFnT getLevel, const char* testFolder, const char* language) override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    int UpdateValues(int store);

    EngineCalibrationC& Calibration() { return m_Cal; }
    void SetFrame(CcalpageFrame* frame) { m_pFrame = frame; }
    void SetHostSheet(CCardSheet* sheet) { m_pHostSheet = sheet; }
    class CCalculateLinearity* Linearity() {
        return m_pLinearity.get();
    }
    class CCalculateHOffset* HOffset() {
        return m_pHOffset.get();
    }
    class CCalculateVOffset* VOffset() {
        return m_pVOffset.get();
    }
    // Opens a calculator: stores the fields, resets it, selects its page.
    void OpenCalculator(class CCalculatePage* calculator);

private:
    void IdentityChanged();

    EngineCalibrationC m_Cal;
    CcalpageFrame* m_pFrame = nullptr;
    CCardSheet* m_pHostSheet = nullptr;
    std::string m_LastIdentity;
    CalNumberEdit *m_pRHS, *m_pRadius, *m_pAngle, *m_pBrightup, *m_pTravel, *m_pClamp, *m_pSleep;
    QLabel* m_pClampLabel;
    QLineEdit* m_pIdentity;
    QCheckBox* m_pSleepEnable;
    QPushButton *m_pCalcRHS, *m_pCalcRadius, *m_pCalcAngle;
    std::unique_ptr<class CCalculateLinearity> m_pLinearity;
    std::unique_ptr<class CCalculateHOffset> m_pHOffset;
    std::unique_ptr<class CCalculateVOffset> m_pVOffset;
};

class CcalpagePage4 : public CalPageBase {
public:
    explicit CcalpagePage4(QWidget* parent);
    BOOL OnInitDialog() override;
    void EnableButtons(int enable) override;
    int UpdateValues(int store);
    void SetCalibration(EngineCalibrationC* cal) { m_pCal = cal; }

protected:
    // The bar record of a side (a seam for tests).
    virtual KxErrors::KxErrorT GetBar(unsigned side, EngineCalibrationC::RegisterBarDataC*& out);

private:
    EngineCalibrationC* m_pCal = nullptr;
    CalNumberEdit* m_pGrip[2];
    CalNumberEdit* m_pOffset[2];
    QRadioButton* m_pRight[2];
    QRadioButton* m_pNotch[2];
};

class CcalpagePage5 : public CalPageBase {
public:
    explicit CcalpagePage5(QWidget* parent);
    BOOL OnInitDialog() override;
    void EnableButtons(int enable) override;
    int UpdateValues(int store);
    void SetCalibration(EngineCalibrationC* cal) { m_pCal = cal; }

private:
    EngineCalibrationC* m_pCal = nullptr;
    CalNumberEdit *m_pMinPower, *m_pMaxPower, *m_pPrecomp, *m_pBalance, *m_pDischarge;
};

// The message a calculator posts to the frame page's window when it returns
// there (0x8013): wParam the calculator's control id, lParam 0.
class CalReturnEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(0x8013);
    CalReturnEvent(uintptr_t wParam, intptr_t lParam)
        : QEvent(kType), m_wParam(wParam), m_lParam(lParam) {}
    uintptr_t m_wParam;
    intptr_t m_lParam;
};

// The calculators' base: a page of the host's sheet that returns to the
// frame page on Finish or Cancel.
class CCalculatePage : public CalPageBase {
public:
    CCalculatePage(UINT dialogId, const char* name, QWidget* parent, EngineCalibrationC* cal);
    void SetFrame(CcalpageFrame* frame) { m_pFrame = frame; }
    virtual void Reset() = 0;
    virtual void Finish();
    void Cancel();

    QRadioButton* ImageRuler() const { return m_pImageRuler; }
    QRadioButton* OwnRuler() const { return m_pOwnRuler; }
    QToolButton* GoodPlate() const { return m_pGood; }
    // The two bad plates: the image ruler runs off the plate's edge (1),
    // the image ruler begins inside the plate (2).
    QToolButton* BadPlate(int which) const { return which == 1 ? m_pBad1 : m_pBad2; }
    QPushButton* FinishButton() const { return m_pFinish; }
    CalNumberEdit* Result() const { return m_pResult; }

protected:
    void BuildCommon(const char* instructions, CalPictureT pictures, bool rulers, UINT imageRulerId,
                     UINT resultId);
    // Shown: the page's content is brought up to date.
    void showEvent(QShowEvent* event) override;
    void ReadingChanged();
    void ReturnToFrame();
    // Shows a box of this library's string table.
    static int Box(unsigned id, unsigned buttons, const std::string& text = "");
    void ChoosePicture(int which); // 0 good, 1 image ruler, 2 own ruler
    void EnableReading();
    virtual bool SideReady() { return true; }
    virtual void Recalculate(bool log) = 0;

    EngineCalibrationC* m_pCal;
    CcalpageFrame* m_pFrame = nullptr;
    QListWidget* m_pInstructions = nullptr;
    QToolButton *m_pGood = nullptr, *m_pBad1 = nullptr, *m_pBad2 = nullptr;
    QRadioButton *m_pImageRuler = nullptr, *m_pOwnRuler = nullptr;
    CalNumberEdit* m_pReading = nullptr;
    CalNumberEdit* m_pResult = nullptr;
    QPushButton *m_pFinish = nullptr, *m_pCancel = nullptr;
    bool m_bReady = false;

public:
    CalNumberEdit* Reading() const { return m_pReading; }
};

class CCalculateHOffset : public CCalculatePage {
public:
    CCalculateHOffset(QWidget* parent, EngineCalibrationC* cal);
    BOOL OnInitDialog() override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    void Reset() override;
    void Finish() override;

protected:
    void Recalculate(bool log) override;

private:
    CalNumberEdit* m_pCurrent = nullptr;
};

class CCalculateLinearity : public CCalculatePage {
public:
    CCalculateLinearity(QWidget* parent, EngineCalibrationC* cal);
    BOOL OnInitDialog() override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    void Reset() override;
    void Finish() override;
    CalNumberEdit* OwnRule() const { return m_pMyRule; }
    CalNumberEdit* ImageRule() const { return m_pImageRule; }

protected:
    void Recalculate(bool log) override;

private:
    CalNumberEdit *m_pMyRule = nullptr, *m_pImageRule = nullptr;
    CalNumberEdit *m_pNominal = nullptr, *m_pThickness = nullptr;
};

class CCalculateVOffset : public CCalculatePage {
public:
    CCalculateVOffset(QWidget* parent, EngineCalibrationC* cal);
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    void Reset() override;
    void Finish() override;
    QComboBox* Side() const { return m_pSide; }
    QLabel* SideInfo() const { return m_pSideInfo; }
    // The plate in clamp: the calibration's, or the selected side's grip.
    KxErrors::KxErrorT GetPlateInClampMM(bool report, double& out);
    // The last recalculation's result (33547: the measurement is too small).
    KxErrors::KxErrorT LastResult() const { return m_LastResult; }

protected:
    void Recalculate(bool log) override;
    bool SideReady() override { return m_pSide->currentIndex() >= 0; }

private:
    void SideChanged();
    // The new angle from a reading (0, or the failure that was shown).
    KxErrors::KxErrorT DoCalculate(double reading, double oldAngle, double& newAngle,
                                   bool imageRuler, bool log);
    CalNumberEdit* m_pCurrent = nullptr;
    QComboBox* m_pSide = nullptr;
    QLabel* m_pSideInfo = nullptr;
    KxErrors::KxErrorT m_LastResult = KxErrors::e_NoError;
};

// The frame page: buttons, the inner sheet and its page switcher, and the
// run's host.
class CcalpageFrame : public CalPageBase, public CalRunHostI {
public:
    explicit CcalpageFrame(QWidget* parent);
    ~CcalpageFrame() override;

    BOOL OnInitDialog() override;
    BOOL PreCreate(QWidget* hostSheet) override;
    BOOL OnApply() override;
    int Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel, int flag,
                   KxDBFnT write, KxDBSetLogNameFnT setName, KxDBSetLevelFnT setLevel,
                   KxDBGetLevelFnT getLevel, const char* testFolder, const char* language) override;
    void EnableButtons(int enable) override;
    void OnUpdateContent(int reset, CComponentStart* start) override;
    KxErrors::KxErrorT DoRunTest() override;

    // The buttons.
    void OnSave();
    void OnArchive(const std::string& path);
    void OnRetrieve(const std::string& path);
    void OnRevert();
    void OnLoad();
    // The page switcher: a step of the up-down control.
    void OnSwitch(int delta);

    // CalRunHostI.
    void Status(unsigned id) override { CComponentTest::Status(id); }
    void AlertStatus(unsigned id) override { CComponentTest::AlertStatus(id); }
    void ErrorStatus(unsigned id) override { CComponentTest::ErrorStatus(id); }
    int HeaderDialog(std::string& path) override;
    void ShowCalibration() override;
    void ArchivePathChanged() override {}
    void CalChangeNoted() override;
    void Log(const char* kind, const std::string& text) override;
    void Pause(unsigned long ms) override { (void)SleepEx(ms, false); }
    int Box(const std::string& text, unsigned flags) override;
    // Runs `call` on the window thread with `text` (in and out) and gives
    // its answer; a run that is told to end meanwhile gets `ended`.
    int AskWindowThread(const std::function<int(std::string&)>& call, std::string& text, int ended);

    CalRun& Run() { return *m_pRun; }
    CcalpagePage1& Page1() { return *m_pPage1; }
    CcalpagePage4& Page4() { return *m_pPage4; }
    CcalpagePage5& Page5() { return *m_pPage5; }
    CCardSheet& InnerSheet() { return *m_pInner; }
    // The host sheet the calculators are in (null before PreCreate).
    CCardSheet* HostSheet() const { return m_pHostSheet; }

private:
    void UpdateAllValues(int store);

    std::unique_ptr<CcalpagePage1> m_pPage1;
    std::unique_ptr<CcalpagePage4> m_pPage4;
    std::unique_ptr<CcalpagePage5> m_pPage5;
    std::unique_ptr<CalRun> m_pRun;
    CCardSheet* m_pInner = nullptr;
    CCardSheet* m_pHostSheet = nullptr;
    QPushButton *m_pSave, *m_pRevert, *m_pLoad, *m_pRetrieve, *m_pArchive, *m_pUp, *m_pDown;
    QLabel* m_pPageName = nullptr;
    KxFileTimeT m_LastSeen = 0;
    int m_bEnabled = 1;
};

} // namespace calpage
