#pragma once
// CalibrationC: the base of the engine library's persistent calibration
// records. A record owns a small versioned header (class and sub-class
// version, record type, time stamp, EEPROM write count, GUID, name) and stores
// itself, header first and the derived class's parameters after it, in one of
// three places:
//   - a byte image for a controller board's EEPROM (CalibrationImage.cpp);
//   - one registry key per record below HKEY_LOCAL_MACHINE\CALIBRATIONS_SUBKEY
//     (CalibrationRegistry.cpp);
//   - an XML file with one "Calibration" element (CalibrationXml.cpp).
//
// The derived class saves and loads each of its values by name through the
// parameter operations (SaveParameter / LoadParameter and their forms, in
// CalibrationParameters.cpp); the store attached for the operation in
// progress decides where a value goes: the image buffer when one is attached,
// else the XML object, else the registry key. At most one store is attached,
// and only while a store operation runs.
//
// Locking: every store operation except the load from a caller's image holds
// the record's lock (60000 ms wait limit) from before the store is attached
// until after it is detached. The accessors take no lock.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxGuid.h"
#include "KxLogStream.h"
#include "KxRegistry.h"
#include "KxTime.h"

class BasicEepromC;
class KxXmlC;
namespace plat {
class Event;
}

class CalibrationC : public KxRegistryC {
public:
    enum CalTypeT : uint32_t { ENGINE = 1, PLATE = 2 };

    // An elapsed time of the statistics records.
    struct StatsTimeT {
        uint32_t hours = 0;
        uint16_t minutes = 0;
        uint16_t seconds = 0;
    };

    // Supplied by the record's owner: asked after a device error during a
    // store operation (0 = carry on, anything else is returned at once) and
    // by the engine calibration's GUID checks.
    class ConfirmErrorListenerC {
    public:
        virtual ~ConfirmErrorListenerC() = default;
        virtual KxErrors::KxErrorT ConfirmDeviceError(const char* deviceName,
                                                      KxErrors::KxErrorT error) = 0;
        virtual KxErrors::KxErrorT GUIDVerifyError(const char* deviceName,
                                                   KxErrors::KxErrorT error) = 0;
    };

    static constexpr unsigned CALIBRATION_CLASS_VERSION = 2;
    static constexpr const char* CALIBRATION_OBJECT_NAME = "Calibration";
    static constexpr const char* CALIBRATIONS_SUBKEY =
        "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations";
    static constexpr unsigned kNameSize = 64;
    static constexpr unsigned long kLockTimeOutMS = 60000;

    CalibrationC(const GuidC& guid, const char* name, unsigned subClassVersion, CalTypeT type);
    // Copies every field; the copy shares the event and the lock.
    CalibrationC(const CalibrationC& other);
    // Copies the header (versions, type, GUID, name, time stamp, write count);
    // listener, lock and store fields stay.
    CalibrationC& operator=(const CalibrationC& other);
    ~CalibrationC() override;

    // The derived class's own parameters.
    [[nodiscard]] virtual KxErrors::KxErrorT SaveParameters() = 0;
    [[nodiscard]] virtual KxErrors::KxErrorT LoadParameters() = 0;
    // Parameters kept apart from the main set; the base has none.
    [[nodiscard]] virtual KxErrors::KxErrorT SaveSecondaryParameters();
    [[nodiscard]] virtual KxErrors::KxErrorT LoadSecondaryParameters();
    // The type / sub-class version the derived class accepts in place of the
    // one read; a load fails when the two differ.
    virtual CalTypeT VerifySubClassType(CalTypeT found) const = 0;
    virtual unsigned VerifySubClassVersion(unsigned found) const = 0;

    GuidC& GetGUID() { return m_GUID; }
    void SetGUID(const GuidC& guid) { m_GUID = guid; }
    unsigned GetClassVersion() const { return m_ClassVersion; }
    unsigned GetSubClassVersion() const { return m_SubClassVersion; }
    CalTypeT GetType() const { return m_Type; }
    unsigned GetnEEpromWrites() const { return m_nEEpromWrites; }
    void SetnEEpromWrites(unsigned count) { m_nEEpromWrites = count; }
    const SYSTEMTIME& GetLastModified() const { return m_LastModified; }

    int IsLatestVersion() const { return m_ClassVersion == CALIBRATION_CLASS_VERSION ? 1 : 0; }
    // Moves a loaded record to another layout version; 9300 for a newer one.
    [[nodiscard]] KxErrors::KxErrorT Transform(unsigned subClassVersion, unsigned classVersion);

    // EEPROM image: builds an image of `size` bytes and writes it at
    // `address` (not written with bNoWritePrimaryEEprom); reads one and loads
    // the record from it (with bNoReadEEprom only the secondary parameters).
    [[nodiscard]] KxErrors::KxErrorT Save(BasicEepromC& eeprom, unsigned address, unsigned size,
                                          int bNoWritePrimaryEEprom);
    [[nodiscard]] KxErrors::KxErrorT Load(BasicEepromC& eeprom, unsigned address, unsigned size,
                                          int bNoReadEEprom);
    // Loads from the caller's image of `size` bytes from `offset`; no lock.
    [[nodiscard]] KxErrors::KxErrorT Load(const unsigned char* image, unsigned offset,
                                          unsigned size);

    // Registry form below HKEY_LOCAL_MACHINE.
    [[nodiscard]] KxErrors::KxErrorT SaveToRegistry();
    [[nodiscard]] KxErrors::KxErrorT LoadFromRegistry();

    // XML file (null: the registry). The file is replaced atomically.
    [[nodiscard]] KxErrors::KxErrorT Save(const char* file);
    [[nodiscard]] KxErrors::KxErrorT Load(const char* file);

    // The header on one line: "Calibration {" name = value, ... "}".
    std::ostream& FormatToBuffer(std::ostream& out) const;

    // The key path below HKEY_LOCAL_MACHINE: subkey\{guid}\name.
    std::string GetRegistryPath() const;

protected:
    void SetDefaults() { m_ClassVersion = CALIBRATION_CLASS_VERSION; }
    KxErrors::KxErrorT SetName(const char* name);
    const char* GetName() const { return m_Name; }
    void SetLastModified();
    static int IsZeroGUID(const GuidC& guid);

    // Which store the operation in progress uses.
    int IsToFile() const { return !m_hKey && !m_pMem ? 1 : 0; }
    int IsFromFile() const { return IsToFile(); }
    int IsEEPromLoadSave() const { return m_pMem && !m_hKey ? 1 : 0; }
    int bIsEEpromLoadSave() const { return m_pMem ? 1 : 0; }
    int GetMemParams(unsigned char** buffer, unsigned* offset, unsigned* size) const;
    void SetMemParams(unsigned char* buffer, unsigned offset, unsigned size);

    [[nodiscard]] KxErrors::KxErrorT OpenRegistryKey(HKEY* key, int bCreate) const;

    // The file load after the file is read: parses `text` (CR LF read as one
    // line end) into `xml`, checks the element name and loads the record
    // from it. The caller holds the lock.
    [[nodiscard]] KxErrors::KxErrorT LoadFromText(KxXmlC& xml, const std::string& text);

    // The parameter family. Each goes to the image when one is attached
    // (reserved size `size` must be free there; the cursor advances by the
    // bytes actually encoded), else as text to the XML object or registry key.
    // The format argument is accepted and not used.
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const uint32_t& value,
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const uint16_t& value,
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const double& value,
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const char (&value)[64],
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const SYSTEMTIME& value,
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameter(const char* name, const GuidC& value,
                                                   unsigned size, unsigned precision, long format);
    [[nodiscard]] KxErrors::KxErrorT SaveParameterU8(const char* name, const uint8_t& value,
                                                     unsigned size, unsigned precision,
                                                     long format);

    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, uint32_t& value, unsigned size,
                                                   long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, uint16_t& value, unsigned size,
                                                   long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, double& value, unsigned size,
                                                   long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, char (&value)[64],
                                                   unsigned size, long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, SYSTEMTIME& value,
                                                   unsigned size, long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, GuidC& value, unsigned size,
                                                   long format);
    [[nodiscard]] KxErrors::KxErrorT LoadParameterU8(const char* name, uint8_t& value,
                                                     unsigned size, long format);
    // The stored text of one parameter (XML or registry), NUL-terminated.
    [[nodiscard]] KxErrors::KxErrorT LoadParameter(const char* name, Kxstrstream& text);

    // Image only (the caller has tested that an image is attached).
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const uint32_t& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const uint16_t& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const uint8_t& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const double& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const char (&value)[64],
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const SYSTEMTIME& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const GuidC& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT SaveMemParam(const char* name, const StatsTimeT& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, uint32_t& value, unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, uint16_t& value, unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, uint8_t& value, unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, double& value, unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, char (&value)[64],
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, SYSTEMTIME& value,
                                                  unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, GuidC& value, unsigned size);
    [[nodiscard]] KxErrors::KxErrorT LoadMemParam(const char* name, StatsTimeT& value,
                                                  unsigned size);

    // The event handed to device queries of the derived record.
    KxHandle GetEventHandle() const;

    uint32_t m_ClassVersion;
    uint32_t m_SubClassVersion;
    CalTypeT m_Type;
    SYSTEMTIME m_LastModified;
    uint32_t m_nEEpromWrites;
    GuidC m_GUID;
    ConfirmErrorListenerC* m_pConfirmErrorListener;
    std::shared_ptr<plat::Event> m_hEvent;
    KxXmlC* m_pXMLObj;
    // "CalibrationC", 60000 ms; shared with the record's copies.
    std::shared_ptr<KxLockC> m_Lock;
    HKEY m_hKey;
    unsigned char* m_pMem;
    uint32_t m_nMemOffset;
    uint32_t m_nMemSize;
    char m_Name[kNameSize];

private:
    // Header first, then the derived parameters, to the attached store.
    KxErrors::KxErrorT _SaveParameters();
    KxErrors::KxErrorT _LoadParameters();
    KxErrors::KxErrorT LoadGUID();
    KxErrors::KxErrorT LoadTimeStamp();
    KxErrors::KxErrorT _LoadV2Parameters();

    KxErrors::KxErrorT Save(HKEY key);
    KxErrors::KxErrorT Load(HKEY key);
    // The header and derived sequences, then the secondary ones, with the
    // store attached: the first failure.
    KxErrors::KxErrorT RunSequences(bool save);
    // Save(HKEY) and Load(HKEY): the sequences on the key under the lock.
    KxErrors::KxErrorT WalkRegistryKey(const char* tag, HKEY key, bool save);

    KxErrors::KxErrorT _SaveParameter(const char* name, const char* text);
    KxErrors::KxErrorT _LoadParameter(const char* name, Kxstrstream& out);

    // The room test of the image: `size` bytes free at the cursor.
    bool HasRoom(unsigned size) const;
    template <typename T>
    KxErrors::KxErrorT SaveMem(const char* name, const T& value, unsigned size);
    template <typename T> KxErrors::KxErrorT LoadMem(const char* name, T& value, unsigned size);
    template <typename T>
    KxErrors::KxErrorT SaveAny(const char* name, const T& value, unsigned size, unsigned precision);
    template <typename T> KxErrors::KxErrorT LoadAny(const char* name, T& value, unsigned size);
};

// The binary encodings of the EEPROM image, little-endian. Each returns the
// number of bytes used; `size` matters only to the character string, which
// copies exactly `size` bytes (the reader sets the last one to 0).
unsigned ToBytes(unsigned char* out, const uint8_t& value, unsigned size);
unsigned ToBytes(unsigned char* out, const uint16_t& value, unsigned size);
unsigned ToBytes(unsigned char* out, const uint32_t& value, unsigned size);
unsigned ToBytes(unsigned char* out, const double& value, unsigned size);
unsigned ToBytes(unsigned char* out, const char* value, unsigned size);
unsigned ToBytes(unsigned char* out, const GUID& value, unsigned size);
unsigned ToBytes(unsigned char* out, const GuidC& value, unsigned size);
unsigned ToBytes(unsigned char* out, const SYSTEMTIME& value, unsigned size);
unsigned ToBytes(unsigned char* out, const CalibrationC::StatsTimeT& value, unsigned size);
unsigned FromBytes(const unsigned char* in, uint8_t& value, unsigned size);
unsigned FromBytes(const unsigned char* in, uint16_t& value, unsigned size);
unsigned FromBytes(const unsigned char* in, uint32_t& value, unsigned size);
unsigned FromBytes(const unsigned char* in, double& value, unsigned size);
unsigned FromBytes(const unsigned char* in, char* value, unsigned size);
unsigned FromBytes(const unsigned char* in, GUID& value, unsigned size);
unsigned FromBytes(const unsigned char* in, GuidC& value, unsigned size);
unsigned FromBytes(const unsigned char* in, SYSTEMTIME& value, unsigned size);
unsigned FromBytes(const unsigned char* in, CalibrationC::StatsTimeT& value, unsigned size);

// The header of an image of class version 2, as the parameter family lays
// it out: it documents the stored form and is checked against it.
#pragma pack(push, 1)
struct CalibrationImageHeaderT {
    uint8_t guid[16];
    uint8_t classVersion[4];
    uint8_t type[4];
    uint8_t subClassVersion[4];
    uint8_t day;
    uint8_t month;
    uint8_t year[2];
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t milliseconds[2];
    uint8_t eepromWrites[4];
};
#pragma pack(pop)
static_assert(sizeof(CalibrationImageHeaderT) == 41, "calibration image header is 41 bytes");

// Time-stamp text: dd/mm/yyyy hh:mm:ss.<ms> (milliseconds without width).
std::ostream& WriteTimeStamp(std::ostream& os, const SYSTEMTIME& time);
// Seven decimal numbers separated by any non-digits; the day of the week is
// not touched.
std::istream& ReadTimeStamp(std::istream& is, SYSTEMTIME& time);
// True when the time converts to a file time and back unchanged.
bool IsConvertibleTime(const SYSTEMTIME& time);

std::ostream& operator<<(std::ostream& os, const CalibrationC& calibration);
std::ostream& operator<<(std::ostream& os, const CalibrationC::CalTypeT& type);
