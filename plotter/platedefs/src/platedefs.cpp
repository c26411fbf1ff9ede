// The plate definitions reader and the update monitor.
#include "platedefs/platedefs.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "KxJobTicket.h"
#include "KxLogStream.h"
#include "KxMagic.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/named.h"
#include "platform/process.h"

namespace {

using KxErrors::KxErrorT;

constexpr KxErrorT kNoPath = KxErrorT(200);
constexpr KxErrorT kMissingKey = KxErrorT(206);
constexpr KxErrorT kTooOld = KxErrorT(2068);
constexpr uint32_t kSystemErrorBit = 0x20000000u;
constexpr uint32_t kSharingViolation = 32;
constexpr int kReadTries = 3;
constexpr uint32_t kReadPauseMs = 200;
constexpr std::size_t kPathLimit = 260;
// A monitor looks at the change count at least this often, so that a notify
// whose event wake-up went to another monitor still reaches it.
constexpr uint32_t kMonitorPollMs = 50;

KxErrorT SystemError(uint32_t error) {
    return KxErrorT(kSystemErrorBit | error);
}

// The change count lies at the start of the named block beside the event.
struct UpdateCount {
    std::atomic<uint32_t> changes;
};
static_assert(sizeof(UpdateCount) == 4);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

UpdateCount* CountIn(const plat::NamedMapping& mapping) {
    return static_cast<UpdateCount*>(mapping.data());
}

// The change count block, shared by every process; a block too small for
// the count is refused with the invalid-parameter error (null, last error).
std::shared_ptr<plat::NamedMapping> OpenCount() {
    auto count = plat::NamedMapping::create(platedefs::kUpdateCountName, sizeof(UpdateCount));
    if (count && count->size() < sizeof(UpdateCount)) {
        count.reset();
        plat::set_last_error(plat::kErrInvalidParameter);
        return nullptr;
    }
    return count;
}

// Finds the key word (followed by n unless n is -1) and copies its value.
bool FindKey(std::string_view text, const char* word, long n, std::string& out) {
    out.clear();
    char key[64];
    if (n == -1)
        std::snprintf(key, sizeof key, "%s", word);
    else
        std::snprintf(key, sizeof key, "%s%ld", word, n);
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        KxSetMessageLevel(KxLogStreamC(), 10)._LogInfo()
            << "PlatedefsLib::FindKey"
            << "Failed to find key <" << key << ">." << std::endl;
        return false;
    }
    std::size_t pos = at + std::strlen(key);
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\0' &&
           end - pos < static_cast<std::size_t>(platedefs::kMaxValueLength))
        ++end;
    out.assign(text.substr(pos, end - pos));
    return true;
}

// Reads plate n and appends it; false with `error` 0 when there are no more.
bool GetPlateDefn(std::string_view text, KxPlateC*& head, KxPlateC*& tail, long n,
                  KxErrorT& error) {
    error = KxErrors::e_NoError;
    std::string value;
    if (FindKey(text, "VERSION", -1, value) && std::atol(value.c_str()) == 0) {
        KxSetMessageLevel(KxLogStreamC(), 0)._LogError()
            << "PlatedefsLib::GetPlateDefn"
            << "This version of plotter.dat is too old. "
            << "Expected at least version " << 1 << ". Got version " << value << "." << std::endl;
        error = kTooOld;
        return false;
    }
    if (!FindKey(text, "PLATE_NAME_", n, value)) {
        KxSetMessageLevel(KxLogStreamC(), 10)._LogInfo() << "PlatedefsLib::GetPlateDefn"
                                                         << "No more plates in file" << std::endl;
        return false;
    }
    auto* plate = new (std::nothrow) KxPlateC();
    if (!plate) {
        error = KxErrors::e_MemoryAllocationFailed;
        KxSetMessageLevel(KxLogStreamC(), 0)._LogError()
            << "PlatedefsLib::GetPlateDefn"
            << "Failed to create new plate object" << KxErrToStr(error) << std::endl;
        return false;
    }
    // Values are at most 254 characters, so the setters cannot refuse them.
    (void)plate->SetName(value.c_str());
    plate->m_dHeight = plate->m_dWidth = plate->m_dLaserPower = 0.0;
    plate->m_bPositive = 0;
    plate->m_PowerType = KxPlateC::PERCENT;
    plate->m_nThickness = plate->m_nCassette = 0;
    plate->m_Calibration[0] = '\0';

    bool complete = true;
    if (complete && (complete = FindKey(text, "PLATE_HEIGHT_", n, value)))
        plate->m_dHeight = std::strtod(value.c_str(), nullptr) * 0.00001;
    if (complete && (complete = FindKey(text, "PLATE_WIDTH_", n, value)))
        plate->m_dWidth = std::strtod(value.c_str(), nullptr) * 0.00001;
    if (complete && (complete = FindKey(text, "PLATE_TYPE_", n, value)))
        plate->m_bPositive = value == "POSITIVE" ? 1 : 0;
    if (complete && (complete = FindKey(text, "PLATE_LASER_", n, value)))
        plate->m_dLaserPower = std::strtod(value.c_str(), nullptr);
    if (complete) {
        const bool given = FindKey(text, "POWER_TYPE_", n, value);
        plate->m_PowerType =
            !given || value == "PERCENT" ? KxPlateC::PERCENT : KxPlateC::ENERGY_DENSITY;
    }
    if (complete && (complete = FindKey(text, "PLATE_CALIBRATION_", n, value)))
        (void)plate->SetCalibration(value.c_str());
    if (complete && (complete = FindKey(text, "PLATE_CASSETTE_", n, value)))
        plate->m_nCassette = static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
    if (complete && (complete = FindKey(text, "PLATE_THICKNESS_", n, value)))
        plate->m_nThickness = static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
    if (!complete) {
        delete plate;
        error = kMissingKey;
        return false;
    }
    if (!head) {
        head = tail = plate;
    } else {
        tail->SetNext(plate);
        plate->SetPrev(tail);
        tail = plate;
    }
    return true;
}

std::string DefaultPath(KxErrorT& error) {
    error = KxErrors::e_NoError;
    const std::string program = plat::current_program_path();
    if (program.empty() || program.size() > kPathLimit) {
        error = kNoPath;
        return {};
    }
    const std::size_t slash = program.find_last_of("/\\");
    if (slash == std::string::npos) {
        KxSetMessageLevel(KxLogStreamC(), 5)._LogWarning()
            << "PlatedefsLib::GetPlateDefinition"
            << "No path delimiters in ModulePath! Using <"
            << "plotter.dat"
            << ">." << std::endl;
        return "plotter.dat";
    }
    return program.substr(0, slash + 1) + "plotter.dat";
}

} // namespace

KxErrors::KxErrorT platedefs::ReadPlateText(std::string_view text, KxPlateC** first) {
    if (first) *first = nullptr;
    KxErrorT error = KxErrors::e_NoError;
    KxPlateC* head = nullptr;
    KxPlateC* tail = nullptr;
    for (long n = 1;; ++n) {
        if (GetPlateDefn(text, head, tail, n, error)) continue;
        if (error == 0)
            KxSetMessageLevel(KxLogStreamC(), 10)._LogInfo()
                << "PlatedefsLib::GetPlateDefinition"
                << "All plate details have been read." << std::endl;
        else
            KxSetMessageLevel(KxLogStreamC(), 0)._LogError()
                << "PlatedefsLib::GetPlateDefinition"
                << "GetPlateDefn() failed. " << KxErrToStr(error) << std::endl;
        break;
    }
    if (first)
        *first = head;
    else
        while (head)
            delete std::exchange(head, head->GetNext());
    return error;
}

extern "C" int32_t KxGetMagic(int32_t, uint64_t* magic) {
    if (magic) *magic = KxMagic::kPlateDefs;
    return 0;
}

extern "C" KxErrorT GetPlateDefinition(const char* path, KxPlateC** first) {
    if (first) *first = nullptr;
    KxErrorT pathError = KxErrors::e_NoError;
    std::string file;
    if (path) {
        file.assign(path, strnlen(path, kPathLimit));
    } else {
        file = DefaultPath(pathError);
        if (pathError) return pathError;
    }

    char* buffer = nullptr;
    uint32_t size = 0;
    KxErrorT read = KxErrors::e_NoError;
    for (int attempt = 1;; ++attempt) {
        if (plat::file_held_exclusively(file)) {
            if (attempt < kReadTries) {
                plat::sleep_ms(kReadPauseMs);
                continue;
            }
            read = SystemError(kSharingViolation);
            KxSetMessageLevel(KxLogStreamC(), 0)._LogError()
                << "PlatedefsLib::GetPlateDefinition"
                << "ReadFileIntoBuffer() failed. " << KxErrToStr(read) << std::endl;
            return read;
        }
        read = kxsup::ReadFileIntoBuffer(file.c_str(), &buffer, &size, nullptr);
        break;
    }
    if (read) {
        KxSetMessageLevel(KxLogStreamC(), 0)._LogError()
            << "PlatedefsLib::GetPlateDefinition"
            << "ReadFileIntoBuffer() failed. " << KxErrToStr(read) << std::endl;
        return read;
    }

    const KxErrorT error = platedefs::ReadPlateText(std::string_view(buffer, size), first);
    kxsup::FreeFileBuffer(buffer);
    return error;
}

namespace {

// `count` is the change count block opened by StartMonitorThread (null when
// it could not be opened), `seen` its value when the monitor was started.
uint32_t MonitorThread(PlateUpdateMonitor* m, std::shared_ptr<plat::NamedMapping> count,
                       uint32_t seen, uint32_t countError) {
    if (!count) {
        m->Result = static_cast<int32_t>(SystemError(countError));
        return 0;
    }
    auto event = plat::NamedEvent::create(platedefs::kUpdateEventName, false, false);
    if (!event) {
        m->Result = static_cast<int32_t>(SystemError(plat::last_error()));
        return 0;
    }
    UpdateCount* shared = CountIn(*count);
    // A wait that names a stop event which does not exist fails as the
    // system fails it (invalid handle), ending the thread; waiting on the
    // update event alone, the monitor could never be stopped.
    if (!m->StopEvent) {
        m->Result = static_cast<int32_t>(plat::kErrInvalidHandle);
        return 0;
    }
    for (;;) {
        plat::Waitable* objects[] = {m->StopEvent, event.get()};
        const uint32_t woke = plat::wait_multiple(objects, false, kMonitorPollMs);
        if (woke == plat::kWaitObject0) break;
        if (woke == plat::kWaitFailed) {
            // The wait's own system error, as it stands.
            m->Result = static_cast<int32_t>(plat::last_error());
            return 0;
        }
        // One callback per notify; a notify during a callback moves the
        // count on and is delivered by the next round.
        while (seen != shared->changes.load()) {
            ++seen;
            if (m->Callback) m->Callback(m->UserData);
        }
    }
    m->Result = 0;
    return 0;
}

} // namespace

extern "C" KxErrorT StartMonitorThread(PlateUpdateMonitor* monitor) {
    if (!monitor) return KxErrors::e_NullObjectProvided;
    // The count is taken here, so every notify after this call returns
    // reaches the monitor, however late its thread gets going.
    std::shared_ptr<plat::NamedMapping> count = OpenCount();
    const uint32_t countError = count ? 0 : plat::last_error();
    const uint32_t seen = count ? CountIn(*count)->changes.load() : 0;
    auto thread =
        plat::start_thread([monitor, count, seen,
                            countError] { return MonitorThread(monitor, count, seen, countError); },
                           "PlatedefsMonitor");
    if (!thread) return SystemError(plat::last_error());
    monitor->ThreadId = thread->id();
    monitor->ThreadHandle = std::move(thread);
    return KxErrors::e_NoError;
}

extern "C" KxErrorT UpdateNotify() {
    auto event = plat::NamedEvent::create(platedefs::kUpdateEventName, false, false);
    if (!event) return SystemError(plat::last_error());
    auto count = OpenCount();
    if (!count) return SystemError(plat::last_error());
    CountIn(*count)->changes.fetch_add(1);
    event->set();
    return KxErrors::e_NoError;
}
