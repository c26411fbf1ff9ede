// A stand-in for the test host that scripts/rigbench starts in the host's
// place (RIGBENCH_HOST_PROGRAM): from the host's folder it loads the system
// tests as the host does, takes the calibration strip page with its default
// settings (the default test image, the first plate of the plate list, the
// banner's defaults), runs it with a strip count of its own and ends with 0
// when the page reports "Test Completed OK.". It prints the banner box in
// the test image's pixels ("banner X0,Y0,X1,Y1") for the capture compare.
//   strip_host_driver [STRIPS]
#include <QApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KxErrorC.h"
#include "platetest/dialogs.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbench/RigbenchParams.h"
#include "rigbenchcore/HostLogic.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace {

class Recorder : public CTestMessageTarget {
public:
    // What the host shows of a message: the page's string with the
    // message's text.
    void OnTestMessage(const CTestMessage& message) override {
        char* string = page ? page->GetString(RigbenchMsg::HighWord(message.m_wParam)) : nullptr;
        const std::string text = RigbenchHost::StatusText(string ? string : "", message.Text());
        CComponentTest::ReleaseString(string);
        if (!text.empty()) std::printf("  page %#x: %s\n", unsigned(message.m_Code), text.c_str());
        std::fflush(stdout);
        if (message.m_Code == RigbenchMsg::kStatus) lastStatus = text;
        ended = ended || message.m_Code == RigbenchMsg::kTestEnded;
    }
    CComponentTest* page = nullptr;
    std::string lastStatus;
    bool ended = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const unsigned strips = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 2u;
    CRigbenchParams host;
    CPlateParams* plate = nullptr;
    CStripParams* stripParams = nullptr;
    CBannerParams* banner = nullptr;
    if (host.GetPlateParams(&plate) || plate->Load(0) || host.GetStripParams(&stripParams) ||
        stripParams->Load(0) || host.GetBannerParams(&banner) || banner->Load(0)) {
        std::fprintf(stderr, "strip_host_driver: the host's settings cannot be read\n");
        return 2;
    }
    stripParams->m_Count = strips;
    const double pxPerMm = 2540 / 25.4;
    std::printf("banner %ld,%ld,%ld,%ld\n", std::lround(banner->m_OriginX * pxPerMm),
                std::lround(banner->m_OriginY * pxPerMm),
                std::lround((banner->m_OriginX + banner->m_Width) * pxPerMm),
                std::lround((banner->m_OriginY + banner->m_Height) * pxPerMm));
    std::fflush(stdout);

    auto table = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(table.data(), int(table.size()));
    if (loader.LoadDLLTests("System Tests") != 0) {
        std::fprintf(stderr, "strip_host_driver: the system tests do not load\n");
        return 2;
    }
    CComponentTest* page = nullptr;
    for (int i = 0; i < loader.GetCount(); ++i)
        if (std::string(loader.GetTest(i)->GetTestName()) == "CalStrip") page = loader.GetTest(i);
    if (!page || !page->Create(nullptr)) {
        std::fprintf(stderr, "strip_host_driver: no calibration strip page\n");
        return 2;
    }
    Recorder recorder;
    recorder.page = page;
    page->SetPostInbox(recorder.GetInbox());
    page->OnUpdateContent(0, nullptr);
    if (!page->RunTest(nullptr)) {
        std::fprintf(stderr, "strip_host_driver: the run did not start\n");
        return 2;
    }
    (void)platetest::WaitFor([&] { return recorder.ended; }, 30 * 60 * 1000);
    const bool passed = recorder.ended && recorder.lastStatus == "Test Completed OK.";
    if (!passed) {
        KxErrorC* top = KxErrorC::GetStack();
        if (!KxErrorC::IsEmpty(top)) {
            char* text = top->ToString(false, false);
            std::fprintf(stderr, "strip_host_driver: %s\n", text ? text : "");
            delete[] text;
        }
    }
    (void)page->StopTest();
    loader.UnloadAll();
    std::printf("strip run %s\n", passed ? "completed" : "FAILED");
    return passed ? 0 : 1;
}
