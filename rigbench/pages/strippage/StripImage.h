#pragma once
// The strip image builder: before a calibration strip is exposed, a copy of
// the selected 1-bit test image with a banner text burnt into it. The text
// is composed on the page's test thread (BannerText); the image work (load,
// draw the text, save as a Group 4 TIFF) runs on the worker thread
// CreateImageC, so that the next strip's image is made while the current
// strip exposes.
//
// The worker works on its own copy of the job, taken only while it is not
// running (StartCreateImage waits for that).
#include <atomic>
#include <cstdint>
#include <string>

#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxThread.h"
#include "platform/sync.h"

class CBannerParams;
class CPlateParams;

namespace strippage {

class CreateImageJobC {
public:
    virtual ~CreateImageJobC() = default;

    std::string m_Source;      // the selected test image
    std::string m_Destination; // the strip image made from it
    std::string m_Text;        // the banner text
    int m_SaveChunky = 2;      // SaveDIB2's sixth argument
    int m_Format = 0;          // SaveDIB2's format: 4 (Group 4) once a job is filled
    // The text box and the tile step, millimetres on the image.
    double m_Left = 0, m_Top = 0, m_Right = 0, m_Bottom = 0;
    double m_StepAcross = 0, m_StepDown = 0;
    int m_SavePhotometric = 0;
    int m_bSingleLine = 0;
    int m_FlagInput1 = 0, m_FlagInput2 = 0; // 0: top-down (16), no size limit (8)
    double m_Angle = 0;                     // degrees
    int m_FontSize = 6;                     // points
    uint32_t m_Background = 0xFFFFFF;       // white
};

// The text flags of TextInDIB2 for a job: repeat across, and the others as
// the job says.
uint32_t TextFlags(const CreateImageJobC& job);

class CreateImageC : public KxThreadC {
public:
    class ListenerC {
    public:
        virtual ~ListenerC() = default;
        virtual KxErrors::KxErrorT NotifyComplete(KxErrors::KxErrorT result) = 0;
    };

    CreateImageC();
    ~CreateImageC() override;

    // Starts the worker on a copy of the job once the previous job has
    // ended, waiting at most timeoutMs (2013 then).
    KxErrors::KxErrorT StartCreateImage(CreateImageJobC* job, unsigned long timeoutMs);
    // The result goes to the listener unless the cancel event is set.
    void SetListener(ListenerC* listener, plat::Waitable* cancel);
    KxErrors::KxErrorT NotifyComplete(KxErrors::KxErrorT result);

protected:
    KxErrors::KxErrorT run() override;

private:
    KxLogStreamC m_Log;
    CreateImageJobC m_Job; // written only while the worker is not running
    std::atomic<ListenerC*> m_pListener{nullptr};
    std::atomic<plat::Waitable*> m_pCancel{nullptr};
};

// The banner text of one strip (see the page): engine name, time, file,
// resolution, power, plate, the banner's own text; with multiLine the parts
// up to the power each end their line, and the banner's own text follows
// the plate on its line.
std::string BannerText(const std::string& engineName, const std::string& imagePath, double power,
                       const CPlateParams* plate, const std::string& ownText, bool multiLine);

} // namespace strippage
