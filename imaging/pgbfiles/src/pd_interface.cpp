// The function interface of pagebufio: eleven PD_ functions over the
// page-buffer device.
//
// Library state (one byte): 0 not initialised, 2 initialised and asserting, 1
// initialised and returning errors silently. Instances live in a table; a
// handle names its table entry and the entry's generation, so a handle of a
// closed instance is refused even after its entry has been reused. The
// library takes no locks: callers serialise all calls.
#include "pagebufio/pagebufio.h"

#include "pgbkit/report.h"
#include "pgbrdwr/pgb_device.h"
#include "pgbrdwr/pseudo_device.h"
#include "psio/psio.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#define PD_EXPORT extern "C" __attribute__((visibility("default")))

namespace pgbrdwr {
bool copy_header_lists(PgbHeaderBlock& to, const PgbHeaderBlock& from);
} // namespace pgbrdwr

namespace {

using namespace pgbrdwr;

constexpr uint32_t kInstanceMagic = 0xDA11;
constexpr uint32_t kInstanceDead = 0xDEADCA1F;
constexpr int kSlotBits = 14;
constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 1;

struct PdInstance {
    PdInstance* previous = nullptr;
    PdInstance* next = nullptr;
    uint32_t magic = 0;
    PgbHeaderBlock header{};
    int fd = -1;
    BandForm scratch{};
    std::vector<uint8_t> band_buffer;
    int32_t current_band = 0;
    double ratio_limit = 0.0;
    uint32_t slot = 0;
};

struct Slot {
    PdInstance* instance = nullptr;
    uint16_t generation = 0;
};

// The devices exist with the library; PD_initialise runs their
// initialisation. Mend: PD_set_init_error makes the library usable without
// PD_initialise, and an open then reaches a device that was never set up; it
// now meets the device's own "Unintialised device" refusal (-34, device
// error 2) instead of a device that does not exist.
struct Library {
    Library() { directory.add(&pseudo); }

    uint8_t state = 0;
    int32_t last_io_error = 0;
    PdInstance* newest = nullptr;
    std::vector<Slot> slots;
    PseudoDevice pseudo{&last_io_error};
    DeviceDirectory directory;
    PgbDevice device{&directory};
};

Library& lib() {
    static Library library;
    return library;
}

void say(const char* text, int line) {
    pgbkit::assert_line(__FILE__, line, text);
}

#define PD_SAY(text) say((text), __LINE__)

int32_t bad_pointer(int line) {
    if (lib().state == 2) say("WHOA!! BAD ADDRESS!!", line);
    return PD_BAD_POINTER;
}

bool pointer_ok(const void* pointer) {
    return pointer && (reinterpret_cast<uintptr_t>(pointer) % 4) == 0;
}

#define PD_CHECK_POINTER(p)                                                                        \
    do {                                                                                           \
        if (!pointer_ok(p)) return bad_pointer(__LINE__);                                          \
    } while (0)

bool initialised() {
    if (lib().state == 0) {
        PD_SAY("NOT Initalised!");
        return false;
    }
    return true;
}

int32_t encode_handle(const PdInstance& instance) {
    uint32_t generation = lib().slots[instance.slot].generation & 0x7FFFu;
    return static_cast<int32_t>(((generation << kSlotBits) | (instance.slot + 1)) << 2);
}

PdInstance* find_instance(int32_t handle, int32_t* code) {
    Library& library = lib();
    if (handle == 0 || (handle & 3) != 0 || handle < 0) {
        if (library.state == 2) PD_SAY("WHOA!! BAD ADDRESS!!");
        *code = PD_BAD_HANDLE;
        return nullptr;
    }
    uint32_t value = static_cast<uint32_t>(handle) >> 2;
    uint32_t slot = (value & kMaxSlots);
    uint32_t generation = value >> kSlotBits;
    if (slot == 0 || slot > library.slots.size() || !library.slots[slot - 1].instance ||
        (library.slots[slot - 1].generation & 0x7FFFu) != generation ||
        library.slots[slot - 1].instance->magic != kInstanceMagic) {
        if (library.state == 2) PD_SAY("BAD INSTANCE");
        *code = PD_BAD_HANDLE;
        return nullptr;
    }
    return library.slots[slot - 1].instance;
}

void free_lists(PgbHeaderBlock& block) {
    pgbrdwr::free_page_header_lists(block.pageHeader);
}

// Allocates an instance, links it as the newest and gives it a table entry.
PdInstance* create_instance() {
    Library& library = lib();
    size_t slot = 0;
    while (slot < library.slots.size() && library.slots[slot].instance)
        ++slot;
    if (slot >= kMaxSlots) return nullptr;
    auto* instance = new (std::nothrow) PdInstance;
    if (!instance) return nullptr;
    try {
        if (slot == library.slots.size()) library.slots.emplace_back();
    } catch (const std::bad_alloc&) {
        delete instance;
        return nullptr;
    }
    library.slots[slot].instance = instance;
    library.slots[slot].generation = static_cast<uint16_t>(library.slots[slot].generation + 1);
    instance->slot = static_cast<uint32_t>(slot);
    instance->next = library.newest;
    if (library.newest) library.newest->previous = instance;
    library.newest = instance;
    return instance;
}

void destroy_instance(PdInstance* instance) {
    Library& library = lib();
    free_lists(instance->header);
    if (instance->previous)
        instance->previous->next = instance->next;
    else
        library.newest = instance->next;
    if (instance->next) instance->next->previous = instance->previous;
    library.slots[instance->slot].instance = nullptr;
    instance->magic = kInstanceDead;
    delete instance;
}

// Closes (or abandons) the instance's file and releases the instance.
int32_t end_instance(PdInstance* instance, bool abandon) {
    Library& library = lib();
    int32_t result = PD_OK;
    library.last_io_error = 0;
    if (instance->fd >= 0) {
        int rc = abandon ? library.device.abort_file(instance->fd)
                         : library.device.close_file(instance->fd);
        if (rc != 0) {
            library.last_io_error = library.device.last_error();
            result = PD_DEVICE_FAILED;
        }
        instance->fd = -1;
    }
    destroy_instance(instance);
    return result;
}

void copy_string(char* to, size_t to_size, const char* from, size_t from_size) {
    size_t length = strnlen(from, from_size);
    if (length > to_size - 1) length = to_size - 1;
    std::memcpy(to, from, length);
    std::memset(to + length, 0, to_size - length);
}

// Mode 0: fetch the device's header block and copy it out to the caller.
bool fetch_header(PdInstance& instance, PgbHeaderDescriptor* descriptor) {
    Library& library = lib();
    PgbDevice& device = library.device;
    PgbHeaderBlock* block = nullptr;
    if (device.ioctl(instance.fd, PGBIOCTL_GETPAGEHEADER, &block) != 0 || !block) {
        PD_SAY("Failure to retrieve pageheader in from raster rdwr device.");
        library.last_io_error = device.last_error();
        return false;
    }
    int32_t colorant_size = 0;
    if (device.ioctl(instance.fd, PGBIOCTL_COLORANTSIZE, &colorant_size) != 0) {
        PD_SAY("Failed to get the colorant size from rdwr");
        library.last_io_error = device.last_error();
        return false;
    }
    int32_t screen_size = 0;
    if (block->pageHeader.RleScreens &&
        device.ioctl(instance.fd, PGBIOCTL_SCREENDATASIZE, &screen_size) != 0) {
        PD_SAY("Failed to get the screenData size from rdwr");
        library.last_io_error = device.last_error();
        return false;
    }
    if (colorant_size > static_cast<int32_t>(sizeof(ColorantRecord)) ||
        screen_size > static_cast<int32_t>(sizeof(RleScreenData))) {
        PD_SAY("RRDWR device has too big a colorant - version mismatch");
        library.last_io_error = pgbkit::kDevLimit;
        return false;
    }
    instance.header = *block;
    if (!copy_header_lists(instance.header, *block)) {
        free_lists(instance.header);
        library.last_io_error = pgbkit::kDevNoMemory;
        return false;
    }
    *descriptor->pageHeader = instance.header.pageHeader;
    *descriptor->bandLayout = instance.header.bandLayout;
    const PgbHeaderBlock& h = instance.header;
    copy_string(descriptor->DeviceName, sizeof(descriptor->DeviceName), h.DeviceName,
                sizeof(h.DeviceName));
    copy_string(descriptor->DeviceType, sizeof(descriptor->DeviceType), h.DeviceType,
                sizeof(h.DeviceType));
    copy_string(descriptor->DeviceAddress, sizeof(descriptor->DeviceAddress), h.DeviceAddress,
                sizeof(h.DeviceAddress));
    copy_string(descriptor->Plugin, sizeof(descriptor->Plugin), h.Plugin, sizeof(h.Plugin));
    return true;
}

// Other modes: take the header from the caller's descriptor.
bool take_header(PdInstance& instance, const PgbHeaderDescriptor* descriptor) {
    PgbHeaderBlock& h = instance.header;
    h.pageHeader = *descriptor->pageHeader;
    h.bandLayout = *descriptor->bandLayout;
    h.pageHeader.PageHeaderColorants = nullptr;
    h.pageHeader.PaperType = nullptr;
    h.pageHeader.RleScreens = nullptr;
    copy_string(h.DeviceName, sizeof(h.DeviceName), descriptor->DeviceName,
                sizeof(descriptor->DeviceName));
    copy_string(h.DeviceType, sizeof(h.DeviceType), descriptor->DeviceType,
                sizeof(descriptor->DeviceType));
    copy_string(h.DeviceAddress, sizeof(h.DeviceAddress), descriptor->DeviceAddress,
                sizeof(descriptor->DeviceAddress));
    copy_string(h.Plugin, sizeof(h.Plugin), descriptor->Plugin, sizeof(descriptor->Plugin));
    PgbHeaderBlock from{};
    from.pageHeader = *descriptor->pageHeader;
    if (!copy_header_lists(h, from)) {
        free_lists(h);
        return false;
    }
    return true;
}

int32_t transfer(int32_t handle, void* buffer, int32_t* size, bool writing) {
    if (!initialised()) return PD_NOT_INITIALISED;
    PD_CHECK_POINTER(size);
    PD_CHECK_POINTER(buffer);
    int32_t code = PD_OK;
    PdInstance* instance = find_instance(handle, &code);
    if (!instance) return code;
    Library& library = lib();
    const BandLayout& layout = instance->header.bandLayout;
    if (*size != layout.BytesInBand) return PD_BAD_SIZE;
    if (instance->current_band < 0 || instance->current_band >= layout.MaxBand) {
        PD_SAY("Bad band number");
        return PD_BAD_BAND;
    }
    library.last_io_error = 0;
    PgbDevice& device = library.device;
    int64_t band = instance->current_band;
    if (device.ioctl(instance->fd, PGBIOCTL_SCRATCHFORM, &instance->scratch) != 0 ||
        device.seek_file(instance->fd, &band, 0) != 1) {
        PD_SAY("Failure to seek to band. ");
        library.last_io_error = device.last_error();
        return PD_DEVICE_FAILED;
    }
    int64_t result;
    if (writing) {
        PgbWriteParams params{instance->ratio_limit, {0, 0}, 0, 0};
        if (device.ioctl(instance->fd, PGBIOCTL_WRITEPARAM, &params) != 0) {
            library.last_io_error = device.last_error();
            return PD_DEVICE_FAILED;
        }
        result = device.write_file(instance->fd, static_cast<uint8_t*>(buffer), *size);
    } else {
        result = device.read_file(instance->fd, static_cast<uint8_t*>(buffer), *size);
    }
    if (result < 0) {
        library.last_io_error = device.last_error();
        return PD_DEVICE_FAILED;
    }
    ++instance->current_band;
    return PD_OK;
}

} // namespace

PD_EXPORT int32_t PD_initialise(void) {
    Library& library = lib();
    if (library.state != 0) return PD_ALREADY_INITIALISED;
    library.newest = nullptr;
    if (psio::PS_initialise() != psio::kOk) return PD_NOT_INITIALISED;
    library.pseudo.initialise();
    library.device.initialise();
    // Mend: bands of pages marked for plug-in decompression are decoded here
    // as well. PD_file_read hands every band out as pixels and has no way to
    // pass a stored length on, so such a band used to reach the caller as
    // its compressed bytes read as pixels.
    library.device.set_decode_all_bands(true);
    ParamValue io{kParamString, "PseudoPGB", 0};
    library.device.set_param("IODevice", io);
    library.state = 2;
    return PD_OK;
}

PD_EXPORT int32_t PD_shutdown(void) {
    Library& library = lib();
    if (!initialised()) return PD_NOT_INITIALISED;
    int32_t result = PD_OK;
    while (library.newest) {
        PdInstance* instance = library.newest;
        instance->magic = kInstanceMagic;
        result = end_instance(instance, true);
        if (result != PD_OK) PD_SAY("Broke Abort() in Shutdown");
    }
    library.state = 0;
    return result;
}

PD_EXPORT int32_t PD_file_open(const char* name, int32_t mode, PgbHeaderDescriptor* descriptor,
                               int32_t* handle) {
    Library& library = lib();
    if (!initialised()) return PD_NOT_INITIALISED;
    PD_CHECK_POINTER(name);
    PD_CHECK_POINTER(descriptor);
    PD_CHECK_POINTER(handle);
    *handle = 0;
    // Mend: a descriptor without its header or band-layout record is refused
    // like a missing descriptor; the open would read through the null record.
    // A record at an address that is not a multiple of 4 is refused as well:
    // reading a misaligned record is undefined.
    PD_CHECK_POINTER(descriptor->pageHeader);
    PD_CHECK_POINTER(descriptor->bandLayout);
    int flags;
    switch (mode) {
    case PD_MODE_READ:
        flags = pgbkit::kOpenRead;
        break;
    case PD_MODE_UPDATE:
        flags = pgbkit::kOpenReadWrite;
        break;
    case PD_MODE_CREATE:
        flags = pgbkit::kOpenWrite | pgbkit::kOpenCreate | pgbkit::kOpenTruncate;
        break;
    default:
        // Mode 1 (write an existing file without its tables) is refused too.
        return PD_BAD_MODE;
    }
    PdInstance* instance = create_instance();
    if (!instance) {
        library.last_io_error = pgbkit::kDevNoMemory;
        return PD_NO_MEMORY;
    }
    instance->ratio_limit = (descriptor->flags & 1) ? 1.0 : 0.0;
    if (mode != PD_MODE_READ && !take_header(*instance, descriptor)) {
        library.last_io_error = pgbkit::kDevNoMemory;
        destroy_instance(instance);
        return PD_NO_MEMORY;
    }
    instance->fd = library.device.open_file(name, flags);
    if (instance->fd < 0) {
        library.last_io_error = library.device.last_error();
        instance->fd = -1;
        destroy_instance(instance);
        return PD_DEVICE_FAILED;
    }
    if (mode == PD_MODE_READ) {
        if (!fetch_header(*instance, descriptor)) {
            int32_t error = library.last_io_error;
            end_instance(instance, false);
            library.last_io_error = error;
            return PD_DEVICE_FAILED;
        }
    } else if (library.device.ioctl(instance->fd, PGBIOCTL_SETPAGEHEADER, &instance->header) != 0) {
        // Mend: a header the device refuses fails the open; going on would
        // report success for a file without a header or band tables.
        int32_t error = library.device.last_error();
        end_instance(instance, true);
        library.last_io_error = error;
        return PD_DEVICE_FAILED;
    }
    int32_t band_size = instance->header.bandLayout.BytesInBand;
    try {
        // Mend: a zero or negative BytesInBand from the header would make the
        // resize throw std::length_error, which nothing catches and which ends
        // the process; a one-byte buffer keeps the open sound. A read or write
        // of any other size is then refused for its size (-87); one of the
        // header's own size reaches the device, whose band geometry check
        // refuses a band size below 1 (-34).
        instance->band_buffer.resize(band_size > 0 ? static_cast<size_t>(band_size) : 1);
    } catch (const std::bad_alloc&) {
        end_instance(instance, false);
        return PD_NO_MEMORY;
    }
    instance->scratch = BandForm{2, instance->header.bandLayout.BytesInLine, band_size, 0,
                                 instance->band_buffer.data()};
    instance->current_band = 0;
    instance->magic = kInstanceMagic;
    *handle = encode_handle(*instance);
    return PD_OK;
}

PD_EXPORT int32_t PD_file_read(int32_t handle, void* buffer, int32_t* size) {
    return transfer(handle, buffer, size, false);
}

PD_EXPORT int32_t PD_file_write(int32_t handle, void* buffer, int32_t* size) {
    return transfer(handle, buffer, size, true);
}

PD_EXPORT int32_t PD_file_seek(int32_t handle, int32_t band) {
    if (!initialised()) return PD_NOT_INITIALISED;
    int32_t code = PD_OK;
    PdInstance* instance = find_instance(handle, &code);
    if (!instance) return code;
    if (band < 0 || band >= instance->header.bandLayout.MaxBand) return PD_BAD_BAND;
    instance->current_band = band;
    return PD_OK;
}

PD_EXPORT int32_t PD_file_close(int32_t handle) {
    if (!initialised()) return PD_NOT_INITIALISED;
    int32_t code = PD_OK;
    PdInstance* instance = find_instance(handle, &code);
    if (!instance) return code;
    return end_instance(instance, false);
}

PD_EXPORT int32_t PD_file_abort(int32_t handle) {
    if (!initialised()) return PD_NOT_INITIALISED;
    int32_t code = PD_OK;
    PdInstance* instance = find_instance(handle, &code);
    if (!instance) return code;
    return end_instance(instance, true);
}

PD_EXPORT int32_t PD_get_io_error(int32_t* value) {
    PD_CHECK_POINTER(value);
    *value = lib().last_io_error;
    return PD_OK;
}

PD_EXPORT void PD_set_init_not(void) {
    lib().state = 0;
}

PD_EXPORT void PD_set_init_error(void) {
    lib().state = 1;
}
