// The "BallScrew Test" page: the window of the ball screw test (CScrewTestC)
// and the engine objects of one run.
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <cfloat>
#include <cmath>
#include <memory>

#include "BallScrew.h"
#include "ControlObjectProvider.h"
#include "CoverMonitor.h"
#include "KxBallScrew.h"
#include "KxEdit.h"
#include "KxErrorC.h"
#include "KxInfoWnd.h"
#include "KxPrefs.h"
#include "KxStatus.h"
#include "ScrewTest.h"
#include "enginekit/PageSupport.h"
#include "rigbench/Rigbench.h"

using namespace KxErrors;

namespace {

// The provider's ball screw and cover switch.
class CScrewDeviceC : public ScrewDeviceI {
public:
    // Only references are kept, so the provider and the transport must outlive this object. Both
    // are reached through the page, which drops the adapter in ReleaseObject before it detaches
    // the transport.
    CScrewDeviceC(ZADControlObjectProviderC& provider, BuslinkC& transport)
        : m_Provider(provider), m_Transport(transport) {}
    // Follows the provider's pointer afresh on each call and does not check it, so this adapter
    // may be used only between a successful Init and DestroyObjects.
    KxBallScrewC& Screw() { return *m_Provider.m_pBallScrew; }

    // The direction crosses the interface as a plain int and is cast unchecked, so the numbers the
    // test passes must be the values of BallScrewC::DirectionT. Move depends on the same match.
    KxErrorT GotoLimit(const CallBackT& cb, int direction, unsigned long& t) override {
        return Screw().GotoLimit(cb, static_cast<BallScrewC::DirectionT>(direction), t);
    }
    KxErrorT Move(const CallBackT& cb, int direction, double speed, double distance,
                  unsigned long& t) override {
        return Screw().Move(cb, static_cast<BallScrewC::DirectionT>(direction), false, speed,
                            distance, t);
    }
    KxErrorT GotoPosition(const CallBackT& cb, double position, unsigned long& t) override {
        return Screw().GotoPosition(cb, position, t);
    }
    KxErrorT SetMoveCurrentOffsetPercent(double percent) override {
        return Screw().SetMoveCurrentOffsetPercent(percent);
    }
    KxErrorT PositionKnown() override { return Screw().PositionKnown(); }
    KxErrorT GetPosition(double& metres) override { return Screw().GetPosition(metres); }
    KxErrorT Stop() override { return Screw().Stop(); }
    uint64_t GetUserCallBackMagic() override { return Screw().GetUserCallBackMagic(); }
    KxErrorT GetSoftwareVersion(unsigned char& version, void* event) override {
        return Screw().GetSoftwareVersion(&version, event, 0xFFFFFFFFul);
    }
    const char* GetName() override { return Screw().GetName(); }
    // The cover switch is optional, unlike the ball screw. IsCoverOpen follows the same pointer
    // without a check, so a caller must ask here first.
    bool HasCoverSwitch() override { return m_Provider.m_pCoverSwitch != nullptr; }
    KxErrorT IsCoverOpen(void* event, int& open) override {
        return m_Provider.m_pCoverSwitch->IsCoverOpen(event, open);
    }
    unsigned long GetMinCommandTimeoutMS() override { return m_Transport.GetMinCommandTimeoutMS(); }

private:
    ZADControlObjectProviderC& m_Provider;
    BuslinkC& m_Transport;
};

// Control ids of dialog 1002.
enum : UINT {
    // The dialog and kGotoRight share the number 1002 without a clash, since the first goes only
    // to the base class constructor and the second only names a child control.
    kDialog = 1002,
    kGotoLeft = 1001,
    kGotoRight = 1002,
    kMoveLeft = 1003,
    kMoveRight = 1004,
    kGetPosition = 1005,
    kGotoPosition = 1006,
    kOffsetEdit = 1007,
    kTimeOutEdit = 1008,
    kSpeedEdit = 1009,
    kDistanceEdit = 1010,
    kLocalClock = 1011,
    kPositionEdit = 1012,
    kStatusText = 1013,
    kUseSpeed = 1016,
};

// The page plays two roles. As a CComponentTestEx it gets the steps of a run and hands them to
// m_Test; as a ScrewPageI it is what m_Test calls back for settings, messages and warnings.
// Callbacks that touch widgets are moved to the window thread here, so the test need not know
// which thread it is on.
class CscrewpagePage : public CComponentTestEx, public ScrewPageI {
public:
    // The offset's default and limits are cut to whole percents, toward zero, so a limit of 12.5
    // would become 12. OnApply and ReadSettings cut the entered offset in the same way.
    explicit CscrewpagePage(QWidget* parent)
        : CComponentTestEx(kDialog, "screwpage", parent, true, 0xFFFFFFFFul),
          m_Offset(std::trunc(KxBallScrewC::GetDefaultCurrentOffsetPercent()), 0x400200, 0,
                   std::trunc(KxBallScrewC::GetMinCurrentOffsetPercent()),
                   std::trunc(KxBallScrewC::GetMaxCurrentOffsetPercent()), 0),
          m_TimeOut(0u, 0x1000100, 0, 0u, 511u), m_Speed(40.0, 0x1000200, 0, 0.0, 70.0, 1),
          m_Distance(0.0, 512, 0, 0.0, DBL_MAX, 2), m_Position(0.0, 512, 0, 0.0, DBL_MAX, 2),
          m_Status("Status messages will appear here", CKxInfoWnd::kNoPostfix, 0, nullptr),
          m_Test(*this) {
        SetTitle("BallScrew Test");
        // The table is static and so built once, but SetString runs for each page object. Text
        // looks these entries up by id, so an id changed here must also change where the test or
        // the base class asks for it.
        static const std::pair<UINT, const char*> strings[] = {
            {112, "GetTransportParams failed"},
            {113, "Attaching to Transport Bus ..."},
            {114, "Attach failed"},
            {117, " "},
            {130, "Testing ... please wait"},
            {131, "Test Complete"},
            {132, "Test Failed"},
            {134, "Test was stopped for reasons of safety"},
            {135, "Test was cancelled"},
            {140, "Reading Eeprom ... please wait"},
            {141, "Firmware Version:"},
            {143, "This test cannot run in In-situ mode while the cover is open. Please check that "
                  "the cover is closed and then click OK to continue, or click Cancel to stop the "
                  "test."},
            {152, "The selected operation cannot be performed as the position of the BallScrew is "
                  "unknown. Use the Goto Right Limit test to move the BallScrew to a known "
                  "position, and then repeat the current test."},
            {153, "Initiate command failed: "},
            {154, "Idle"},
            {155, "M from right limit switch"},
            {157, "Unknown"},
            {160, "Failed to launch Update Thread"},
            {161, "Software Revision: "},
            {162, "Failed to load "},
            {163, "Current Position: "},
            {164, "Ballscrew Test failed(Position Unknown)"},
        };
        for (const auto& [id, text] : strings)
            SetString(id, text);
        m_TestData.m_bRunDisabled = 1;
        m_TestData.m_bHasDefaults = 1;
        // The controls must exist before OnInitDialog, which binds the edit objects to them by id,
        // and before LoadParams, which uses the check box without a null check.
        BuildDialog();
    }

    // The order matters: the run is stopped first, Postamble then still finds the device in
    // m_Test, and only after that does ReleaseObject take the device and the transport away. All
    // of it happens while the members still exist.
    ~CscrewpagePage() override {
        (void)StopTest();
        (void)m_Test.Postamble();
        ReleaseObject();
    }

    // --- the page --------------------------------------------------------------
    BOOL OnInitDialog() override {
        CComponentTestEx::OnInitDialog();
        // The edit and status objects are bound to their controls before LoadParams writes the
        // stored values through them.
        m_Offset.SubclassDlgItem(kOffsetEdit, this);
        m_TimeOut.SubclassDlgItem(kTimeOutEdit, this);
        m_Speed.SubclassDlgItem(kSpeedEdit, this);
        m_Distance.SubclassDlgItem(kDistanceEdit, this);
        m_Position.SubclassDlgItem(kPositionEdit, this);
        m_Status.SubclassDlgItem(kStatusText, this);
        LoadParams(0);
        // Made once and kept if the dialog is initialised again. Until then Warn has no dialog to
        // show and reports that the operator did not agree.
        if (!m_pWarning) m_pWarning = std::make_unique<CWarning>("", this, 0, 1, 0);
        OnUpdateContent(0, nullptr);
        return TRUE;
    }

    BOOL OnApply() override {
        m_bParamsChanged = 0;
        // Without a preferences object nothing is stored, and the call still returns TRUE. The
        // keys written here must stay the same as those LoadParams reads.
        if (CKxPrefs* prefs = GetPrefs()) {
            double offset = 0;
            UINT timeOut = 0;
            double speed = 0, distance = 0, position = 0;
            m_Offset.GetValue(&offset);
            m_TimeOut.GetValue(&timeOut);
            m_Speed.GetValue(&speed);
            m_Distance.GetValue(&distance);
            m_Position.GetValue(&position);
            // The check box is hidden from the operator but keeps its state, so the value loaded
            // earlier is written back rather than lost.
            auto* clock = static_cast<QCheckBox*>(GetDlgItem(kLocalClock));
            (void)prefs->SaveUsrParam("UseLocalClock", clock->isChecked() ? 1 : 0, 0);
            (void)prefs->SaveUsrParam("Offset", std::trunc(offset), 0);
            (void)prefs->SaveUsrParam("TimeOut", static_cast<double>(timeOut), 0);
            (void)prefs->SaveUsrParam("Speed", speed, 0);
            (void)prefs->SaveUsrParam("Distance", distance, 0);
            (void)prefs->SaveUsrParam("Position", position, 0);
        }
        m_bParamsChanged = 0;
        return TRUE;
    }

    // Any nonzero value enables the controls. The local clock box is not in the list because it is
    // hidden on each call instead.
    void EnableButtons(int enable) override {
        for (UINT id :
             {kGotoLeft, kGotoRight, kMoveLeft, kMoveRight, kGetPosition, kGotoPosition, kUseSpeed,
              kOffsetEdit, kTimeOutEdit, kSpeedEdit, kDistanceEdit, kPositionEdit})
            if (QWidget* w = GetDlgItem(id)) w->setEnabled(enable != 0);
        if (QWidget* w = GetDlgItem(kLocalClock)) w->hide();
    }

    void OnUpdateContent(int reset, CComponentStart*) override {
        // Zero leaves the fields as the operator set them; a nonzero value reloads them and is
        // passed on to each LoadUsrParam call. The page is marked as changed in both cases.
        if (reset) LoadParams(reset);
        m_bParamsChanged = 1;
    }

    // --- one run ---------------------------------------------------------------
    KxErrorT GetObject(int poke) override {
        // A failed attach returns at once, before the provider has been initialised, so there are
        // no engine objects to take down.
        if (const KxErrorT rc =
                enginekit::AttachTransport(*this, "CscrewpagePage::Attach", m_pTransport))
            return rc;
        // A poke or a bench run gives 2, anything else 18, which is 2 with the 16 bit added. With
        // poke 0 and m_bBench 1, for example, the result is 2.
        const unsigned flags = (poke || m_bBench.load()) ? 2u : 18u;
        const KxErrorT rc = m_Provider.Init(*m_pTransport, flags, GetEndEvent());
        if (rc) {
            // Init can fail after the transport was attached, so everything is undone before the
            // error is recorded. The code in rc is kept and returned unchanged.
            ReleaseObject();
            (void)KxErrorC::Stack("CscrewpagePage::GetObject", rc, "from: m_ControlDevices.Init()");
            ErrorStatus(CScrewTestC::kStrFailed);
            return rc;
        }
        // Built only after Init has succeeded, because the adapter follows the provider's pointers
        // without checks.
        m_pDevice = std::make_unique<CScrewDeviceC>(m_Provider, *m_pTransport);
        // The test gets a plain pointer while m_pDevice keeps ownership, so ReleaseObject has to
        // clear it before the adapter is deleted.
        m_Test.SetDevice(m_pDevice.get());
        return e_NoError;
    }

    // Undoes GetObject from the top down: the test loses its pointer first, then the engine
    // objects go, then the adapter, and last the transport that they were set up on. It also runs
    // after a failed Init and from the destructor, when m_pDevice may already be empty.
    void ReleaseObject() override {
        m_Test.SetDevice(nullptr);
        (void)m_Provider.DestroyObjects();
        m_pDevice.reset();
        enginekit::DetachTransport(m_pTransport);
    }

    KxErrorT PreambleTest(int poke) override { return m_Test.Preamble(poke); }
    KxErrorT PostambleTest(KxErrorT) override { return m_Test.Postamble(); }
    KxErrorT RunTest() override { return m_Test.Run(m_bBench.load() != 0); }
    // Overriding this form would hide the base class overloads of the same name, such as the one
    // taking a CComponentStart. The using declarations that follow bring them back, for RunTest as
    // well.
    KxErrorT PokeDevice() override { return m_Test.Poke(); }
    using CComponentTestEx::PokeDevice;
    using CComponentTestEx::RunTest;

    // --- ScrewPageI ----------------------------------------------------------------
    std::string Text(unsigned id) override { return enginekit::PageText(*this, id); }
    // Does not wait for the window. The text is copied into the queued call because the caller's
    // string may be gone when it runs, and Qt drops the call if the page is destroyed first.
    void ShowText(const std::string& text) override {
        QMetaObject::invokeMethod(
            this, [this, text] { m_Status.SetValue(text.c_str()); }, Qt::QueuedConnection);
    }
    // The base class name must be spelled out; a plain Status call would come back to this
    // override without end. The same holds for ErrorStatus and Progress.
    void Status(unsigned id, const char* text = nullptr) override {
        CComponentTest::Status(id, text);
    }
    void ErrorStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::ErrorStatus(id, text);
    }
    void Progress(int percent) override { CComponentTest::Progress(percent); }
    // Returns true when the operator did not agree. The result starts as true, so a missing dialog
    // counts as a refusal, and only FALSE from the dialog lets the test go on. The result is
    // captured by reference, so OnWindowThread must not return before the call has run.
    bool Warn(const std::string& text, int cancelOnly) override {
        bool notOk = true;
        enginekit::OnWindowThread(*this, [&] {
            if (!m_pWarning) return;
            m_pWarning->SetText(text.c_str());
            notOk = m_pWarning->Warn(cancelOnly, 0) != FALSE;
        });
        return notOk;
    }
    void ResetWarning() override {
        enginekit::OnWindowThread(*this, [&] {
            if (m_pWarning) m_pWarning->Reset();
        });
    }
    // Takes all values in one visit to the window thread, so they belong to the same moment. The
    // structure is filled by reference, which again needs OnWindowThread to wait. The offset loses
    // its fraction, 12.9 becoming 12.
    ScrewSettingsT ReadSettings() override {
        ScrewSettingsT s;
        enginekit::OnWindowThread(*this, [&] {
            UINT timeOut = 0;
            double offset = 0;
            m_Offset.GetValue(&offset);
            s.offsetPercent = static_cast<int>(offset);
            m_TimeOut.GetValue(&timeOut);
            s.timeOutSec = timeOut;
            m_Speed.GetValue(&s.speedMmps);
            m_Distance.GetValue(&s.distanceMm);
            m_Position.GetValue(&s.positionMm);
        });
        return s;
    }
    KxHandle EndEvent() override { return GetEndEvent(); }
    bool Ended() override { return IsEndEventSignalled(); }
    void Sleep(unsigned long ms) override { (void)SleepEx(ms, false); }
    void Log(const char* kind, const char* where, const char* text) override {
        LogLine(1, kind, where, text);
    }

    CScrewTestC& GetScrewTest() { return m_Test; }

private:
    // Buttons fill columns 0 and 1 with fixed rows, while the edits fill columns 2 and 3 and
    // advance the row counter. After five edits the check boxes land in row 5 and the status line
    // in row 6. The widgets are children of the page, so Qt deletes them with it.
    void BuildDialog() {
        auto* grid = new QGridLayout(this);
        int row = 0;
        auto button = [&](UINT id, const char* text, int r, int c) {
            auto* b = new QPushButton(text, this);
            SetDlgItem(b, id);
            grid->addWidget(b, r, c);
            // The id is captured by value because the connection outlives this function and its
            // locals.
            QObject::connect(b, &QPushButton::clicked, this, [this, id] { OnButton(id); });
        };
        auto edit = [&](UINT id, const char* label) {
            grid->addWidget(new QLabel(label, this), row, 2);
            auto* e = new QLineEdit(this);
            SetDlgItem(e, id);
            grid->addWidget(e, row, 3);
            ++row;
        };
        button(kGotoRight, "Goto Right Switch", 0, 0);
        button(kGotoLeft, "Goto Left Switch", 0, 1);
        button(kMoveRight, "Move Right", 1, 0);
        button(kMoveLeft, "Move Left", 1, 1);
        button(kGotoPosition, "Goto Position", 2, 0);
        button(kGetPosition, "Get Position", 2, 1);
        edit(kOffsetEdit, "Current Offset (%)");
        edit(kTimeOutEdit, "Time Out (s)");
        edit(kSpeedEdit, "Speed (mm/s)");
        edit(kDistanceEdit, "Distance");
        edit(kPositionEdit, "Position");
        auto* clock = new QCheckBox("Use Local Clock", this);
        SetDlgItem(clock, kLocalClock);
        grid->addWidget(clock, row, 0);
        auto* useSpeed = new QCheckBox("Goto using Speed value", this);
        SetDlgItem(useSpeed, kUseSpeed);
        grid->addWidget(useSpeed, row++, 1);
        auto* status = new QLabel("Status messages will appear here", this);
        status->setFrameShape(QFrame::Panel);
        status->setFrameShadow(QFrame::Sunken);
        SetDlgItem(status, kStatusText);
        grid->addWidget(status, row++, 0, 1, 4);
        // By now row is 7, an empty row that takes up spare height and keeps the controls together
        // at the top.
        grid->setRowStretch(row, 1);
        clock->hide();
    }

    // The page's control ids and the test's operations share names but are separate enums, so each
    // is translated explicitly. An unknown id returns without starting anything.
    void OnButton(UINT id) {
        switch (id) {
        case kGotoRight:
            m_Test.SetOperation(CScrewTestC::kGotoRight);
            break;
        case kGotoLeft:
            m_Test.SetOperation(CScrewTestC::kGotoLeft);
            break;
        case kMoveRight:
            m_Test.SetOperation(CScrewTestC::kMoveRight);
            break;
        case kMoveLeft:
            m_Test.SetOperation(CScrewTestC::kMoveLeft);
            break;
        case kGotoPosition:
            m_Test.SetOperation(CScrewTestC::kGotoPosition);
            break;
        case kGetPosition:
            m_Test.SetOperation(CScrewTestC::kGetPosition);
            break;
        default:
            return;
        }
        // Comes after SetOperation so that the choice is in place when the run begins. The click
        // itself only asks the host for a start; the host then starts the run.
        PressStartTest(1);
    }

    // Without preferences the offset falls back to the engine's default and the other values to
    // zero. With them, each key gets the same fallback as its default.
    void LoadParams(int reset) {
        CKxPrefs* prefs = GetPrefs();
        const int offsetDefault = static_cast<int>(KxBallScrewC::GetDefaultCurrentOffsetPercent());
        int clock = 0, offset = offsetDefault;
        double timeOut = 0, speed = 0, distance = 0, position = 0;
        if (prefs) {
            clock = prefs->LoadUsrParam("UseLocalClock", 0, reset);
            offset = static_cast<int>(
                prefs->LoadUsrParam("Offset", static_cast<double>(offsetDefault), reset));
            timeOut = prefs->LoadUsrParam("TimeOut", 0.0, reset);
            speed = prefs->LoadUsrParam("Speed", 0.0, reset);
            distance = prefs->LoadUsrParam("Distance", 0.0, reset);
            position = prefs->LoadUsrParam("Position", 0.0, reset);
        }
        static_cast<QCheckBox*>(GetDlgItem(kLocalClock))->setChecked(clock != 0);
        m_Offset.SetValue(static_cast<double>(offset));
        // Converting a negative double to an unsigned type is undefined in C++, so negative values
        // become 0 first. A stored -3 gives 0, and 12.9 gives 12.
        m_TimeOut.SetValue(static_cast<UINT>(timeOut < 0 ? 0 : timeOut));
        m_Speed.SetValue(speed);
        m_Distance.SetValue(distance);
        m_Position.SetValue(position);
        for (CKxEdit* e : {&m_Offset, &m_TimeOut, &m_Speed, &m_Distance, &m_Position})
            e->ConvertBetweenUnits();
        // Each load also replaces whatever status was showing, so a reset removes the message of
        // the last run.
        m_Status.SetValue(Text(CScrewTestC::kStrIdle).c_str());
    }

    CKxEdit m_Offset;
    CKxEdit m_TimeOut;
    CKxEdit m_Speed;
    CKxEdit m_Distance;
    CKxEdit m_Position;
    CKxInfo m_Status;
    std::unique_ptr<CWarning> m_pWarning;
    BuslinkC* m_pTransport = nullptr;
    ZADControlObjectProviderC m_Provider;
    std::unique_ptr<CScrewDeviceC> m_pDevice;
    // Declared last, so it is constructed after the members it may reach through the page and
    // destroyed before the adapter and the provider.
    CScrewTestC m_Test;
};

} // namespace

// Has to stand in this source file, since the class is in an unnamed namespace and cannot be named
// from another one.
RIGBENCH_DECLARE_TEST(CscrewpagePage)
