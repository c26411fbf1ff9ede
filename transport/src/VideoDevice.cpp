// Expose-data records: defaults, the refusal of the generic record on a
// computer-to-plate device, and the printers.
#include <iomanip>
#include <sstream>

#include "KxDMAVideoDevice.h"

using namespace KxErrors;

// Sets expose-data records to known defaults and prints them to a plain stream or to the log. The
// derived record builds on the base in both: its defaults and its printer run the base's part
// first and then add the private data. Log output is first rendered as text by the plain-stream
// printers and then handed on line by line, so a change to those printers changes the log as well.
void KxDMAVideoDeviceC::VideoExposeDataC::SetDefaults() {
    m_nPixelCount = 0;
    m_nBytesPerLine = 0;
    m_nLineCount = 0;
    m_nSizeImageBytes = 0;
    m_nTopMargin = 0;
    m_nBottomMargin = 0;
    m_nLeftMargin = 0;
    m_nRightMargin = 0;
    m_nResolutionUnit = 2;
    m_nResolution1 = 2540;
    m_nResolution1Divisor = 1;
    m_nResolution0 = 2540;
    m_nResolution0Divisor = 1;
    m_bBitOrder = 0;
    m_bBigEndian = 0;
    m_bInverseVideo = 0;
    m_bMarginColor = 0;
    m_bStripBytes = 0;
}

// The order matters: the private data is replaced by a fresh value before SetPrivateDefaults runs,
// as the other way round would wipe what that call had set.
void CtPDMAVideoDeviceC::ZaDExposeDataC::SetDefaults() {
    VideoExposeDataC::SetDefaults();
    m_PrivateData = PrivateDataC{};
    SetPrivateDefaults();
}

// Refuses every call without looking at its arguments, so no listener is called and the record is
// left as it was.
KxErrorT CtPDMAVideoDeviceC::SetExposeData(void*, VideoExposeDataC&, DMAPreloadListenerC* const,
                                           JobCompleteListenerC* const, uint32_t, uint32_t) {
    return e_UnknownError;
}

namespace {

// Prints a value in both bases: 2540 comes out as 9ec, padded to 8 places, then 2540 in brackets.
// The width covers the hex field alone, and the fill is whatever the stream already has.
template <typename T> void HexLine(std::ostream& os, const char* label, T value) {
    os << label << std::hex << std::setw(8) << value << ", (" << std::dec << value << ")"
       << std::endl;
}

// Any non-zero value counts as TRUE, not just 1.
void BoolLine(std::ostream& os, const char* label, int32_t value) {
    os << label << (value ? "TRUE" : "FALSE") << std::endl;
}

// Restores the stream's format flags and fill character, the two parts of its
// format state that printing changes (each width applies to one field only,
// and the precision is left alone).
class FormatSaver {
public:
    // Keeps a reference to the stream, so the stream has to outlive the saver.
    explicit FormatSaver(std::ostream& os) : m_Os(os), m_Flags(os.flags()), m_Fill(os.fill()) {}
    // Restoring in the destructor covers an early exit by exception too.
    ~FormatSaver() {
        m_Os.flags(m_Flags);
        m_Os.fill(m_Fill);
    }

private:
    std::ostream& m_Os;
    std::ios::fmtflags m_Flags;
    char m_Fill;
};

} // namespace

std::ostream& operator<<(std::ostream& os, const KxDMAVideoDeviceC::VideoExposeDataC& data) {
    // HexLine leaves the stream in decimal, which may not be the caller's base; the saver puts the
    // caller's own back on return.
    FormatSaver saver(os);
    os << "KxDeviceC::VideoExposeDataC = {" << std::endl;
    HexLine(os, "m_nBytesPerLine = 0x", data.m_nBytesPerLine);
    HexLine(os, "m_nPixelCount = 0x", data.m_nPixelCount);
    HexLine(os, "m_nLineCount = 0x", data.m_nLineCount);
    HexLine(os, "m_nSizeImageBytes = 0x", data.m_nSizeImageBytes);
    HexLine(os, "m_nTopMargin = 0x", data.m_nTopMargin);
    HexLine(os, "m_nBottomMargin = 0x", data.m_nBottomMargin);
    HexLine(os, "m_nLeftMargin = 0x", data.m_nLeftMargin);
    HexLine(os, "m_nRightMargin = 0x", data.m_nRightMargin);
    BoolLine(os, "m_bBitOrder = ", data.m_bBitOrder);
    BoolLine(os, "m_bBigEndian = ", data.m_bBigEndian);
    BoolLine(os, "m_bInverseVideo = ", data.m_bInverseVideo);
    BoolLine(os, "m_bMarginColor = ", data.m_bMarginColor);
    BoolLine(os, "m_bStripBytes = ", data.m_bStripBytes);
    os << "}" << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os,
                         const CtPDMAVideoDeviceC::ZaDExposeDataC::PrivateDataC& data) {
    FormatSaver saver(os);
    os << "KxDeviceC::VideoExposeDataC::PrivateDataC = {";
    HexLine(os, "m_Sector = 0x", data.m_Sector);
    HexLine(os, "m_Offset = 0x", data.m_Offset);
    os << "m_BedWidthMM = " << data.m_BedWidthMM << std::endl;
    os << "m_SlowAxisImageOffsetMM = " << data.m_SlowAxisImageOffsetMM << std::endl;
    os << "m_BedLengthMM = " << data.m_BedLengthMM << std::endl;
    os << "m_RHSLimitToImageStartMM = " << data.m_RHSLimitToImageStartMM << std::endl;
    os << "m_UnimageablePlateAtClampMM = " << data.m_UnimageablePlateAtClampMM << std::endl;
    os << "}" << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const CtPDMAVideoDeviceC::ZaDExposeDataC& data) {
    // The cast picks the base record's printer; without it this operator would call itself without
    // end. No saver is needed here, as both printers called restore the format themselves.
    os << static_cast<const KxDMAVideoDeviceC::VideoExposeDataC&>(data);
    return os << data.GetPrivateData();
}

namespace {
// Hands each printed line to the log stream, which applies its level rule.
template <typename T> KxLogStreamC& ToLog(KxLogStreamC& log, const T& record) {
    std::ostringstream text;
    text << record;
    // The text is split again because it holds several lines and each has to reach the log as a
    // line of its own. std::getline drops the line end, and std::endl puts it back.
    std::istringstream lines(text.str());
    std::string line;
    while (std::getline(lines, line))
        log << line << std::endl;
    return log;
}
} // namespace

KxLogStreamC& operator<<(KxLogStreamC& log, const CtPDMAVideoDeviceC::ZaDExposeDataC& data) {
    return ToLog(log, data);
}

KxLogStreamC& operator<<(KxLogStreamC& log,
                         const CtPDMAVideoDeviceC::ZaDExposeDataC::PrivateDataC& data) {
    return ToLog(log, data);
}
