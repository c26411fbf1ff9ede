// The three stores of a calibration record: the EEPROM image, the registry
// key and the XML file. Each operation takes the record's lock, attaches its
// store, runs the header and derived sequences and then the secondary ones,
// detaches the store and releases the lock.
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "Buslink.h"
#include "Calibration.h"
#include "CalibrationLog.h"
#include "KxXml.h"
#include "platform/atomic_file.h"
#include "platform/error.h"

using namespace KxErrors;

namespace {
constexpr KxErrorT kFailedToOpenFile = KxErrorT(1001);
constexpr KxErrorT kFailedToWriteFile = KxErrorT(2055);
constexpr KxErrorT kInvalidFile = KxErrorT(9304);
constexpr KxErrorT kInvalidGuid = KxErrorT(9400);
// The largest calibration file read; a longer one is not a calibration and
// is refused rather than read whole into memory, where a file of any size
// (a device, a runaway log) would exhaust it.
constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;

void LogLockFailure(const char* tag, KxErrorT code) {
    callog::Error(
        [&](std::ostream& os) { os << tag << "failed waiting for lock: " << KxErrToStr(code); });
}

// Takes the record's lock; a failure is logged under `tag`.
KxErrorT Lock(KxLockC& lock, const char* tag) {
    const KxErrorT code = lock.lock();
    if (code) LogLockFailure(tag, code);
    return code;
}

// The failure is logged here, so callers that already have an earlier error to return can ignore
// the code.
KxErrorT Unlock(KxLockC& lock, const char* tag) {
    const KxErrorT code = lock.unlock();
    if (code)
        callog::Error(
            [&](std::ostream& os) { os << tag << "failed to unlock: " << KxErrToStr(code); });
    return code;
}

// Errors of replacing a file that mean it could not be opened for writing.
bool IsOpenFailure(uint32_t error) {
    // Decides which error Save(pFile) reports. A code not listed here, such as kErrWriteFault,
    // counts as a failed write instead.
    switch (error) {
    case plat::kErrFileNotFound:
    case plat::kErrPathNotFound:
    case plat::kErrAccessDenied:
    case plat::kErrSharingViolation:
    case plat::kErrInvalidName:
    case plat::kErrFilenameExcedRange:
    case plat::kErrDirectory:
    case plat::kErrWriteProtect:
        return true;
    default:
        return false;
    }
}

// Cuts at the first NUL, so that a terminator streamed along with the text does not spoil a
// comparison.
std::string TextOf(const std::ostringstream& stream) {
    const std::string all = stream.str();
    return all.substr(0, all.find('\0'));
}
} // namespace

// --- EEPROM image --------------------------------------------------------------

KxErrorT CalibrationC::Save(BasicEepromC& eeprom, unsigned address, unsigned size,
                            int bNoWritePrimaryEEprom) {
    static const char* const kTag = "CalibrationC::Save(BasicEepromC): ";
    // Held for the whole operation, because the attached store and its cursor are members that
    // every parameter call goes through.
    KxErrorT code = Lock(*m_Lock, kTag);
    if (code) return code;
    // Cleared, so that bytes no parameter writes go to the EEPROM as zeros.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]());
    if (!buffer) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to create m_pMem"; });
        (void)Unlock(*m_Lock, kTag);
        return e_MemoryAllocationFailed;
    }
    // From here on the parameter calls write into this buffer. It is owned by this method, so each
    // return below has to detach it first; otherwise m_pMem would be left pointing at freed
    // memory.
    SetMemParams(buffer.get(), 0, size);
    // Raised before the parameters are encoded and taken back when encoding or the write fails. A
    // failed Verify keeps the count, since the write itself was reported as done.
    ++m_nEEpromWrites;
    // Captures by reference, so the cursor is read when the line is logged, after the parameters
    // have moved it, and not here where it is still 0.
    auto usage = [&](std::ostream& os) {
        os << kTag << m_nMemOffset << " eeprom bytes used from: " << m_nMemSize;
    };

    KxErrorT result = _SaveParameters();
    if (result) {
        --m_nEEpromWrites;
    } else if (bNoWritePrimaryEEprom) {
        callog::Info([&](std::ostream& os) {
            os << kTag << "bNoWritePrimaryEEprom is set so NOT writing to EEPROM.";
        });
        callog::Info(usage);
    } else if ((code = eeprom.Write(address, buffer.get(), size, nullptr))) {
        // Each condition in this chain stores the device's code and branches on it, so the first
        // failure ends the chain and Verify runs only after a Write that succeeded.
        --m_nEEpromWrites;
        callog::Error(
            [&](std::ostream& os) { os << kTag << "from eeprom.write(): " << KxErrToStr(code); });
        result = code;
    } else if ((code = eeprom.Verify(address, buffer.get(), size, nullptr))) {
        callog::Error(
            [&](std::ostream& os) { os << kTag << "from eeprom.Verify(): " << KxErrToStr(code); });
        result = code;
    } else {
        callog::Info(usage);
    }

    // The listener decides whether to go on after an error. A nonzero answer ends the save without
    // the secondary parameters and is returned in place of the error. Zero lets the save continue,
    // but the first error is still what the caller gets in the end.
    if (result && m_pConfirmErrorListener) {
        const KxErrorT answer =
            m_pConfirmErrorListener->ConfirmDeviceError(eeprom.GetName(), result);
        if (answer) {
            SetMemParams(nullptr, 0, 0);
            (void)Unlock(*m_Lock, kTag);
            return answer;
        }
    }
    // Runs even when the primary part has failed, unless the listener stopped it; its own error is
    // reported only if there was none before.
    const KxErrorT secondary = SaveSecondaryParameters();
    if (!result) result = secondary;
    // Detached while the lock is still held, so that the next holder does not find a pointer to a
    // buffer about to be freed.
    SetMemParams(nullptr, 0, 0);
    code = Unlock(*m_Lock, kTag);
    return result ? result : code;
}

KxErrorT CalibrationC::Load(BasicEepromC& eeprom, unsigned address, unsigned size,
                            int bNoReadEEprom) {
    static const char* const kTag = "CalibrationC::Load(BasicEepromC): ";
    KxErrorT code = Lock(*m_Lock, kTag);
    if (code) return code;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]());
    if (!buffer) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to create m_pMem"; });
        (void)Unlock(*m_Lock, kTag);
        return e_MemoryAllocationFailed;
    }
    SetMemParams(buffer.get(), 0, size);

    KxErrorT result = e_NoError;
    // Skips the device and the primary parameters, which keep their present values. The secondary
    // load below still runs, with the zero-filled buffer attached.
    if (bNoReadEEprom) {
        callog::Info([&](std::ostream& os) {
            os << kTag << "bNoReadEEprom is set so NOT reading from EEPROM.";
        });
    } else if ((code = eeprom.Read(address, buffer.get(), size, nullptr))) {
        callog::Error(
            [&](std::ostream& os) { os << kTag << "from eeprom.Read(): " << KxErrToStr(code); });
        result = code;
    } else if ((code = eeprom.Verify(address, buffer.get(), size, nullptr))) {
        callog::Error(
            [&](std::ostream& os) { os << kTag << "from eeprom.Verify(): " << KxErrToStr(code); });
        result = code;
    } else {
        SetMemParams(buffer.get(), 0, size);
        // Reached only after both Read and Verify have passed, so a device error leaves the
        // primary parameters as they were.
        result = _LoadParameters();
    }
    if (result && m_pConfirmErrorListener) {
        const KxErrorT answer =
            m_pConfirmErrorListener->ConfirmDeviceError(eeprom.GetName(), result);
        if (answer) {
            SetMemParams(nullptr, 0, 0);
            (void)Unlock(*m_Lock, kTag);
            return answer;
        }
    }
    const KxErrorT secondary = LoadSecondaryParameters();
    if (!result) result = secondary;
    // Kept in a local, because detaching resets the cursor and the line below is logged after the
    // lock has been released.
    const unsigned used = m_nMemOffset;
    SetMemParams(nullptr, 0, 0);
    code = Unlock(*m_Lock, kTag);
    if (!result) result = code;
    // Logged only when everything went well, the unlock included.
    if (!result)
        callog::Info(
            [&](std::ostream& os) { os << kTag << used << " eeprom bytes used from: " << size; });
    return result;
}

// Takes no lock itself, unlike the EEPROM overload. The size is the end of the image counted from
// its start, not from offset: offset 16 with size 100 leaves 84 bytes to read. The count logged is
// the final cursor and so includes the offset. Both sequences run, and the first error wins.
KxErrorT CalibrationC::Load(const unsigned char* image, unsigned offset, unsigned size) {
    // The loads only read through m_pMem.
    SetMemParams(const_cast<unsigned char*>(image), offset, size);
    const KxErrorT result = _LoadParameters();
    const KxErrorT secondary = LoadSecondaryParameters();
    const unsigned used = m_nMemOffset;
    SetMemParams(nullptr, 0, 0);
    if (result) return result;
    if (secondary) return secondary;
    callog::Info([&](std::ostream& os) {
        os << "CalibrationC::Load(ConfigT): " << used << " eeprom bytes used from: " << size;
    });
    return e_NoError;
}

// --- registry ----------------------------------------------------------------

std::string CalibrationC::GetRegistryPath() const {
    // The key is made from the record's GUID and name, so both must be set before a load from the
    // registry, not only before a save.
    std::ostringstream path;
    path << CALIBRATIONS_SUBKEY << "\\" << m_GUID << "\\" << m_Name;
    return path.str();
}

KxErrorT CalibrationC::OpenRegistryKey(HKEY* key, int bCreate) const {
    return KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, GetRegistryPath().c_str(), bCreate, key);
}

KxErrorT CalibrationC::SaveToRegistry() {
    HKEY key = nullptr;
    KxErrorT result = OpenRegistryKey(&key, 1);
    if (result) return result;
    result = Save(key);
    // The key is closed even when the save has failed; an error from closing counts only if the
    // save had none.
    const KxErrorT closed = KxRegistryC::CloseKey(key, 1);
    return result ? result : closed;
}

KxErrorT CalibrationC::LoadFromRegistry() {
    HKEY key = nullptr;
    KxErrorT result = OpenRegistryKey(&key, 0);
    if (result) return result;
    result = Load(key);
    const KxErrorT closed = KxRegistryC::CloseKey(key, 0);
    if (result) return result;
    if (closed) return closed;
    // Checked after the load, so the test sees the GUID the load has left in the record. A GUID
    // text that did not convert was left unset by ReadText.
    if (!m_GUID.IsValid()) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::LoadFromRegistry(): the GUID in the calibration file is invalid:"
               << m_GUID;
        });
        return kInvalidGuid;
    }
    return e_NoError;
}

// The secondary sequence runs even if the first one failed, so as much as possible is carried
// over; the first error is the one returned.
KxErrorT CalibrationC::RunSequences(bool save) {
    const KxErrorT result = save ? _SaveParameters() : _LoadParameters();
    const KxErrorT secondary = save ? SaveSecondaryParameters() : LoadSecondaryParameters();
    return result ? result : secondary;
}

// m_hKey is valid only while the lock is held and is cleared before it is released. The key stays
// open, since closing it is up to the caller. The parameter calls reach it only if neither an
// image nor an XML object is attached, as those are tried first.
KxErrorT CalibrationC::WalkRegistryKey(const char* tag, HKEY key, bool save) {
    const KxErrorT code = Lock(*m_Lock, tag);
    if (code) return code;
    m_hKey = key;
    const KxErrorT result = RunSequences(save);
    m_hKey = nullptr;
    const KxErrorT unlocked = Unlock(*m_Lock, tag);
    return result ? result : unlocked;
}

KxErrorT CalibrationC::Save(HKEY key) {
    return WalkRegistryKey("CalibrationC::Save(hKey): ", key, true);
}

KxErrorT CalibrationC::Load(HKEY key) {
    return WalkRegistryKey("CalibrationC::Load(hKey): ", key, false);
}

// --- XML file ----------------------------------------------------------------

KxErrorT CalibrationC::Save(const char* file) {
    static const char* const kTag = "CalibrationC::Save(pFile): ";
    // Tested before anything is opened or locked, so a record without a valid GUID reaches neither
    // the file nor the registry.
    if (!m_GUID.IsValid()) {
        callog::Error([&](std::ostream& os) {
            os << kTag << "the GUID in the calibration file is invalid:" << m_GUID;
        });
        return kInvalidGuid;
    }
    // Turned over before the lock is taken, since the registry path takes the lock itself in
    // WalkRegistryKey.
    if (!file) return SaveToRegistry();
    KxErrorT code = Lock(*m_Lock, kTag);
    if (code) return code;
    std::unique_ptr<KxXmlC> xml(new (std::nothrow) KxXmlC(CALIBRATION_OBJECT_NAME, 0, nullptr));
    if (!xml) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to create m_pXMLObj"; });
        (void)Unlock(*m_Lock, kTag);
        return e_MemoryAllocationFailed;
    }
    m_pXMLObj = xml.get();
    // An error here does not stop the save: the file is still written with the properties that
    // were added, and the error is returned at the end unless writing fails too.
    KxErrorT result = RunSequences(true);
    m_pXMLObj = nullptr;

    // The whole text is made first and then put in place of the file at
    // once: a crash leaves the old file or the new one. The object is
    // logged as it stands before the one-attribute-per-line option is set;
    // the line is written once the file could be opened.
    std::ostringstream logged;
    logged << *xml;
    xml->ForceNewlineInOutput();
    std::ostringstream text;
    const KxErrorT written = xml->ToStream(text, 0);
    // If the text could not be made in full, the old file is not touched and the case is treated
    // as a write fault.
    const uint32_t error = written || !text ? static_cast<uint32_t>(plat::kErrWriteFault)
                                            : plat::replace_file_contents(file, text.str());
    // Returns at once, so an open failure hides an earlier parameter error and the object is not
    // logged.
    if (error && IsOpenFailure(error)) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to open file: " << file; });
        (void)Unlock(*m_Lock, kTag);
        return kFailedToOpenFile;
    }
    callog::Info([&](std::ostream& os) { os << kTag << "m_pXMLObj = " << logged.str(); });
    if (error) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed writing to: " << file; });
        result = kFailedToWriteFile;
    }
    code = Unlock(*m_Lock, kTag);
    return result ? result : code;
}

KxErrorT CalibrationC::Load(const char* file) {
    static const char* const kTag = "CalibrationC::Load(pFile): ";
    if (!file) return LoadFromRegistry();
    KxErrorT code = Lock(*m_Lock, kTag);
    if (code) return code;
    std::unique_ptr<KxXmlC> xml(new (std::nothrow) KxXmlC(nullptr, 0, nullptr));
    if (!xml) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to create m_pXMLObj"; });
        (void)Unlock(*m_Lock, kTag);
        return e_MemoryAllocationFailed;
    }
    // Opened in binary so that the size limit counts the bytes in the file; LoadFromText folds the
    // line ends afterwards.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        callog::Error([&](std::ostream& os) { os << kTag << "failed to open file: " << file; });
        (void)Unlock(*m_Lock, kTag);
        return kFailedToOpenFile;
    }
    std::string raw;
    char chunk[16384];
    // Stops at the end of the file or once the limit is passed, so raw never grows more than one
    // chunk beyond it. A file of exactly the limit is still accepted, because the next read adds
    // nothing.
    while (in && raw.size() <= kMaxFileBytes) {
        in.read(chunk, sizeof(chunk));
        raw.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    in.close();

    KxErrorT result = e_NoError;
    if (raw.size() > kMaxFileBytes) {
        callog::Error([&](std::ostream& os) {
            os << kTag << "Invalid calibration file!!! longer than " << kMaxFileBytes
               << " bytes: " << file;
        });
        result = kInvalidFile;
    } else {
        result = LoadFromText(*xml, raw);
    }
    (void)Unlock(*m_Lock, kTag);
    // Applies only to a load that succeeded, so an earlier error is not hidden by this one. An
    // unlock failure above is logged but does not change the result.
    if (!result && !m_GUID.IsValid()) {
        callog::Error([&](std::ostream& os) {
            os << kTag << "the GUID in the calibration file is invalid:" << m_GUID;
        });
        return kInvalidGuid;
    }
    return result;
}

// The caller must hold the record's lock, since m_pXMLObj is set here for the time of the
// sequences.
KxErrorT CalibrationC::LoadFromText(KxXmlC& xml, const std::string& raw) {
    static const char* const kTag = "CalibrationC::Load(pFile): ";
    // Read as a text-mode file is: a CR LF pair is one line end.
    std::string text;
    text.reserve(raw.size());
    // Drops a CR only if an LF follows at once: a CR LF b CR c becomes a LF b CR c. The index test
    // keeps a CR at the very end from reading past the text.
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    Kxistrstream in(text);
    in >> xml;
    // Logged before the name is checked, so that a refused file can be seen in the log too.
    callog::Info([&](std::ostream& os) { os << kTag << "m_pXMLObj = " << xml; });

    std::ostringstream name;
    xml.GetObjectName(name);
    const std::string found = TextOf(name);
    // Tested before the object is attached, so a file of another kind changes none of the record's
    // parameters.
    if (found != CALIBRATION_OBJECT_NAME) {
        callog::Error([&](std::ostream& os) {
            os << kTag << "Invalid calibration file!!! " << CALIBRATION_OBJECT_NAME
               << " object not found";
        });
        callog::Error([&](std::ostream& os) {
            os << kTag << "m_pXMLObj.GetObjectName() returned: " << found;
        });
        return kInvalidFile;
    }
    m_pXMLObj = &xml;
    const KxErrorT result = RunSequences(false);
    // Cleared before returning, because the object belongs to the caller and a pointer left behind
    // would draw later parameter calls to it.
    m_pXMLObj = nullptr;
    return result;
}
