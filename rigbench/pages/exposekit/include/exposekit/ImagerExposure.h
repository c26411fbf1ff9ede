#pragma once
// The imager exposures of the test pages that expose plates (the strip page
// and the slur page): obtaining the host's imager client, listening to the
// imager's messages, starting one exposure from an expose description,
// waiting for its end, deleting its files and detaching.
//
// The page supplies the expose description and decides what comes before and
// after each exposure. What differs between the pages is an ExposeVariantT.
// The page itself is reached through ExposePageI: its reports to the host
// and its test thread (whose end event is the run's cancel).
//
// A run: BeginRun; Attach; per exposure StartExposure then WaitForExposure;
// Detach; DeleteImageFiles for the last exposure.
//
// Threads: the run (everything above) on the page's test thread; the listener
// operations on the imager client's thread. They share the end-expose event,
// the test's end event, the imager-died flag, the imager error code and the
// client pointer (atomics, read by the run after a wait).
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxImagerControl.h"
#include "platform/sync.h"
#include "rigbench/RigbenchImager.h"

namespace exposekit {

// The strings both pages show for their exposures (their ids in each page's
// string table).
enum : unsigned {
    kStrImageExposeFailed = 111, // "Image Expose Failed."
    kStrNoDeviceIndex = 122,     // "Failed to get Device Index."
    kStrNoImager = 123,          // "Problem launching Imager."
    kStrImagerDied = 124,        // "Imager has died."
    kStrImagerError = 125,       // "There was an error executing imager."
    kStrProgramError = 126,      // "An error has occured in the program."
    kStrImagerText = 128,        // "Imager:", followed by a text of the imager
    kStrStartingExposure = 129,  // "Starting Exposure..."
};
// The English text of one of the ids above ("" for another).
const char* CommonString(unsigned id);

// A page's string table: its own texts; an entry without a text takes the
// common one of its id.
struct PageStringT {
    unsigned id;
    const char* text;
};
class PageStringsC {
public:
    template <std::size_t N>
    explicit PageStringsC(const PageStringT (&table)[N]) : m_pTable(table), m_Count(N) {}
    // The text of an id ("" when the table has none).
    const char* Text(unsigned id) const;
    std::vector<unsigned> Ids() const;

private:
    const PageStringT* m_pTable;
    std::size_t m_Count;
};

// The host's current plate, as the expose descriptions need it.
struct PlateValuesT {
    double fast = 0, slow = 0, thickness = 0; // millimetres
    int type = 0;                             // 0 negative working, 1 positive
};
// Reads the plate's fast-scan size, slow-scan size, thickness and type, in
// that order; the first failing getter's code is stacked under `where` with
// "from PlateParams->Get...()" and returned. 2100, not stacked, when the
// host has no plate parameters.
KxErrors::KxErrorT ReadPlate(const char* where, PlateValuesT& out);

// What the page gives the exposures: its reports and its test thread.
class ExposePageI {
public:
    virtual ~ExposePageI() = default;
    virtual void Status(unsigned id, const char* text = nullptr) = 0;
    virtual void AlertStatus(unsigned id, const char* text = nullptr) = 0;
    virtual void ErrorStatus(unsigned id, const char* text = nullptr) = 0;
    virtual void Progress(int percent) = 0;
    // Sets the test's end event: the run stops at its next check.
    virtual void EndTest() = 0;
    virtual bool IsTestEnded() = 0;
    // Waits for the object or the test's end event: 0 the object, 1 the end
    // event, 258 the time-out, anything else a failure.
    virtual unsigned long WaitOnTest(plat::Waitable* object, unsigned long ms) = 0;
    // One log line: kind (" INFO: ", " WARNING: ", " ERROR: "), where, text;
    // written when level is below the debug level.
    virtual void Log(unsigned level, const char* kind, const char* where,
                     const std::string& text) = 0;
    virtual unsigned GetDebugLevel() = 0;
    // The test's name (the imager's who-am-I answer).
    virtual const char* GetTestName() = 0;
};

// The points in which the two pages' exposures differ.
struct ExposeVariantT {
    const char* className = "";          // begins every log location ("CStrippage")
    bool showEngineState = false;        // imager code 250 shown as the engine state
    bool imageIsExposureFile = false;    // a generated image is deleted with the exposure
    KxErrors::KxErrorT deleteError = {}; // stacked for a failed deletion; 0: the system error
    KxErrors::KxErrorT diedResult = KxErrors::KxErrorT(2999);
};

// What a wait returns when the test's end event (a cancel, an imager error or
// the imager's death) ended it: no exposure follows.
constexpr KxErrors::KxErrorT kCancelled = KxErrors::KxErrorT(2050);

class ImagerExposureC : public RigbenchImagerUserC::ImagerListenerC {
public:
    static constexpr KxErrors::KxErrorT kErrorFromImager = KxErrors::KxErrorT(2206);
    static constexpr KxErrors::KxErrorT kImagerHasDied = KxErrors::KxErrorT(2207);

    ImagerExposureC(ExposePageI& page, const ExposeVariantT& variant);
    ~ImagerExposureC() override;
    ImagerExposureC(const ImagerExposureC&) = delete;
    ImagerExposureC& operator=(const ImagerExposureC&) = delete;

    // Resets the end-expose event, the imager-died flag and the error code.
    void BeginRun();
    // The device index and the host's transport given up (the first steps
    // of Attach, for a run that takes them before its other settings). A
    // failure is stacked under "<class>::Run(): " and shown (122); its code
    // is returned.
    KxErrors::KxErrorT TakeDevice();
    // The device index and the host's transport given up (unless TakeDevice
    // did so), the client with this listener attached. A failure is stacked
    // under "<class>::Run(): " and shown (122 or 123); its code is returned.
    KxErrors::KxErrorT Attach();
    // Detaches from the client (0 when none).
    KxErrors::KxErrorT Detach();

    // Starts the exposure of the filled description: the client writes the
    // control and job files and sends the job; their paths (and, with
    // generatedImage, the image's) become the exposure's files, also when
    // the start failed. The files' texts are logged. StartExpose's result.
    KxErrors::KxErrorT StartExposure(const ICFC::ExposeInfoC& info, bool generatedImage);
    // Waits for the end of the exposure or the test's end: at its end the
    // files are deleted (the deletion's result); when the test's end event
    // ended it, kCancelled and the files left for the final clean-up. A failed wait: the system
    // error.
    KxErrors::KxErrorT WaitForExposure();
    // Deletes the exposure's files (image, control file, job file), clearing
    // each name; the code of the last failed deletion, or 0.
    KxErrors::KxErrorT DeleteImageFiles();

    int HasImagerDied() const { return m_bImagerDied.load(); }
    KxErrors::KxErrorT GetImagerError() const { return m_ImagerError.load(); }
    RigbenchImagerUserC* GetImager() const { return m_pImager.load(); }
    plat::Event& GetEndExposeEvent() { return m_EndExpose; }
    std::string Where(const char* function) const;

    // The listener.
    KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) override;
    KxErrors::KxErrorT NotifyImagerDied(const char* reason) override;
    KxErrors::KxErrorT SetImagerUser(RigbenchImagerUserC* imager) override;

private:
    void LogFile(const char* label, const std::string& path);

    ExposePageI& m_Page;
    ExposeVariantT m_Variant;
    plat::Event m_EndExpose{false, false};
    std::atomic<RigbenchImagerUserC*> m_pImager{nullptr};
    unsigned m_Device = 0;
    bool m_bDeviceTaken = false;
    std::atomic<int> m_bImagerDied{0};
    std::atomic<KxErrors::KxErrorT> m_ImagerError{KxErrors::e_NoError};
    std::string m_ImageFile, m_ControlFile, m_JobFile;
};

// The text of the system's last error in the foundation's form, and its
// code (0 when there is none).
KxErrors::KxErrorT LastSystemError();

} // namespace exposekit
