/*
 * Holds a GUID together with a flag that tells whether a value was ever given, and converts it to
 * and from text. The static FromString() does the parsing for the member form, for IsValid() and,
 * through the member form, for stream input. Text goes out in braces through the stream operators,
 * while parsing takes it with or without them.
 */
#include "KxGuid.h"

#include <cstring>
#include <string>

#include "KxLogStream.h"

namespace {
constexpr KxErrors::KxErrorT e_InvalidGuid = KxErrors::KxErrorT(9400);

std::string braced(const GUID& guid) {
    return "{" + plat::uuid_to_string(guid) + "}";
}
} // namespace

GuidC::GuidC() : m_Guid{}, m_bSet(0) {}

GuidC::GuidC(const GUID& guid) : m_Guid(guid), m_bSet(1) {}

void GuidC::SetGUID(const GUID& guid) {
    m_Guid = guid;
    m_bSet = 1;
}

// Stores the new value only on success, so after an error the object keeps its old value and flag.
KxErrors::KxErrorT GuidC::CreateGUID() {
    GUID fresh{};
    const uint32_t rc = plat::uuid_create(fresh);
    if (rc != 0) {
        const KxErrors::KxErrorT code = KxErrors::KxOSErrorCode(rc);
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << "GuidC::CreateGUID(): "
                                  << " ERROR: " << KxErrToStr(code) << std::endl;
        return code;
    }
    SetGUID(fresh);
    return KxErrors::e_NoError;
}

// Beyond the flag, the value must survive being printed and parsed back. Each failure is logged,
// so this is more than a silent query.
int GuidC::IsValid() const {
    if (!m_bSet) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "GuidC::IsValid(): "
            << "this GUID is uninitialised: " << braced(m_Guid) << std::endl;
        return 0;
    }
    GUID back{};
    if (FromString(braced(m_Guid).c_str(), back) == e_InvalidGuid) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "GuidC::IsValid(): "
            << "this GUID is invalid: " << braced(m_Guid) << std::endl;
        return 0;
    }
    return 1;
}

KxErrors::KxErrorT GuidC::ToString(std::ostream& os, int braces) const {
    return ToString(os, m_Guid, braces);
}

// The return value is fixed; a failed write shows in the state of os.
KxErrors::KxErrorT GuidC::ToString(std::ostream& os, const GUID& guid, int braces) {
    if (braces) os << '{';
    os << plat::uuid_to_string(guid);
    if (braces) os << '}';
    return KxErrors::e_NoError;
}

KxErrors::KxErrorT GuidC::FromString(const char* text, GUID& out) {
    std::string bare;
    // Mend: a null text is refused as malformed (9400) instead of being
    // read through.
    if (text) {
        // Braces are dropped wherever they stand, not just as a pair at the ends.
        for (const char* p = text; *p; ++p)
            if (*p != '{' && *p != '}') bare += *p;
    }
    if (!text || plat::uuid_from_string(bare, out) != 0) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "GuidC::FromStream(): "
            << "Invalid Uuid String: " << (text ? text : "null") << std::endl;
        return e_InvalidGuid;
    }
    return KxErrors::e_NoError;
}

// The object counts as set even when the text is refused, so callers must check the returned code.
KxErrors::KxErrorT GuidC::FromString(const char* text) {
    GUID value{};
    const KxErrors::KxErrorT rc = FromString(text, value);
    m_Guid = value; // the all-zero value when the text did not convert
    m_bSet = 1;
    return rc;
}

std::ostream& operator<<(std::ostream& os, const GuidC& guid) {
    guid.ToString(os, 1);
    return os;
}

std::ostream& operator<<(std::ostream& os, const GUID& guid) {
    GuidC::ToString(os, guid, 1);
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const GuidC& guid) {
    // The text is built only when the log's current level lets it through.
    if (log.IsValidDebugLevel()) log << braced(static_cast<GUID>(guid));
    return log;
}

// Reads up to the first closing brace that follows an opening one and leaves the rest in the
// stream. Characters before the opening brace are kept and go to FromString() too.
std::istream& operator>>(std::istream& is, GuidC& guid) {
    std::string text;
    bool opened = false;
    char c = 0;
    // Mends unbounded reading: a stream without a closing brace would be
    // taken into memory to its end. A text this long is far longer than the
    // form with braces and fails to convert (9400).
    while (text.size() < kMaxGuidTextLength && is.get(c)) {
        text += c;
        if (c == '{') opened = true;
        if (c == '}' && opened) break;
    }
    // Reaching the end sets failbit as well, so it is dropped when some text was read, as with a
    // GUID without braces at the end of the input. With nothing read it stays, and a loop on the
    // stream ends.
    if (is.eof() && !text.empty()) is.clear(std::ios::eofbit);
    (void)guid.FromString(text.c_str());
    return is;
}
