// The calibration record base: construction, the header, its save and load
// sequences and checks, and the version transform.
#include "Calibration.h"

#include <cstring>

#include "CalibrationLog.h"
#include "KxXml.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {
constexpr KxErrorT kInvalidClassVersion = KxErrorT(9300);
constexpr KxErrorT kInvalidSubClassVersion = KxErrorT(9301);
constexpr KxErrorT kInvalidSubClassType = KxErrorT(9302);
constexpr KxErrorT kInvalidTimeStamp = KxErrorT(9303);
constexpr KxErrorT kUninitialisedHeader = KxErrorT(9307);

// Length of the longest prefix of `text` of at most `limit` bytes that does
// not end inside a UTF-8 sequence.
std::size_t Utf8Prefix(const char* text, std::size_t limit) {
    std::size_t n = strnlen(text, limit);
    if (n < limit || n == 0) return n;
    // Back off over continuation bytes to the start of the last sequence and
    // keep that sequence only when it is complete.
    std::size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0) return n;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t need = 1;
    if (lead >= 0xF0)
        need = 4;
    else if (lead >= 0xE0)
        need = 3;
    else if (lead >= 0xC0)
        need = 2;
    const std::size_t have = n - (start - 1);
    return have >= need ? n : start - 1;
}
} // namespace

CalibrationC::CalibrationC(const GuidC& guid, const char* name, unsigned subClassVersion,
                           CalTypeT type)
    : m_ClassVersion(CALIBRATION_CLASS_VERSION), m_SubClassVersion(subClassVersion), m_Type(type),
      m_LastModified(), m_nEEpromWrites(0), m_GUID(guid), m_pConfirmErrorListener(nullptr),
      m_hEvent(std::make_shared<plat::Event>(true, false)), m_pXMLObj(nullptr),
      m_Lock(std::make_shared<KxLockC>("CalibrationC", kLockTimeOutMS)), m_hKey(nullptr),
      m_pMem(nullptr), m_nMemOffset(0), m_nMemSize(0), m_Name() {
    SetDefaults();
    (void)SetName(name);
    SetLastModified();
}

// The copy shares the event and the lock with its original, so that store
// operations of the two on their common key and file run one at a time; both
// are owned jointly and released with the last record that holds them.
// Mend: the store of an operation in progress (XML object, registry key,
// image buffer) is not taken over. These are set only while an operation of
// the original runs and are released when it ends; a copy taken then would
// keep them, and its own next operation would write through a closed key or
// a freed document or buffer.
CalibrationC::CalibrationC(const CalibrationC& other)
    : KxRegistryC(other), m_ClassVersion(other.m_ClassVersion),
      m_SubClassVersion(other.m_SubClassVersion), m_Type(other.m_Type),
      m_LastModified(other.m_LastModified), m_nEEpromWrites(other.m_nEEpromWrites),
      m_GUID(other.m_GUID), m_pConfirmErrorListener(other.m_pConfirmErrorListener),
      m_hEvent(other.m_hEvent), m_pXMLObj(nullptr), m_Lock(other.m_Lock), m_hKey(nullptr),
      m_pMem(nullptr), m_nMemOffset(other.m_nMemOffset), m_nMemSize(other.m_nMemSize), m_Name() {
    std::memcpy(m_Name, other.m_Name, sizeof(m_Name));
}

CalibrationC& CalibrationC::operator=(const CalibrationC& other) {
    if (this == &other) return *this;
    m_ClassVersion = other.m_ClassVersion;
    m_GUID = other.m_GUID;
    m_SubClassVersion = other.m_SubClassVersion;
    m_Type = other.m_Type;
    (void)SetName(other.m_Name);
    m_LastModified = other.m_LastModified;
    m_nEEpromWrites = other.m_nEEpromWrites;
    return *this;
}

CalibrationC::~CalibrationC() = default;

KxErrorT CalibrationC::SaveSecondaryParameters() {
    callog::Info([&](std::ostream& os) {
        os << "CalibrationC::SaveSecondaryParameters(): No secondary parameters for: " << m_Name;
    });
    return e_NoError;
}

KxErrorT CalibrationC::LoadSecondaryParameters() {
    callog::Info([&](std::ostream& os) {
        os << "CalibrationC::LoadSecondaryParameters(): No secondary parameters for: " << m_Name;
    });
    return e_NoError;
}

KxErrorT CalibrationC::SetName(const char* name) {
    std::memset(m_Name, 0, sizeof(m_Name));
    if (!name) return e_NoError;
    std::memcpy(m_Name, name, Utf8Prefix(name, sizeof(m_Name) - 1));
    return e_NoError;
}

void CalibrationC::SetLastModified() {
    m_LastModified = GetLocalTime();
}

int CalibrationC::IsZeroGUID(const GuidC& guid) {
    const GUID value = guid;
    unsigned char bytes[16];
    ToBytes(bytes, value, sizeof(bytes));
    for (unsigned char b : bytes)
        if (b) return 0;
    return 1;
}

int CalibrationC::GetMemParams(unsigned char** buffer, unsigned* offset, unsigned* size) const {
    *buffer = m_pMem;
    *offset = m_nMemOffset;
    *size = m_nMemSize;
    return m_pMem ? 1 : 0;
}

void CalibrationC::SetMemParams(unsigned char* buffer, unsigned offset, unsigned size) {
    m_pMem = buffer;
    m_nMemOffset = offset;
    m_nMemSize = size;
}

KxHandle CalibrationC::GetEventHandle() const {
    return m_hEvent.get();
}

KxErrorT CalibrationC::Transform(unsigned subClassVersion, unsigned classVersion) {
    if (m_ClassVersion > CALIBRATION_CLASS_VERSION) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::Transform(): cannot transform newer class, version: "
               << m_ClassVersion << "to current latest version: " << CALIBRATION_CLASS_VERSION;
        });
        return kInvalidClassVersion;
    }
    if (classVersion > CALIBRATION_CLASS_VERSION) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::Transform(): cannot transform to newer class version: "
               << classVersion << ", current latest version is: " << CALIBRATION_CLASS_VERSION;
        });
        return kInvalidClassVersion;
    }
    m_ClassVersion = classVersion;
    m_SubClassVersion = subClassVersion;
    return e_NoError;
}

// --- header ------------------------------------------------------------------

KxErrorT CalibrationC::_SaveParameters() {
    callog::Line(callog::kDetailLevel, " INFO: ", [](std::ostream& os) {
        os << "CalibrationC::_SaveParameters(): "
           << "Saving calibration version:" << CALIBRATION_CLASS_VERSION;
    });
    KxErrorT result = e_NoError;
    if (m_pXMLObj || m_pMem) {
        result = SaveParameter("m_GUID", m_GUID, 20, 6, 16);
        if (result) return result;
    }
    if (!m_pMem) {
        result = SaveParameter("m_Name", m_Name, sizeof(m_Name), 6, 16);
        if (result) return result;
    }
    if ((m_hKey || m_pMem) && m_ClassVersion != CALIBRATION_CLASS_VERSION)
        callog::Warning([&](std::ostream& os) {
            os << "CalibrationC::_SaveParameters(): class version: " << m_ClassVersion
               << " being saved and latest version is: " << CALIBRATION_CLASS_VERSION;
        });
    if ((result = SaveParameter("m_ClassVersion", m_ClassVersion, 4, 6, 16))) return result;
    const uint32_t type = m_Type;
    if ((result = SaveParameter("m_Type", type, 4, 6, 16))) return result;
    if ((result = SaveParameter("m_SubClassVersion", m_SubClassVersion, 4, 6, 16))) return result;
    if ((result = SaveParameter("m_LastModified", m_LastModified, 16, 6, 16))) return result;
    if (m_ClassVersion != 1)
        if ((result = SaveParameter("m_nEEpromWrites", m_nEEpromWrites, 4, 6, 16))) return result;
    return SaveParameters();
}

KxErrorT CalibrationC::LoadGUID() {
    if (!m_pXMLObj && !m_pMem) return e_NoError;
    return LoadParameter("m_GUID", m_GUID, 20, 16);
}

KxErrorT CalibrationC::LoadTimeStamp() {
    return LoadParameter("m_LastModified", m_LastModified, 16, 16);
}

KxErrorT CalibrationC::_LoadV2Parameters() {
    if (m_ClassVersion < 2) return e_NoError;
    return LoadParameter("m_nEEpromWrites", m_nEEpromWrites, 4, 16);
}

KxErrorT CalibrationC::_LoadParameters() {
    KxErrorT result = LoadGUID();
    if (result) return result;
    if (!m_pMem && (result = LoadParameter("m_Name", m_Name, sizeof(m_Name), 16))) return result;
    if ((result = LoadParameter("m_ClassVersion", m_ClassVersion, 4, 16))) return result;
    uint32_t type = m_Type;
    result = LoadParameter("m_Type", type, 4, 16);
    m_Type = static_cast<CalTypeT>(type);
    if (result) return result;
    if ((result = LoadParameter("m_SubClassVersion", m_SubClassVersion, 4, 16))) return result;
    if ((result = LoadTimeStamp())) return result;
    if ((result = _LoadV2Parameters())) return result;

    auto fail = [&](KxErrorT code, auto&& write) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::_LoadParameters(): ";
            write(os);
        });
        result = code;
    };
    if (m_ClassVersion != 1 && m_ClassVersion != 2)
        fail(kInvalidClassVersion, [&](std::ostream& os) {
            os << "Invalid class version expected: 0x" << std::hex << CALIBRATION_CLASS_VERSION
               << ", found: 0x" << m_ClassVersion << std::dec;
        });
    const CalTypeT expectedType = VerifySubClassType(m_Type);
    if (expectedType != m_Type)
        fail(kInvalidSubClassType, [&](std::ostream& os) {
            os << "Invalid subclass type expected: 0x" << std::hex
               << static_cast<uint32_t>(expectedType) << ", found: 0x"
               << static_cast<uint32_t>(m_Type) << std::dec;
        });
    const unsigned expectedVersion = VerifySubClassVersion(m_SubClassVersion);
    if (expectedVersion != m_SubClassVersion)
        fail(kInvalidSubClassVersion, [&](std::ostream& os) {
            os << "Invalid subclass version expected: 0x" << std::hex << expectedVersion
               << ", found: 0x" << m_SubClassVersion << std::dec;
        });
    if (!IsConvertibleTime(m_LastModified))
        fail(kInvalidTimeStamp, [&](std::ostream& os) {
            os << "Invalid timestamp in calibration header";
            WriteTimeStamp(os, m_LastModified);
        });
    if (IsZeroGUID(m_GUID) && m_ClassVersion == 0 && m_Type == 0 && m_SubClassVersion == 0)
        fail(kUninitialisedHeader,
             [](std::ostream& os) { os << "Uninitialised calibration header"; });

    // The derived parameters are read even after a failed check, so that the
    // record holds what the store held; the check's code wins.
    const KxErrorT derived = LoadParameters();
    return result ? result : derived;
}
