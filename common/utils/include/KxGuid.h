#pragma once
// GuidC: a 128-bit globally unique identifier and whether it has been given a
// value. Calibrations and statistics are stamped with one so that they can be
// matched to the machine they were made on.
//
// Text form: 36 characters, lower-case hexadecimal groups of 8, 4, 4, 4 and
// 12 digits joined by hyphens; the stream form puts it between braces.
// Reading accepts either case and ignores every brace wherever it stands.
#include <cstdint>
#include <istream>
#include <ostream>

#include "KxErrors.h"
#include "platform/uuid.h"

using plat::GUID;

class KxLogStreamC;

class GuidC {
public:
    GuidC();                 // not set
    GuidC(const GUID& guid); // that value, set
    GuidC(const GuidC&) = default;
    GuidC& operator=(const GuidC&) = default;
    ~GuidC() = default;

    void SetGUID(const GUID& guid);
    operator GUID() const { return m_Guid; }

    // A new value from the platform's generator: 0 and set, or the system
    // error (bit 0x20000000, logged) and no change.
    [[nodiscard]] KxErrors::KxErrorT CreateGUID();
    // 1 when set and its text form reads back; otherwise 0 (logged).
    int IsValid() const;

    KxErrors::KxErrorT ToString(std::ostream& os, int braces) const;
    static KxErrors::KxErrorT ToString(std::ostream& os, const GUID& guid, int braces);

    // Converts the text and marks the object set. A text that does not
    // convert gives 9400 (logged) and leaves the all-zero value, set.
    KxErrors::KxErrorT FromString(const char* text);

protected:
    // Every brace is removed; the rest must be the 36-character form. 9400
    // (logged) otherwise; `out` is written only on success.
    static KxErrors::KxErrorT FromString(const char* text, GUID& out);

private:
    GUID m_Guid;
    int m_bSet;
};
static_assert(sizeof(GuidC) == 20, "calibration records copy a GuidC as 20 bytes");

// The text form with braces.
std::ostream& operator<<(std::ostream& os, const GuidC& guid);
std::ostream& operator<<(std::ostream& os, const GUID& guid);
// The same, when the log stream's message level admits it.
KxLogStreamC& operator<<(KxLogStreamC& log, const GuidC& guid);

// Takes characters up to the end of the stream or up to a '}' that follows a
// '{' (both taken; at most kMaxGuidTextLength characters) and gives them to
// GuidC::FromString; the result is not reported through the stream.
std::istream& operator>>(std::istream& is, GuidC& guid);

constexpr std::size_t kMaxGuidTextLength = 4096;
