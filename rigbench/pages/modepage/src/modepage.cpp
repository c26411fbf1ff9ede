// The "Engine Modes" page: the window of the engine mode run (CModeRunC) and
// the engine objects of one run.
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <memory>
#include <new>

#include "BallScrew.h"
#include "ControlObjectProvider.h"
#include "CoverMonitor.h"
#include "KxBallScrew.h"
#include "KxErrorC.h"
#include "KxInfoWnd.h"
#include "KxStatus.h"
#include "ModeRun.h"
#include "enginekit/PageSupport.h"
#include "PlateHandler.h"
#include "SetterstatusBitVector.h"
#include "platform/clock.h"
#include "rigbench/Rigbench.h"

using namespace KxErrors;

namespace {

constexpr const char* kAllocateWhere = "CSerratModePage::AllocateResources(): ";

// The transport, the control objects and the plate handler of one run.
class CModeDevicesC : public ModeDevicesI {
public:
    // Stores only the page reference. Nothing is attached until Allocate, so the page can build
    // this object before its own constructor has finished.
    explicit CModeDevicesC(CComponentTest& page) : m_Page(page) {}
    ~CModeDevicesC() override { Release(); }

    // Builds the run's objects in the order they depend on each other: transport, control objects,
    // then plate handler. The first failure skips the later steps and falls through to the Release
    // at the end. The run passes itself as both status and errors, so the handler reports back
    // into CModeRunC while it exists.
    KxErrorT Allocate(unsigned flags, void* event, ModePageI& page,
                      StatusMonitorCommonC::StatusNotificationListenerC& status,
                      ErrorListenerC& errors) override {
        // A failed attach returns without Release, since neither the control objects nor the
        // handler have been set up at this point.
        if (KxErrorT rc =
                enginekit::AttachTransport(m_Page, "CSerratModePage::Attach", m_pTransport))
            return rc;
        KxErrorT rc = m_Provider.Init(*m_pTransport, flags, event);
        if (rc == e_NoError) {
            rc = m_pTransport->WaitForTransportReady(static_cast<KxHandle>(event), 10000);
            if (rc) {
                (void)KxErrorC::Stack(kAllocateWhere, rc,
                                      page.Text(CModeRunC::kStrNotReady).c_str());
                page.ErrorStatus(113);
            }
        }
        if (rc == e_NoError) {
            // The nothrow form gives a null pointer when memory runs out, which the check below
            // turns into an error code instead of an exception leaving the run.
            m_pHandler.reset(new (std::nothrow)
                                 KxBrakkaPlateHandlerC(m_Provider, &errors, event, &status));
            if (!m_pHandler) {
                rc = static_cast<KxErrorT>(33326);
                page.Log(" ERROR: ", kAllocateWhere, "Failed to create KxPlateHandler object.");
                (void)KxErrorC::Stack(kAllocateWhere, rc,
                                      "Failed to create KxPlateHandler object.");
            }
        }
        // The run returns at once when Allocate fails and does not call Release itself, so a
        // half-built set has to be taken down here.
        if (rc) Release();
        return rc;
    }

    // Takes down in the reverse order of Allocate, because the handler was built on the provider
    // and the provider was initialised on the transport. It is called again by the destructors
    // after a run has already released, so each step has to bear being repeated. The run stops its
    // position thread first, as that thread reads the ball screw through this object.
    void Release() override {
        m_pHandler.reset();
        (void)m_Provider.DestroyObjects();
        enginekit::DetachTransport(m_pTransport);
    }

    void EnableClamp(int on) override {
        if (m_pHandler) m_pHandler->EnableClamp(on);
    }
    // Needs a successful Allocate before it, as the handler is used unchecked. The one end event
    // is passed for all three event arguments.
    KxErrorT LoadPlate(void* event) override {
        return m_pHandler->LoadPlate(0.3, 0.38, 0.15, event, event, event, 1, 1, 0);
    }
    KxErrorT UnloadPlate(void* event) override {
        return m_pHandler->UnloadPlate(0.0, 0.0, event, event, event, 1, 1, 0, 1);
    }
    // UpdatePositions asks this before it reads the switches or the position, because those calls
    // use the pointer without a check. The cover switch follows the same rule in the run's cover
    // loop.
    bool HasBallScrew() override { return m_Provider.m_pBallScrew != nullptr; }
    bool HasCoverSwitch() override { return m_Provider.m_pCoverSwitch != nullptr; }
    KxErrorT IsCoverOpen(void* event, int& open) override {
        return m_Provider.m_pCoverSwitch->IsCoverOpen(event, open);
    }
    KxErrorT PositionKnown() override { return m_Provider.m_pBallScrew->PositionKnown(); }
    KxErrorT GetPosition(double& metres) override {
        return m_Provider.m_pBallScrew->GetPosition(metres);
    }
    // The mask limits the read to the two end switches. Both outputs are written even when the
    // read fails, so the caller must look at the result first, as UpdatePositions does. Two false
    // values with no error mean the carriage is at neither switch, and the caller then asks for
    // the position.
    KxErrorT ReadSwitches(void* event, bool& atRight, bool& atLeft) override {
        SetterstatusBitVectorC status, mask;
        mask.Set(SetterstatusBitVectorC::BallScrew_AtLeft, true);
        mask.Set(SetterstatusBitVectorC::BallScrew_AtRight, true);
        const KxErrorT rc = m_Provider.m_pBallScrew->ReadCondition(
            event, m_pTransport->GetMinCommandTimeoutMS(), status, mask);
        atRight = status[SetterstatusBitVectorC::BallScrew_AtRight];
        atLeft = status[SetterstatusBitVectorC::BallScrew_AtLeft];
        return rc;
    }
    KxErrorT GotoLimit(const CallBackT& cb, int direction, unsigned long& t) override {
        return m_Provider.m_pBallScrew->GotoLimit(
            cb, static_cast<BallScrewC::DirectionT>(direction), t);
    }
    // The plain park number is cast to the screw's own type unchecked. The run passes 0 to reach a
    // known position in the preamble and 3 for the final park of the shipping and user modes.
    KxErrorT ForcePark(void* event, const CallBackT& cb, unsigned long& t, bool* moving,
                       int park) override {
        return m_Provider.m_pBallScrew->ForcePark(event, cb, t, moving,
                                                  static_cast<KxBallScrewC::ParkT>(park));
    }
    uint64_t GetUserCallBackMagic() override {
        return m_Provider.m_pBallScrew->GetUserCallBackMagic();
    }
    unsigned long GetMinCommandTimeoutMS() override {
        return m_pTransport->GetMinCommandTimeoutMS();
    }
    // Mend: the provider's StopDevices ignores its time-out and returns
    // before the ball screw's stop has taken effect, and the run releases
    // the devices next, which would destroy a ball screw that is still
    // moving. The screw is polled here until it is idle (at most 10 s).
    KxErrorT StopDevices(unsigned flags) override {
        // In a cancelled run this can be called twice, first by the position thread as soon as it
        // sees the cancel and again by the run after its waits.
        const KxErrorT rc = m_Provider.StopDevices(
            static_cast<ZADControlObjectProviderC::FlagsT>(flags), 0xFFFFFFFFul);
        // Counts only the sleeps: 10000 / 20 gives at most 500 polls. Any status other than not
        // idle ends the wait, including another error. Running out of polls is not reported, as
        // the result is the provider's own.
        for (int waited = 0; m_Provider.m_pBallScrew && waited < 10000; waited += 20) {
            if (m_Provider.m_pBallScrew->GetStatus(0, nullptr) != e_BallScrew_StateMachineNotIdle)
                break;
            plat::sleep_ms(20);
        }
        return rc;
    }

private:
    CComponentTest& m_Page;
    BuslinkC* m_pTransport = nullptr;
    ZADControlObjectProviderC m_Provider;
    std::unique_ptr<KxBrakkaPlateHandlerC> m_pHandler;
};

// The page tests repeat several of these numbers to find the controls, so a change here has to be
// made there too.
enum : UINT {
    kDialog = 2006,
    kServiceMode = 1001,
    kShippingMode = 1002,
    kUserMode = 1003,
    kTiltText = 1007,
    kCrossBarText = 1008,
    kScrewText = 1009,
    kStatusText = 1010,
    kNote = 1011,
};

// Joins the window to the run. A button stores the mode and asks for a start, DoRunTest hands
// control to CModeRunC, and the run calls back through ModePageI for texts, warnings and the end
// event. Those calls can come from the run or its position thread, so the ones that touch controls
// are passed on to the window's thread.
class CSerratModePage : public CComponentTest, public ModePageI {
public:
    explicit CSerratModePage(QWidget* parent)
        : CComponentTest(kDialog, "Engine Modes", parent, true, 0xFFFFFFFFul),
          m_Tilt("", CKxInfoWnd::kNoPostfix, 0, nullptr),
          m_CrossBar("", CKxInfoWnd::kNoPostfix, 0, nullptr),
          m_Screw("", CKxInfoWnd::kNoPostfix, 0, nullptr),
          m_Status("", CKxInfoWnd::kNoPostfix, 0, nullptr), m_Devices(*this),
          m_Run(*this, m_Devices) {
        SetTitle("Engine Modes");
        // The run fetches these by id through Text. It appends the error's text directly to "Test
        // Failed", with no separator, and the tests check for that as well as for the wording of
        // several others.
        static const std::pair<UINT, const char*> strings[] = {
            {112, "GetTransportBusParams failed"},
            {113, "Attaching to Transport Bus ..."},
            {114, "Attach failed"},
            {117, " "},
            {118, "Transport Bus did not come ready"},
            {130, "Testing ... please wait"},
            {131, "Test Complete"},
            {132, "Test Failed"},
            {135, "Test was cancelled"},
            {143, "This test cannot run in In-situ mode while the cover is open. Please check that "
                  "the cover is closed and then click OK to continue, or click Cancel to stop the "
                  "test."},
            {152, "Machine components are in the requested state"},
            {155, "Putting ZAD engine into safe mode for Shipping"},
            {156, "Putting ZAD engine into safe mode for Servicing"},
            {157, "Restoring the ZAD Engine to default position."},
            {158, "Setting ZAD engine components to known good state."},
        };
        for (const auto& [id, text] : strings)
            SetString(id, text);
        m_TestData.m_bSystemTest = 1;
        m_TestData.m_bRunDisabled = 1;
        m_TestData.m_bPokeDisabled = 1;
        m_TestData.m_bInSituOnly = 1;
        m_TestData.m_bBenchOnly = 0;
        m_TestData.m_bHasDefaults = 0;
        BuildDialog();
    }

    ~CSerratModePage() override {
        (void)StopTest();
        m_Devices.Release();
    }

    BOOL OnInitDialog() override {
        CComponentTest::OnInitDialog();
        for (CKxInfo* info : {&m_Tilt, &m_CrossBar, &m_Screw, &m_Status}) {
            const UINT id = info == &m_Tilt       ? kTiltText
                            : info == &m_CrossBar ? kCrossBarText
                            : info == &m_Screw    ? kScrewText
                                                  : kStatusText;
            info->SubclassDlgItem(id, this);
            info->SetValue("");
        }
        GetDlgItem(kNote)->hide();
        // Made once and kept if the dialog is initialised again. Until it exists, Warn answers as
        // if the operator had cancelled.
        if (!m_pWarning) m_pWarning = std::make_unique<CWarning>("", nullptr, 0, 1, 0);
        int engineer = 0;
        CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        // With no host, or when the query fails, the user counts as no engineer, whatever the
        // failed call may have written.
        if (!host || host->IsEngineer(&engineer) != e_NoError) engineer = 0;
        // Visibility is settled here, while EnableButtons changes only the enabled state. For a
        // user who is no engineer the shipping button therefore stays hidden even when it is
        // enabled.
        GetDlgItem(kShippingMode)->setVisible(engineer != 0);
        GetDlgItem(kShippingMode)->setEnabled(engineer != 0);
        return TRUE;
    }

    BOOL OnApply() override {
        m_bParamsChanged = 0;
        return TRUE;
    }

    void EnableButtons(int enable) override {
        GetDlgItem(kServiceMode)->hide();
        GetDlgItem(kShippingMode)->setEnabled(enable != 0);
        GetDlgItem(kUserMode)->setEnabled(enable != 0);
    }

    KxErrorT DoRunTest() override { return m_Run.Run(); }

    // --- ModePageI ---------------------------------------------------------------
    std::string Text(unsigned id) override { return enginekit::PageText(*this, id); }
    void ShowText(const std::string& text) override { Show(m_Status, text); }
    void ShowPosition(const std::string& text) override { Show(m_Screw, text); }
    void Status(unsigned id, const char* text = nullptr) override {
        CComponentTest::Status(id, text);
    }
    void ErrorStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::ErrorStatus(id, text);
    }
    void RepeatStatus(unsigned id) override { CComponentTest::RepeatStatus(id); }
    // Returns true when the run should stop. That is also the starting value, so a missing warning
    // box ends the cover loop instead of repeating it for ever. The answer is written through a
    // reference to a local, so the call must have finished on the window's thread before the
    // return.
    bool Warn(const std::string& text) override {
        bool notOk = true;
        enginekit::OnWindowThread(*this, [&] {
            if (!m_pWarning) return;
            m_pWarning->SetText(text.c_str());
            notOk = m_pWarning->Warn(0, 0) != FALSE;
        });
        return notOk;
    }
    void ResetWarning() override {
        enginekit::OnWindowThread(*this, [&] {
            if (m_pWarning) m_pWarning->Reset();
        });
    }
    KxHandle EndEvent() override { return GetEndEvent(); }
    bool Ended() override { return IsEndEventSignalled(); }
    // The sleep does not watch the end event. ScrewStep uses it for 100 ms between tries and
    // checks for a cancel after the next refused start.
    void Sleep(unsigned long ms) override { (void)SleepEx(ms, false); }
    void Log(const char* kind, const char* where, const char* text) override {
        LogLine(1, kind, where, text);
    }

private:
    void BuildDialog() {
        auto* grid = new QGridLayout(this);
        auto button = [&](UINT id, const char* text, int mode, int row) {
            auto* b = new QPushButton(text, this);
            SetDlgItem(b, id);
            grid->addWidget(b, row, 0);
            // The mode is set before the start is requested, because the run reads it to choose
            // its preamble, texts and commands. It is captured by value, since the helper's
            // parameter is gone by the time of a click.
            QObject::connect(b, &QPushButton::clicked, this, [this, mode] {
                m_Run.SetMode(mode);
                PressStartTest(1);
            });
        };
        button(kServiceMode, "Enter Service Mode", CModeRunC::kService, 0);
        button(kShippingMode, "Enter Shipping Mode", CModeRunC::kShipping, 1);
        button(kUserMode, "Enter User Mode", CModeRunC::kUser, 2);
        auto text = [&](UINT id, const char* label, int row) {
            grid->addWidget(new QLabel(label, this), row, 1);
            auto* value = new QLabel(this);
            value->setFrameShape(QFrame::Panel);
            value->setFrameShadow(QFrame::Sunken);
            value->setMinimumWidth(260);
            SetDlgItem(value, id);
            grid->addWidget(value, row, 2);
        };
        text(kTiltText, "Tilt Table:", 0);
        text(kCrossBarText, "Cross Bar:", 1);
        text(kScrewText, "Ball Screw:", 2);
        text(kStatusText, "Status:", 3);
        auto* note = new QLabel("The tilt table must be empty and the clamp open before the table "
                                "is lowered.",
                                this);
        SetDlgItem(note, kNote);
        grid->addWidget(note, 4, 0, 1, 3);
        // The empty row 5 takes up spare height, which keeps the controls and the note together at
        // the top.
        grid->setRowStretch(5, 1);
        GetDlgItem(kServiceMode)->hide();
    }

    // Queues the change for the window's thread and returns at once, so a control may still show
    // its old text just after the call. The text is copied because the caller's string may be gone
    // by then; the control is a member of the page and can be held by reference.
    void Show(CKxInfo& info, const std::string& text) {
        QMetaObject::invokeMethod(
            this, [&info, text] { info.SetValue(text.c_str()); }, Qt::QueuedConnection);
    }

    CKxInfo m_Tilt;
    CKxInfo m_CrossBar;
    CKxInfo m_Screw;
    CKxInfo m_Status;
    std::unique_ptr<CWarning> m_pWarning;
    // Must stay declared before m_Run, which takes a reference to it. Members are destroyed in
    // reverse order, so the run and its position thread end while the devices object still exists.
    CModeDevicesC m_Devices;
    CModeRunC m_Run;
};

} // namespace

RIGBENCH_DECLARE_TEST(CSerratModePage)
