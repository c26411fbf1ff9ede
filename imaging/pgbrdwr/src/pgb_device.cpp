// The page-buffer device: open, read, write, seek, close and abort of
// PageBuffer files, its parameters and its control operations.
//
// A file record moves through: opened (new files wait for their header
// through PGBIOCTL_SETPAGEHEADER; existing files have read theirs) -> bands
// read and written -> closed (header and tables written when dirty) or
// aborted (nothing more written; a created file is deleted). The busy flag
// refuses a re-entrant call on the same record.
#include "pgb_file.h"

#include "pgbkit/report.h"
#include "pgbrdwr/rle.h"

#include <cstring>

namespace pgbrdwr {

using namespace pgbkit;

PgbDevice::PgbDevice(const DeviceDirectory* directory)
    : PgbDevice(directory, "pdPGBRDWRDevice", kTypeNumber) {}

PgbDevice::PgbDevice(const DeviceDirectory* directory, std::string name, int type_number)
    : Device(std::move(name), type_number), directory_(directory) {}

PgbDevice::~PgbDevice() {
    for (size_t fd = 0; fd < files_.size(); ++fd) {
        if (files_[fd]) {
            PgbData& f = *files_[fd];
            if (f.fd >= 0 && f.io) f.io->close_file(f.fd);
            free_header_lists(f.hdr);
        }
    }
}

int PgbDevice::initialise() {
    if (initialised_) shared_ = true;
    io_ = nullptr;
    io_name_.clear();
    redirect_.clear();
    has_io_name_ = false;
    has_redirect_ = false;
    param_index_ = 0;
    error_ = 0;
    initialised_ = true;
    return 0;
}

PgbData* PgbDevice::file_for(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= files_.size() || !files_[static_cast<size_t>(fd)] ||
        files_[static_cast<size_t>(fd)]->magic != kPgbDataMagic) {
        error_ = kDevFailure;
        return nullptr;
    }
    return files_[static_cast<size_t>(fd)].get();
}

PgbData* PgbDevice::enter(int fd) {
    PgbData* f = file_for(fd);
    if (!f) return nullptr;
    if (f->busy) {
        PGB_ASSERT_LINE("Tried re-entry of PGBDATA");
        error_ = kDevFailure;
        return nullptr;
    }
    f->busy = true;
    f->error = 0;
    return f;
}

void PgbDevice::release(int fd) {
    PgbData& f = *files_[static_cast<size_t>(fd)];
    free_header_lists(f.hdr);
    f.magic = 0;
    files_[static_cast<size_t>(fd)].reset();
}

int PgbDevice::open_file(const char* name, int flags) {
    if (!initialised_) {
        PGB_ASSERT_LINE("Unintialised device");
        error_ = kDevFailure;
        return -1;
    }
    // Mend: a null name would be read when it is copied and compared.
    if (!name) {
        error_ = kDevFailure;
        return -1;
    }
    for (auto& other : files_) {
        if (other && other->name == name &&
            ((flags & kOpenExclusive) || (other->open_flags & kOpenExclusive) ||
             (flags & kOpenCreate))) {
            PGB_ASSERT_LINE("Attempt to open exclusively a pgb which is already opened.");
            error_ = kDevFailure;
            return -1;
        }
    }
    size_t slot = 0;
    while (slot < files_.size() && files_[slot])
        ++slot;
    try {
        if (slot == files_.size()) files_.emplace_back();
        files_[slot] = std::make_unique<PgbData>();
        files_[slot]->name = name;
    } catch (const std::bad_alloc&) {
        if (slot < files_.size()) files_[slot].reset();
        error_ = kDevNoMemory;
        return -1;
    }
    int fd = static_cast<int>(slot);
    PgbData& f = *files_[slot];
    f.busy = true;
    auto fail = [&](int code) {
        if (f.fd >= 0) io_->close_file(f.fd);
        f.fd = -1;
        error_ = code ? code : kDevFailure;
        release(fd);
        return -1;
    };
    if (!io_) {
        PGB_ASSERT_LINE("Error: pgb device un-specified.");
        return fail(kDevFailure);
    }
    f.io = io_;
    if (!(flags & (kOpenRead | kOpenWrite | kOpenReadWrite))) return fail(kDevUndefined);
    bool write_only = (flags & kOpenWrite) && !(flags & (kOpenRead | kOpenReadWrite));
    int io_flags = flags;
    if (write_only) io_flags = (flags & ~kOpenWrite) | kOpenReadWrite;
    f.fd = io_->open_file(name, io_flags);
    if (f.fd < 0) return fail(io_->last_error());
    f.open_flags = flags;
    bool writing = (flags & (kOpenWrite | kOpenReadWrite)) != 0;
    f.created = writing && (flags & (kOpenCreate | kOpenTruncate)) != 0;
    if (write_only || f.created) {
        f.busy = false;
        return fd;
    }
    if (!read_header(f)) return fail(f.error);
    f.read_only = !writing || f.format_version != kFormatVersion;
    f.header_read = true;
    f.tables_loaded = false;
    f.tables_dirty = !f.read_only;
    f.header_dirty = false;
    f.layout().ImageWidth = f.page().ImageWidth;
    f.layout().ImageHeight = f.page().ImageHeight;
    if (f.page().RunLength) {
        f.run_length = true;
        f.rle_header_depth = f.page().RasterDepth;
        f.rle_interleaved = f.page().InterleavingStyle == 2;
        f.rle_mask = f.rle_header_depth == 10 ? 63 : 255;
        if (!rle_open_buffers(f, !writing)) return fail(f.error);
    }
    int64_t end = 0;
    if (io_->seek_file(f.fd, &end, 2) != 1) return fail(io_->last_error());
    f.end_of_file = end;
    f.position = end;
    f.position_known = true;
    if (!after_open(f)) return fail(f.error);
    f.busy = false;
    return fd;
}

bool PgbDevice::after_open(PgbData& f) {
    if (f.run_length && !(f.open_flags & (kOpenWrite | kOpenReadWrite))) {
        // Run-length pages are presented as 8-bit samples.
        PageHeader& page = f.page();
        BandLayout& layout = f.layout();
        page.RasterDepth = 8;
        page.ColorBits[0] = 8;
        if (page.InterleavingStyle == 2) page.InterleavingStyle = 3;
        int64_t line = (static_cast<int64_t>(page.ImageWidth) + 3) & ~int64_t{3};
        // Mend: a page without /NumChannels (version 15 and 16 run-length
        // headers) counts as one channel; a band size of 0 would make every
        // band unreadable.
        int64_t band = static_cast<int64_t>(page.NumChannels >= 1 ? page.NumChannels : 1) * line *
                       layout.BandHeight;
        // Mend: line or band sizes past 32 bits are refused; stored in the
        // layout's 32-bit fields they would wrap.
        if (page.ImageWidth < 0 || band > 0x7FFFFFFF || line > 0x7FFFFFFF) {
            f.fail(kDevFailure);
            return false;
        }
        layout.BytesInLine = static_cast<int32_t>(line);
        layout.BytesInBand = static_cast<int32_t>(band);
    }
    return true;
}

int64_t PgbDevice::read_band(PgbData& f, uint8_t* buffer, int64_t length) {
    bool as_stored = false;
    return read_pgb_band(f, buffer, length, decodes_all_bands(), &as_stored);
}

void PgbDevice::before_close(PgbData&) {}

int64_t PgbDevice::read_file(int fd, uint8_t* buffer, int64_t length) {
    return transfer_band(fd, buffer, length, false);
}

int64_t PgbDevice::write_file(int fd, uint8_t* buffer, int64_t length) {
    return transfer_band(fd, buffer, length, true);
}

// One band in or out of an open file: the file is marked busy for the
// transfer and any failure becomes the device's error.
int64_t PgbDevice::transfer_band(int fd, uint8_t* buffer, int64_t length, bool writing) {
    PgbData* f = enter(fd);
    if (!f) return -1;
    if (!f->scratch) {
        PGB_ASSERT_LINE("Uninitialised scratchform in PGBDATA");
        f->busy = false;
        error_ = kDevFailure;
        return -1;
    }
    int64_t result = -1;
    // Mend: a null buffer would be read from or written to; it fails the call.
    if (buffer) {
        try {
            result = writing ? write_pgb_band(*f, buffer, length) : read_band(*f, buffer, length);
        } catch (const std::bad_alloc&) {
            f->fail(kDevNoMemory);
        }
    } else {
        f->fail(kDevFailure);
    }
    if (result < 0) error_ = f->error ? f->error : kDevFailure;
    f->busy = false;
    return result;
}

int PgbDevice::finish_close(int fd, bool abandon) {
    PgbData& f = *files_[static_cast<size_t>(fd)];
    int result = 0;
    if (abandon) {
        f.write_fill = 0;
        f.header_dirty = false;
        f.tables_dirty = false;
    } else {
        bool ok = true;
        try {
            ok = rle_flush(f);
            if (ok && f.header_dirty) ok = write_header(f, false);
        } catch (const std::bad_alloc&) {
            f.fail(kDevNoMemory);
            ok = false;
        }
        if (!ok) {
            // A header that cannot be written abandons the file. Mend: so
            // does run-length data that cannot be flushed; the tables would
            // describe bands that are not in the file. A file this open
            // created is deleted.
            error_ = f.error ? f.error : kDevFailure;
            f.busy = false;
            int code = error_;
            finish_close(fd, true);
            error_ = code;
            return -1;
        }
        if (f.tables_loaded && f.tables_dirty && !write_tables(f)) {
            error_ = f.error ? f.error : kDevFailure;
            result = -1;
        }
    }
    // Mend: the variant device releases its list of screens in use only
    // now; the header rewritten above stores the page's screens from it, and
    // released first it would store none.
    before_close(f);
    if (f.fd >= 0 && f.io->close_file(f.fd) != 0) {
        error_ = f.io->last_error() ? f.io->last_error() : kDevFailure;
        result = -1;
    }
    f.fd = -1;
    if (abandon && f.created) f.io->delete_file(f.name.c_str());
    release(fd);
    return result;
}

int PgbDevice::close_file(int fd) {
    if (!enter(fd)) return -1;
    return finish_close(fd, false);
}

int PgbDevice::abort_file(int fd) {
    if (!enter(fd)) return -1;
    return finish_close(fd, true);
}

int PgbDevice::seek_file(int fd, int64_t* destination, int whence) {
    PgbData* f = file_for(fd);
    if (!f) return 0;
    // Mend: a null destination would be read and written through; it fails
    // with the device's failure code like any other refused seek.
    if (!destination) {
        error_ = kDevFailure;
        return 0;
    }
    int64_t band;
    if (whence == 0) {
        band = *destination;
    } else if (whence == 1) {
        band = static_cast<int64_t>(f->current_band) + *destination;
    } else {
        error_ = kDevFailure;
        return 0;
    }
    // Mend: a relative seek whose band would wrap 32 bits is refused like a
    // destination that does not fit them.
    if (*destination > 0x7FFFFFFF || *destination < -0x7FFFFFFFll - 1 || band > 0x7FFFFFFF ||
        band < -0x7FFFFFFFll - 1) {
        pgbkit::message("The offset for seek_file appear to be larger than int32.");
        error_ = kDevFailure;
        return 0;
    }
    f->current_band = static_cast<int32_t>(band);
    if (f->handout_band != f->current_band) {
        f->handout_band = -1;
        f->handout_offset = 0;
    }
    *destination = band;
    return 1;
}

int PgbDevice::bytes_in_file(int, int64_t*) {
    error_ = kDevNotAllowed;
    return -1;
}

int PgbDevice::status_of_file(const char* name, FileStatus* status) {
    if (!io_) {
        error_ = kDevFailure;
        return -1;
    }
    int result = io_->status_of_file(name, status);
    if (result < 0) error_ = io_->last_error();
    return result;
}

int PgbDevice::start_file_list() {
    error_ = 0;
    return 0;
}

int PgbDevice::next_file(std::string*) {
    error_ = 0;
    return 0;
}

int PgbDevice::end_file_list() {
    error_ = 0;
    return 0;
}

int PgbDevice::rename_file(const char* from, const char* to) {
    if (!io_) {
        error_ = kDevFailure;
        return -1;
    }
    int result = io_->rename_file(from, to);
    if (result < 0) error_ = io_->last_error();
    return result;
}

int PgbDevice::delete_file(const char* name) {
    // Mend: without an underlying device the delete fails with error 2, as
    // status and rename do, rather than calling through a null device; a null
    // name is refused too, since comparing it with the names of the open
    // files would read through a null pointer.
    if (!io_ || !name) {
        error_ = kDevFailure;
        return -1;
    }
    for (auto& f : files_)
        if (f && f->busy && f->name == name)
            PGB_ASSERT_LINE("Attempt to delete a file which is being processed.");
    int result = io_->delete_file(name);
    if (result < 0) error_ = io_->last_error();
    return result;
}

int PgbDevice::set_param(const char* name, const ParamValue& value) {
    if (value.type != kParamString) return 2;
    if (name && std::strcmp(name, "IODevice") == 0) {
        io_name_ = value.text;
        has_io_name_ = true;
        if (directory_) {
            if (Device* device = directory_->find(value.text)) io_ = device;
        }
        return 1;
    }
    if (name && std::strcmp(name, "RedirectDevice") == 0) {
        redirect_ = value.text;
        has_redirect_ = true;
        pgbkit::message("WARNING - Raster-Redirect code needs to be modified. This device no "
                        "longer takes\na /RedirectDevice parameter. The pagebuffer device is now "
                        "responsible for redirect\n");
        return 1;
    }
    return 5;
}

int PgbDevice::start_param_list() {
    param_index_ = 0;
    return 2;
}

int PgbDevice::get_param(std::string* name, ParamValue* value) {
    if (!name || !value) return 5;
    std::string wanted = *name;
    if (wanted.empty()) {
        if (param_index_ == 0)
            wanted = "IODevice";
        else if (param_index_ == 1)
            wanted = "RedirectDevice";
        else {
            PGB_ASSERT_LINE("Unknown param name/index.");
            return 5;
        }
        ++param_index_;
        *name = wanted;
    }
    if (wanted == "IODevice" && has_io_name_) {
        *value = ParamValue{kParamString, io_name_, 0};
        return 1;
    }
    if (wanted == "RedirectDevice" && has_redirect_) {
        *value = ParamValue{kParamString, redirect_, 0};
        return 1;
    }
    if (wanted != "IODevice" && wanted != "RedirectDevice")
        PGB_ASSERT_LINE("Unknown param name/index.");
    else
        PGB_ASSERT_LINE("Illegal parameter in pgbrdwr_get_param");
    return 5;
}

int PgbDevice::device_status() {
    error_ = kDevFailure;
    return -1;
}

int PgbDevice::dismount() {
    io_name_.clear();
    redirect_.clear();
    has_io_name_ = false;
    has_redirect_ = false;
    if (!shared_) {
        io_ = nullptr;
        initialised_ = false;
    }
    return 0;
}

int PgbDevice::buffer_size() {
    error_ = kDevFailure;
    return -1;
}

namespace {

bool set_page_header(PgbData& f, const PgbHeaderBlock* block) {
    PgbHeaderImage& image = f.hdr;
    // Mend: the block handed out by the get-header control, or a copy of it,
    // may come back here and share the device's lists; the new lists are
    // copied before the old ones are freed, so that none is lost or read
    // after it was freed.
    PgbHeaderImage fresh{};
    fresh.block = *block;
    if (!copy_header_lists(fresh.block, *block)) {
        free_header_lists(fresh);
        f.fail(kDevNoMemory);
        return false;
    }
    RleScreenEntry* entries = image.rleScreens;
    image.rleScreens = nullptr;
    free_header_lists(image);
    image.rleScreens = entries;
    image.block = fresh.block;
    // Mend: the block's data offset stays the file's own (where its tables
    // lie); a caller's block carries the offset it was made with, and
    // control 128 would then hand out an offset that names no tables.
    image.block.DataOffset = static_cast<int32_t>(f.tables_position);
    if (f.created && !f.header_set) {
        f.header_dirty = true;
        f.tables_dirty = true;
        if (!check_geometry(f)) return false;
        size_t bands = static_cast<size_t>(f.layout().MaxBand);
        f.band_lengths.assign(bands, 0);
        f.band_offsets.assign(bands, 0);
        f.tables_loaded = true;
        f.run_length = f.page().RunLength != 0;
        if (f.run_length) {
            f.rle_header_depth = f.page().RasterDepth;
            f.rle_interleaved = f.page().InterleavingStyle == 2;
            f.rle_mask = f.rle_header_depth == 10 ? 63 : 255;
        }
        auto undo = [&] {
            f.band_lengths.clear();
            f.band_offsets.clear();
            f.tables_loaded = false;
            f.fail(kDevFailure);
            return false;
        };
        if (f.run_length && !rle_open_buffers(f, false)) return undo();
        f.end_of_file = 0;
        if (!write_header(f, true)) return undo();
        // A new file always gets room for the length table and a table of
        // 64-bit offsets, whatever version the caller's header names; the
        // offsets of a version 10 or older header are still written in 32
        // bits when the file is closed.
        const int64_t room = 12 * static_cast<int64_t>(f.layout().MaxBand);
        std::vector<uint8_t> zeros(static_cast<size_t>(room), 0);
        if (!io_seek(f, f.tables_position) || !io_write(f, zeros.data(), room)) return undo();
        f.end_of_file = f.tables_position + room;
    }
    if (!f.read_only) f.header_dirty = true;
    f.header_set = true;
    return true;
}

} // namespace

int PgbDevice::ioctl(int fd, int opcode, void* argument) {
    PgbData* f = file_for(fd);
    if (!f) return -1;
    f->error = 0;
    bool ok = true;
    try {
        // Mend: the controls that read or write through their argument (128,
        // 129, 131 to 135) refuse a null one (error 2) instead of going
        // through it.
        switch (opcode) {
        case PGBIOCTL_GETPAGEHEADER:
            if (!argument) {
                ok = false;
                break;
            }
            *static_cast<PgbHeaderBlock**>(argument) = &f->hdr.block;
            break;
        case PGBIOCTL_SETPAGEHEADER:
            ok = argument && set_page_header(*f, static_cast<const PgbHeaderBlock*>(argument));
            break;
        case PGBIOCTL_SCRATCHFORM:
            f->scratch = static_cast<BandForm*>(argument);
            break;
        case PGBIOCTL_WRITEPARAM:
            if (!argument) {
                ok = false;
                break;
            }
            std::memcpy(&f->params, argument, sizeof(PgbWriteParams));
            break;
        case PGBIOCTL_COMPRESSEDSIZE: {
            if (!argument || !load_tables(*f)) {
                ok = false;
                break;
            }
            double total = 0;
            for (uint32_t entry : f->band_lengths)
                total += entry & ~1u;
            *static_cast<double*>(argument) = total;
            break;
        }
        case PGBIOCTL_VERSION:
            if (argument) *static_cast<int32_t*>(argument) = f->format_version;
            ok = argument != nullptr;
            break;
        case PGBIOCTL_COLORANTSIZE:
            if (argument) *static_cast<int32_t*>(argument) = static_cast<int32_t>(kColorantSize);
            ok = argument != nullptr;
            break;
        case PGBIOCTL_SCREENDATASIZE:
            if (argument) *static_cast<int32_t*>(argument) = static_cast<int32_t>(kScreenDataSize);
            ok = argument != nullptr;
            break;
        default:
            PGB_ASSERT_LINE("Unknown opcode for pgbioctl ignored.");
            break;
        }
    } catch (const std::bad_alloc&) {
        f->fail(kDevNoMemory);
        ok = false;
    }
    if (!ok) {
        error_ = f->error ? f->error : kDevFailure;
        return -1;
    }
    return 0;
}

int PgbDevice::spare() {
    return -1;
}

// ---- Variant device --------------------------------------------------------

PgbRawDevice::PgbRawDevice(const DeviceDirectory* directory)
    : PgbDevice(directory, "pdPGBRawDevice", kTypeNumber) {}

bool PgbRawDevice::after_open(PgbData& f) {
    if (!f.run_length) return true;
    if (!load_screens(f) || !load_tables(f)) return false;
    f.current_band = 0;
    f.handout_band = -1;
    f.handout_offset = 0;
    return true;
}

int64_t PgbRawDevice::read_band(PgbData& f, uint8_t* buffer, int64_t length) {
    if (!f.run_length) {
        bool as_stored = false;
        // Mend: a raw band of odd size is handed out with its pad byte, as
        // stored, so that its length is even and bit 0 can mark it. Its own
        // odd length with bit 0 set read back one byte short, reported as
        // success; where the caller's buffer has no room for the pad, the
        // read fails instead.
        int64_t got =
            read_pgb_band(f, buffer, length, decodes_all_bands(), &as_stored, /*with_pad=*/true);
        if (got > 0 && as_stored) {
            if (got & 1) {
                pgbkit::message("Error: size returned appears to be odd.");
                f.fail(kDevFailure);
                return -1;
            }
            got |= 1;
        }
        return got;
    }
    BandForm* form = f.scratch;
    if (!load_tables(f)) return -1;
    int32_t band = f.current_band;
    // Mend: seek does not range-check the band, and a band outside
    // 0..MaxBand-1 (or past the tables in memory, when the header was
    // replaced after they were loaded) would index past the band tables.
    if (!band_in_tables(f, band)) {
        form->type = kHandoutError;
        f.fail(kDevFailure);
        return -1;
    }
    if (f.handout_band != band) {
        if (!rle_read_stored(f, band, f.handout_data)) {
            form->type = kHandoutError;
            return -1;
        }
        f.handout_band = band;
        f.handout_offset = 0;
    }
    int32_t room = form->bytesPerLine;
    int64_t room_bytes = static_cast<int64_t>(room) * 4;
    // Mend: the room handed out is bounded by the caller's buffer; a line
    // wider than it would be written past its end.
    if (room < 0 || room_bytes > length) room = static_cast<int32_t>(length / 4);
    int32_t state = kHandoutMore;
    int64_t handed = rle_handout(f.handout_data.data(), f.handout_data.size(), &f.handout_offset,
                                 buffer, &room, &state);
    form->type = state;
    form->bytesPerLine = room;
    if (state == kHandoutError) {
        f.fail(kDevFailure);
        return -1;
    }
    // A band handed out in full leaves the current band where it is: a
    // further read starts that band again, and the caller seeks to the next.
    if (state == kHandoutComplete) {
        f.handout_band = -1;
        f.handout_offset = 0;
    }
    return handed;
}

void PgbRawDevice::before_close(PgbData& f) {
    free_screens(f);
}

} // namespace pgbrdwr
