// Control-object bases: names, waiting for readiness, spontaneous-error
// filtering, the absent optional facilities and the EEPROM dump.
#include <cctype>
#include <string>

#include "Buslink.h"
#include "KxLogStream.h"
#include "KxTime.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace KxErrors;

// Gives control objects their shared behaviour: a fallback name, a polling wait built on the
// derived IsReady, and a switch that decides whether spontaneous errors are dropped. Optional
// facilities answer with an error of their own, 0 or an all-ones offset, so a caller can ask
// without knowing what the board has. The EEPROM dump needs nothing from a derived class but its
// size and its Read.
KX_IMPLEMENT_RUNTIME_CLASS(BaseControlObjectC, CObject)
KX_IMPLEMENT_RUNTIME_CLASS(BasicControlObjectC, BaseControlObjectC)

const char* BaseControlObjectC::GetName() const {
    return m_pName ? m_pName : "BaseControlObjectC::GetName(): Unamed Object!";
}

// Polls about every 10 ms, testing readiness first, then the quit event, then the time. An object
// that is ready therefore gives e_NoError even if quit is signalled or the timeout is 0.
KxErrorT BaseControlObjectC::WaitReady(KxHandle quitEvent, unsigned long timeOutMS) {
    const RealSecondsC start;
    for (;;) {
        if (IsReady() != 0) return e_NoError;
        // A missing quit event is never signalled.
        if (quitEvent != nullptr && plat::wait(*quitEvent, 0) == plat::kWaitObject0) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 3)._LogWarning()
                << "BaseControlObjectC::WaitReady(): Signalled to quit" << std::endl;
            return e_Device_ToldToDie;
        }
        // All ones waits without limit. A timeout of 0 is tested apart, so it makes exactly one
        // check and never sleeps.
        if (timeOutMS != 0xFFFFFFFFul && (timeOutMS == 0 || start.NextTimeOut(timeOutMS) == 0)) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 3)._LogWarning()
                << "BaseControlObjectC::WaitReady(): timed out" << std::endl;
            return e_CommandTimedOut;
        }
        plat::sleep_ms(10);
    }
}

KxErrorT BasicControlObjectC::GetSoftwareVersion(unsigned char*, void*, unsigned long) {
    return e_NoSoftwareVersion;
}

KxErrorT BasicControlObjectC::GetFirmwareVersion(unsigned char*, void*, unsigned long) {
    return e_NoFirmwareVersion;
}

KxErrorT BasicControlObjectC::GetEeprom(unsigned char*&, int, uint32_t, uint32_t, void*,
                                        unsigned long) {
    return e_NoEeprom;
}

KxErrorT BasicControlObjectC::SetEeprom(const unsigned char*, uint32_t, uint32_t, void*,
                                        unsigned long) {
    return e_NoEeprom;
}

int BasicControlObjectC::HasEEprom() {
    return 0;
}

uint32_t BasicControlObjectC::GetSoftwareVersionOffset() {
    return 0xFFFFFFFFu;
}

uint32_t BasicControlObjectC::GetFirmwareVersionOffset() {
    return 0xFFFFFFFFu;
}

// The pointer form can say "no EEPROM" with null, which a caller has to test for; the reference
// form below cannot.
BasicControlObjectC::operator BasicEepromC*() {
    return nullptr;
}

namespace {
// Mend: the reference form of an object without an EEPROM would be a
// reference bound to null, whose first use is undefined behaviour (a crash
// at best). It gives an EEPROM of no bytes whose every access answers 20495
// instead.
class AbsentEepromC final : public BasicEepromC {
public:
    AbsentEepromC() : BasicEepromC("No EEPROM") {}
    KxErrorT Read(uint32_t, unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    KxErrorT Write(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    KxErrorT Verify(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    uint32_t GetMaxTotalEepromSizeBytes() override { return 0; }
};
} // namespace

BasicControlObjectC::operator BasicEepromC&() {
    // One instance, made on first use, serves every object that has no EEPROM. It holds no EEPROM
    // data, and the reference stays good until the program's static objects are destroyed.
    static AbsentEepromC absent;
    return absent;
}

std::ostream& BasicControlObjectC::DumpEEprom(const unsigned char*, std::ostream& out) {
    out << "DumpEEprom method not overriden in:" << GetName();
    return out;
}

// Returns the former setting so that a caller can put it back afterwards. The method is const, so
// the flag can be switched through a const object.
bool BasicControlObjectC::EnableSpontaneousErrors(bool enable) const {
    const bool previous = m_bSpontaneousErrorsEnabled;
    m_bSpontaneousErrorsEnabled = enable;
    return previous;
}

bool BasicControlObjectC::bIgnoreSpontaneousError(const char* where, KxErrorT error) const {
    if (m_bSpontaneousErrorsEnabled) return false;
    KxLogStreamC log;
    KxSetMessageLevel(log, 3)._LogWarning()
        << (where ? where : "") << " IGNORING spontaneous error: " << KxErrToStr(error)
        << std::endl;
    return true;
}

// Writes rows of 16 bytes: the address, the bytes in hex, then their text. Returns the first read
// error, which also ends the dump, or e_NoError; a size of 0 gives just the opening and closing
// lines.
KxErrorT BasicEepromC::Dump() {
    KxLogStreamC log;
    // The fill and the hex base stay set for the rows that follow, while a width lasts for one
    // field and is given again each time.
    KxSetMessageLevel(log, 6)._LogInfo()
        << "BasicEepromC::Dump(): {" << std::setfill('0') << std::hex << std::endl;
    const uint32_t size = GetMaxTotalEepromSizeBytes();
    unsigned char bytes[16] = {};
    std::string column;
    KxErrorT readError = e_NoError;
    for (uint32_t address = 0; address < size; ++address) {
        const uint32_t offset = address % 16;
        if (offset == 0) {
            log << std::setw(8) << static_cast<unsigned>(address);
            // One read fills a whole row, and the next 15 passes take their bytes from the buffer.
            readError = Read(address, bytes, 16, nullptr);
            if (readError != e_NoError) {
                log << std::endl;
                KxSetMessageLevel(log, 6)._LogInfo()
                    << "BasicEepromC::Dump(): Error reading EEPROM: " << KxErrToStr(readError)
                    << std::endl;
                break;
            }
        }
        const unsigned char byte = bytes[offset];
        log << " " << std::setw(2) << static_cast<unsigned>(byte);
        // The byte is unsigned, so std::isprint never gets a negative value, for which it is
        // undefined.
        column += std::isprint(byte) ? static_cast<char>(byte) : '.';
        // The text is written only once a row is full, so a last row of fewer than 16 bytes shows
        // hex alone.
        if (offset == 15) {
            log << " " << column << std::endl;
            column.clear();
        }
    }
    // Ends a partial last row. Full rows and the error path have already ended their own lines.
    if (readError == e_NoError && size % 16 != 0) log << std::endl;
    KxSetMessageLevel(log, 6)._LogInfo() << std::dec << "BasicEepromC::Dump(): }" << std::endl;
    return readError;
}
