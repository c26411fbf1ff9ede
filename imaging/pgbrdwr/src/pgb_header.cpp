// The header dictionary of PageBuffer files: key tables of the current format
// (17) and of version 11, reading through PSIO up to the end marker, version
// handling, the version-11 conversion, and writing the text, its padding and
// the end marker.
#include "pgb_file.h"

#include "pgbkit/report.h"
#include "psio/psio.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pgbrdwr {

// Moves the page header between its text form at the start of a file and the PgbHeaderImage record
// in memory, with tables that pair each key with a field offset. On reading, text_read feeds PSIO
// the text up to the end marker and notes where the marker ends; read_header then translates the
// parsed tree and settles the format version. On writing, write_header builds a tree from the
// record, measures it, has the data moved when the text has outgrown its room, then writes text,
// spaces and marker. Both directions finish by setting tables_position and DataOffset to the byte
// after the marker. The lists hanging from the record are malloc memory that free_header_lists
// releases.
const char kEndMarker[] =
    "\n%%PGBEndHeader: *** DO NOT ALTER THIS COMMENT (OR ANYTHING BEYOND IT) ***\n\npgbimage\n";
// The array's size counts the terminating zero, hence the minus one. text_read and write_header
// work out offsets from the constant, so a changed marker text needs a changed constant.
static_assert(sizeof(kEndMarker) - 1 == kEndMarkerLength);

namespace {

using namespace psio;

// Offsets are counted from the start of PgbHeaderImage, since that is the address given to
// PS_translate. A page field therefore adds up three parts: block in the image, pageHeader in the
// block, and the field in the page header.
#define PGB_BLOCK(field) (offsetof(PgbHeaderImage, block) + offsetof(PgbHeaderBlock, field))
#define PGB_PAGE(field) (PGB_BLOCK(pageHeader) + offsetof(PageHeader, field))
#define PGB_BAND(field) (PGB_BLOCK(bandLayout) + offsetof(BandLayout, field))

// Keys 1 to 59, shared by the current list and the version-11 list.
#define PGB_COMMON_KEYS                                                                            \
    {kDsInteger, "/PageHeaderVersion", PGB_PAGE(PageHeaderVersion), 1},                            \
        {kDsBoolean, "/HighByteFirst", PGB_BLOCK(HighByteFirst), 1},                               \
        {kDsInteger, "/BandHeight", PGB_BAND(BandHeight), 1},                                      \
        {kDsInteger, "/BytesInLine", PGB_BAND(BytesInLine), 1},                                    \
        {kDsInteger, "/BytesInBand", PGB_BAND(BytesInBand), 1},                                    \
        {kDsInteger, "/TrimStart", PGB_BAND(TrimStart), 1},                                        \
        {kDsInteger, "/TrimEnd", PGB_BAND(TrimEnd), 1},                                            \
        {kDsInteger, "/MaxBand", PGB_BAND(MaxBand), 1},                                            \
        {kDsInteger, "/Compressed", PGB_BAND(Compressed), 1},                                      \
        {kDsString, "/DeviceName", PGB_BLOCK(DeviceName), 32},                                     \
        {kDsIntegerArray, "/DeviceSpecifier", PGB_PAGE(DeviceSpecifier), 8},                       \
        {kDsInteger, "/XResolution", PGB_PAGE(XResolution), 1},                                    \
        {kDsInteger, "/YResolution", PGB_PAGE(YResolution), 1},                                    \
        {kDsInteger, "/PrintQuality", PGB_PAGE(PrintQuality), 1},                                  \
        {kDsBoolean, "/ImageNegate", PGB_PAGE(ImageNegate), 1},                                    \
        {kDsBoolean, "/MarginNegate", PGB_PAGE(MarginNegate), 1},                                  \
        {kDsInteger, "/Exposure", PGB_PAGE(Exposure), 1},                                          \
        {kDsInteger, "/XNegEnhance", PGB_PAGE(XNegEnhance), 1},                                    \
        {kDsInteger, "/YNegEnhance", PGB_PAGE(YNegEnhance), 1},                                    \
        {kDsInteger, "/MediaSelect", PGB_PAGE(MediaSelect), 1},                                    \
        {kDsInteger, "/MediaOffset", PGB_PAGE(MediaOffset), 1},                                    \
        {kDsInteger, "/MediaWidth", PGB_PAGE(MediaWidth), 1},                                      \
        {kDsInteger, "/FFFF", PGB_PAGE(FFFF), 1},                                                  \
        {kDsInteger, "/LeftMargin", PGB_PAGE(LeftMargin), 1},                                      \
        {kDsInteger, "/RightMargin", PGB_PAGE(RightMargin), 1},                                    \
        {kDsInteger, "/TopMargin", PGB_PAGE(TopMargin), 1},                                        \
        {kDsInteger, "/BottomMargin", PGB_PAGE(BottomMargin), 1},                                  \
        {kDsInteger, "/ImageWidth", PGB_PAGE(ImageWidth), 1},                                      \
        {kDsInteger, "/ImageHeight", PGB_PAGE(ImageHeight), 1},                                    \
        {kDsInteger, "/DataWidth", PGB_PAGE(DataWidth), 1},                                        \
        {kDsBoolean, "/CutAfterPage", PGB_PAGE(CutAfterPage), 1},                                  \
        {kDsInteger, "/PrePageFeed", PGB_PAGE(PrePageFeed), 1},                                    \
        {kDsInteger, "/PostPageFeed", PGB_PAGE(PostPageFeed), 1},                                  \
        {kDsInteger, "/NoCopies", PGB_PAGE(NoCopies), 1},                                          \
        {kDsInteger, "/CtCopies", PGB_PAGE(CtCopies), 1},                                          \
        {kDsBoolean, "/QueueType", PGB_PAGE(QueueType), 1},                                        \
        {kDsInteger, "/JobNumber", PGB_PAGE(JobNumber), 1},                                        \
        {kDsInteger, "/PageNumber", PGB_PAGE(PageNumber), 1},                                      \
        {kDsString, "/JobName", PGB_PAGE(JobName), 256},                                           \
        {kDsBoolean, "/Locked", PGB_PAGE(Locked), 1},                                              \
        {kDsBoolean, "/MediaCenterPageWidth", PGB_PAGE(MediaCenterPageWidth), 1},                  \
        {kDsInteger, "/ColorType", PGB_PAGE(ColorType), 1},                                        \
        {kDsIntegerArray, "/ColorBits", PGB_PAGE(ColorBits), 4},                                   \
        {kDsIntegerArray, "/ColorValues", PGB_PAGE(ColorValues), 4},                               \
        {kDsString, "/ColorName", PGB_PAGE(ColorName), 32},                                        \
        {kDsBoolean, "/TrimThePage", PGB_PAGE(TrimThePage), 1},                                    \
        {kDsReal, "/XResFrac", PGB_PAGE(XResFrac), 1},                                             \
        {kDsReal, "/YResFrac", PGB_PAGE(YResFrac), 1},                                             \
        {kDsBoolean, "/RunLength", PGB_PAGE(RunLength), 1},                                        \
        {kDsInteger, "/ScreenDataCount", PGB_PAGE(ScreenDataCount), 1},                            \
        {kDsInteger, "/PluginDecompression", PGB_PAGE(PluginDecompression), 1},                    \
        {kDsBoolean, "/InsertSheet", PGB_PAGE(InsertSheet), 1},                                    \
        {kDsInteger, "/PaintNo", PGB_PAGE(PaintNo), 1},                                            \
        {kDsBoolean, "/MediaCenterPageLength", PGB_PAGE(MediaCenterPageLength), 1},                \
        {kDsInteger, "/MediaHeight", PGB_PAGE(MediaHeight), 1},                                    \
        {kDsString, "/RleScreenControl", PGB_BLOCK(RleScreenControl), 32},                         \
        {kDsInteger, "/RleScreenGenNum", PGB_BLOCK(RleScreenGenNum), 1},                           \
        {kDsString, "/Accelerator", PGB_BLOCK(Accelerator), 32}, {                                 \
        kDsBoolean | kDsOptional, "/CollateCopies", PGB_BLOCK(CollateCopies), 1                    \
    }

// The entries after the common ones are the fields that a version 11 header lacks;
// convert_version11 fills the same fields when such a file is read. A key added here needs a value
// there too.
const PsioKeyEntry kCurrentKeys[] = {
    PGB_COMMON_KEYS,
    {kDsBoolean, "/RunOverlap", PGB_PAGE(RunOverlap), 1},
    {kDsInteger, "/OutputAttributes", PGB_PAGE(OutputAttributes), 1},
    {kDsInteger, "/NumSeparations", PGB_PAGE(NumSeparations), 1},
    {kDsInteger, "/NumChannels", PGB_PAGE(NumChannels), 1},
    {kDsInteger, "/InterleavingStyle", PGB_PAGE(InterleavingStyle), 1},
    {kDsInteger, "/RasterDepth", PGB_PAGE(RasterDepth), 1},
    {kDsInteger, "/RasterFormat", PGB_PAGE(RasterFormat), 1},
    {kDsString, "/ColorantFamily", PGB_PAGE(ColorantFamily), 64},
    {kDsString, "/DeviceType", PGB_BLOCK(DeviceType), 32},
    {kDsString, "/Plugin", PGB_BLOCK(Plugin), 32},
    {kDsString, "/DeviceAddress", PGB_BLOCK(DeviceAddress), 256},
    {kDsEnd, nullptr, 0, 0},
};

// ColorFactor goes to a member of the image outside the block, so it is not part of the block that
// callers receive through the device's controls.
const PsioKeyEntry kVersion11Keys[] = {
    PGB_COMMON_KEYS,
    {kDsInteger, "/ColorFactor", offsetof(PgbHeaderImage, colorFactor), 1},
    {kDsEnd, nullptr, 0, 0},
};

// These offsets count from a single list node, not from the header image. The node's next pointer
// has no key, since it is not part of the text.
const PsioKeyEntry kScreenKeys[] = {
    {kDsString, "/Name", offsetof(RleScreenEntry, Name), 255},
    {kDsInteger, "/RleIndex", offsetof(RleScreenEntry, RleIndex), 1},
    {kDsInteger, "/RleColor", offsetof(RleScreenEntry, RleColor), 1},
    {kDsEnd, nullptr, 0, 0},
};

const PsioKeyEntry kColorantKeys[] = {
    {kDsInteger, "/Channel", offsetof(ColorantRecord, Channel), 1},
    {kDsString, "/ColorantName", offsetof(ColorantRecord, ColorantName), 64},
    {kDsRealArray, "/sRGBOriginal", offsetof(ColorantRecord, sRGBOriginal), 3},
    {kDsRealArray, "/sRGBEquivalent", offsetof(ColorantRecord, sRGBEquivalent), 3},
    {kDsInteger, "/SpecialHandling", offsetof(ColorantRecord, SpecialHandling), 1},
    {kDsRealArray, "/CMYKEquivalent", offsetof(ColorantRecord, CMYKEquivalent), 4},
    {kDsReal, "/NeutralDensity", offsetof(ColorantRecord, NeutralDensity), 1},
    {kDsEnd, nullptr, 0, 0},
};

const PsioDictDescription kScreenDescription = {nullptr, kScreenKeys, nullptr, 0, nullptr};
const PsioDictDescription kColorantDescription = {nullptr, kColorantKeys, nullptr, 0, nullptr};

// Each array of the text becomes a linked list whose head lies at the given offset. /RleScreens
// fills the image's own rleScreens list, not the page header's list of the same name, which holds
// RleScreenData nodes. /PaperType has no dictionary description because its elements are plain
// strings. The order matters: the version 11 description takes just the first entry.
const PsioNestedArray kCurrentArrays[] = {
    {"/RleScreens", &kScreenDescription, nullptr, sizeof(RleScreenEntry),
     offsetof(PgbHeaderImage, rleScreens)},
    {"/Colorants", &kColorantDescription, nullptr, sizeof(ColorantRecord),
     PGB_PAGE(PageHeaderColorants)},
    {"/PaperType", nullptr, nullptr, sizeof(PaperTypeNode), PGB_PAGE(PaperType)},
};

// PSIO handles the paper type list as its own string nodes, while this code walks it as
// PaperTypeNode. The two layouts must agree, or names and links would be read from the wrong
// bytes.
static_assert(sizeof(PaperTypeNode) == sizeof(PsioStringNode));
static_assert(offsetof(PaperTypeNode, name) == offsetof(PsioStringNode, text));

const PsioDictDescription kCurrentDescription = {"PGB", kCurrentKeys, nullptr, 3, kCurrentArrays};
// The count of 1 limits version 11 to /RleScreens. Its colorants are made by convert_version11
// instead.
const PsioDictDescription kVersion11Description = {"PGB", kVersion11Keys, nullptr, 1,
                                                   kCurrentArrays};

// ---- PSIO methods over an open PageBuffer file ----------------------------

// Client data of the text methods: the file and the end-marker search.
struct HeaderText {
    // Borrowed, and to be set before the record is passed to PSIO; text_open refuses a null one.
    PgbData* file = nullptr;
    // Bytes read from the device. Those before `start` have been handed out already and are
    // dropped at the next refill.
    std::vector<char> pending;
    size_t start = 0;
    int64_t base = 0; // file offset of pending[0]
    // The device has returned 0 bytes. Text may still be pending at that point.
    bool source_end = false;
    // Set once all text before the marker has been handed out, not when the marker is first seen;
    // from then on text_read returns 0.
    bool marker_found = false;
    // Stays set after a device error or a missing marker, so that later reads fail as well.
    bool failed = false;
    // File offset of the first byte after the marker; it has a meaning only when marker_found is
    // set.
    int64_t data_offset = 0;
};

// Opens nothing: the device already holds the file open, so the name and mode are ignored. It
// rewinds to offset 0 and resets the marker search, which makes both a read and a write of the
// header start at the first byte. The returned handle is the device's own fd.
intptr_t text_open(void* client, const char*, int) {
    auto* text = static_cast<HeaderText*>(client);
    if (!text) {
        PGB_ASSERT_LINE("NULL client data passed into open method");
        return -1;
    }
    if (!text->file || text->file->fd < 0) {
        PGB_ASSERT_LINE("PGB file not open for PSIO");
        return -1;
    }
    text->pending.clear();
    text->start = 0;
    text->base = 0;
    text->source_end = false;
    text->marker_found = false;
    text->failed = false;
    if (!io_seek(*text->file, 0)) return -1;
    return text->file->fd;
}

// Leaves the file open on purpose. read_header may go on reading after PSIO has finished, and
// write_header adds padding and marker behind the text.
int text_close(void*, intptr_t) {
    return 0;
}

// Hands out header text in pieces and stops just before the end marker, so PSIO sees an ordinary
// end of file there. It returns 0 at the marker and -1 on a device error or when the file ends
// without a marker. Bytes that could be the beginning of a marker are held back until more has
// been read.
int64_t text_read(void* client, intptr_t, char* buffer, int64_t length) {
    auto* text = static_cast<HeaderText*>(client);
    if (!text) {
        PGB_ASSERT_LINE("NULL client data passed into read method");
        return -1;
    }
    if (!buffer) {
        PGB_ASSERT_LINE("NULL buffer passed into read method");
        return -1;
    }
    if (text->marker_found) return 0;
    if (text->failed) return -1;
    PgbData& f = *text->file;
    // Keep enough bytes pending to see a marker that starts in this piece.
    while (!text->source_end &&
           text->pending.size() - text->start < static_cast<size_t>(length) + kEndMarkerLength) {
        // Dropping the bytes already given out moves base forward by the same amount, so base +
        // start remains the file offset of the next byte to hand out.
        if (text->start > 0) {
            text->pending.erase(text->pending.begin(),
                                text->pending.begin() + static_cast<std::ptrdiff_t>(text->start));
            text->base += static_cast<int64_t>(text->start);
            text->start = 0;
        }
        char chunk[8192];
        // This goes straight to the device, since a short count is normal near the end of the file
        // and io_read reports just success or failure. The position kept in the file record no
        // longer holds afterwards, so it is marked unknown.
        int64_t got = f.io->read_file(f.fd, reinterpret_cast<uint8_t*>(chunk), sizeof(chunk));
        if (got < 0) {
            f.fail(f.io->last_error() ? f.io->last_error() : pgbkit::kDevFailure);
            text->failed = true;
            return -1;
        }
        f.position_known = false;
        if (got == 0) {
            text->source_end = true;
            break;
        }
        text->pending.insert(text->pending.end(), chunk, chunk + got);
    }
    const char* begin = text->pending.data() + text->start;
    size_t available = text->pending.size() - text->start;
    // A value equal to `available` means that no marker was found.
    size_t found = available;
    for (size_t i = 0; i + kEndMarkerLength <= available; ++i) {
        if (begin[i] == '\n' && std::memcmp(begin + i, kEndMarker, kEndMarkerLength) == 0) {
            found = i;
            break;
        }
    }
    size_t safe;
    if (found < available) {
        safe = found;
    } else if (text->source_end) {
        // No end marker before the end of the file.
        text->failed = true;
        // Fails even if unread text is still pending: without a marker there is no way to tell
        // where the band tables begin.
        return -1;
    } else {
        // The last 84 bytes might be an incomplete marker, so they stay pending. With 8192 bytes
        // available and a request for 4096, 8108 bytes may be given and 4096 are. The subtraction
        // cannot go below zero, because the loop above has gathered at least length + 85 bytes.
        safe = available - (kEndMarkerLength - 1);
    }
    size_t give = safe < static_cast<size_t>(length) ? safe : static_cast<size_t>(length);
    std::memcpy(buffer, begin, give);
    text->start += give;
    // If the caller's buffer was too small for the rest of the text, the marker stays pending and
    // is found again by the next call.
    if (found < available && give == safe) {
        text->marker_found = true;
        // `start` already stands on the marker here. A text of 1000 bytes gives 0 + 1000 + 85, so
        // the data begins at offset 1085.
        text->data_offset = text->base + static_cast<int64_t>(text->start + kEndMarkerLength);
    }
    return static_cast<int64_t>(give);
}

// Reports either the full length or -1, never a partial count. Going through io_write keeps
// f.position up to date, and write_header relies on that to know where the text ended.
int64_t text_write(void* client, intptr_t, const char* buffer, int64_t length) {
    auto* text = static_cast<HeaderText*>(client);
    if (!text) {
        PGB_ASSERT_LINE("NULL client data passed into write method");
        return -1;
    }
    if (!buffer) {
        PGB_ASSERT_LINE("NULL buffer passed into write method");
        return -1;
    }
    return io_write(*text->file, buffer, length) ? length : -1;
}

// The header is written in place through the open file, and build_tree switches temporary writes
// off, so a rename is treated as an error.
int text_rename(void*, const char*, const char*) {
    PGB_ASSERT_LINE("PGB PSIO trying to rename a file");
    return -1;
}

int text_remove(void*, const char*) {
    PGB_ASSERT_LINE("PGB PSIO trying to delete a file");
    return -1;
}

// Must stay malloc: the lists that PSIO builds in the header image are released with std::free by
// free_list and free_page_header_lists.
void* text_allocate(void*, size_t size) {
    return std::malloc(size);
}

void text_release(void*, void* block) {
    std::free(block);
}

// Fills one static table on first use; a matching magic number shows that PS_copy_methods has
// already done its work. The table holds no file, which is why the HeaderText record is passed
// separately as client data.
const PsioMethods* text_methods() {
    static PsioMethods methods{};
    if (methods.magic != kMethodMagic) {
        PsioMethods supplied{text_open,
                             text_close,
                             text_read,
                             text_write,
                             text_rename,
                             text_remove,
                             text_allocate,
                             text_release,
                             "tmp/",
                             nullptr,
                             0};
        PS_copy_methods(&supplied, &methods);
    }
    return &methods;
}

// Frees a partly read header image's lists and clears it.
void reset_image(PgbHeaderImage& image) {
    // The lists have to go first, since clearing the image wipes the pointers to them.
    free_header_lists(image);
    std::memset(&image, 0, sizeof(image));
}

// Suits nodes that own no further memory. The head is taken by reference and ends up null, so a
// second call does nothing.
template <typename Node> void free_list(Node*& head) {
    while (head) {
        Node* next = head->next;
        std::free(head);
        head = next;
    }
}

} // namespace

// Paper type and screen nodes own separate blocks, which must be freed before the node that points
// to them. Blocks may be null after a copy that failed halfway, and std::free accepts that. Each
// head is null at the end.
void free_page_header_lists(PageHeader& page) {
    free_list(page.PageHeaderColorants);
    while (page.PaperType) {
        PaperTypeNode* next = page.PaperType->next;
        std::free(page.PaperType->name);
        std::free(page.PaperType);
        page.PaperType = next;
    }
    while (page.RleScreens) {
        RleScreenData* next = page.RleScreens->next;
        std::free(page.RleScreens->name);
        std::free(page.RleScreens->record);
        std::free(page.RleScreens->tableA);
        std::free(page.RleScreens->tableB);
        std::free(page.RleScreens);
        page.RleScreens = next;
    }
}

// Frees the lists of the block and the image's own screen entries, leaving the plain fields as
// they were. A caller that wants to keep rleScreens has to detach it first, as set_page_header
// does.
void free_header_lists(PgbHeaderImage& image) {
    free_page_header_lists(image.block.pageHeader);
    free_list(image.rleScreens);
}

namespace {

// Null comes back both for a null text and for failed memory; the callers here pass "" in place of
// null, so for them null means out of memory.
char* duplicate(const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

// Returns null for a missing source, a zero count and failed memory alike. A caller must test
// source and count beforehand to recognise a real failure.
template <typename T> T* duplicate_block(const T* from, size_t count) {
    if (!from || count == 0) return nullptr;
    auto* copy = static_cast<T*>(std::malloc(sizeof(T) * count));
    if (copy) std::memcpy(copy, from, sizeof(T) * count);
    return copy;
}

// Reads a 32-bit count from bytes 36 to 39 of a screen record, in the machine's byte order. The
// memcpy avoids relying on the alignment of the byte buffer.
uint32_t screen_table_count(const uint8_t* record) {
    uint32_t count;
    std::memcpy(&count, record + 36, 4);
    return count;
}

} // namespace

// The list heads of `to` are overwritten, not freed. set_page_header uses this: it first copies
// the whole block, heads included, and the nulls set here drop those shared pointers. `to` and
// `from` must therefore be different blocks. On failure the nodes made so far are linked into
// `to`, so the caller can release them with free_header_lists.
bool copy_header_lists(PgbHeaderBlock& to, const PgbHeaderBlock& from) {
    PageHeader& page = to.pageHeader;
    page.PageHeaderColorants = nullptr;
    page.PaperType = nullptr;
    page.RleScreens = nullptr;
    ColorantRecord** colorant_tail = &page.PageHeaderColorants;
    for (const ColorantRecord* c = from.pageHeader.PageHeaderColorants; c; c = c->next) {
        auto* copy = static_cast<ColorantRecord*>(std::malloc(sizeof(ColorantRecord)));
        if (!copy) return false;
        *copy = *c;
        // Mend: a name that fills all 64 bytes is cut to 63 so that it is
        // terminated; it was read past its end.
        copy->ColorantName[sizeof(copy->ColorantName) - 1] = '\0';
        // The structure copy brought the source's next pointer along. Left in place, the new list
        // would run on into the old one and both would free the same nodes.
        copy->next = nullptr;
        *colorant_tail = copy;
        colorant_tail = &copy->next;
    }
    PaperTypeNode** paper_tail = &page.PaperType;
    for (const PaperTypeNode* p = from.pageHeader.PaperType; p; p = p->next) {
        // The node is zeroed and linked before its name is allocated, so a failure leaves a null
        // name in a list that can still be freed.
        auto* copy = static_cast<PaperTypeNode*>(std::calloc(1, sizeof(PaperTypeNode)));
        if (!copy) return false;
        *paper_tail = copy;
        paper_tail = &copy->next;
        copy->name = duplicate(p->name ? p->name : "");
        if (!copy->name) return false;
    }
    RleScreenData** screen_tail = &page.RleScreens;
    for (const RleScreenData* s = from.pageHeader.RleScreens; s; s = s->next) {
        auto* copy = static_cast<RleScreenData*>(std::calloc(1, sizeof(RleScreenData)));
        if (!copy) return false;
        *screen_tail = copy;
        screen_tail = &copy->next;
        copy->RleIndex = s->RleIndex;
        copy->RleColor = s->RleColor;
        copy->name = duplicate(s->name ? s->name : "");
        if (!copy->name) return false;
        if (s->record) {
            // A record is 64 bytes, and the count inside it gives the number of elements in both
            // tables. A screen without a record is copied without tables.
            copy->record = duplicate_block(s->record, 64);
            if (!copy->record) return false;
            uint32_t count = screen_table_count(s->record);
            // Tables are copied as a pair; if one is missing or the count is 0, both stay null in
            // the copy.
            if (count > 0 && s->tableA && s->tableB) {
                copy->tableA = duplicate_block(s->tableA, count);
                copy->tableB = duplicate_block(s->tableB, count);
                if (!copy->tableA || !copy->tableB) return false;
            }
        }
    }
    return true;
}

// Entries hold their name inside the node, so a structure copy is enough. When memory runs out,
// the part already copied stays in `to` and belongs to the caller.
bool copy_rle_entries(RleScreenEntry** to, const RleScreenEntry* from) {
    *to = nullptr;
    RleScreenEntry** tail = to;
    for (; from; from = from->next) {
        auto* copy = static_cast<RleScreenEntry*>(std::malloc(sizeof(RleScreenEntry)));
        if (!copy) return false;
        *copy = *from;
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    return true;
}

// Makes one zeroed colorant and fills its colours if the name exactly matches a table entry, case
// included; "Cyan" gets RGB 0, 1, 1 and CMYK 1, 0, 0, 0. Other names keep zero colours. Returns
// null when memory runs out; otherwise the caller owns the node and frees it with std::free.
ColorantRecord* make_colorant(const char* name, uint32_t channel) {
    struct Defaults {
        const char* name;
        float rgb[3];
        float cmyk[4];
    };
    static const Defaults table[] = {
        {"Cyan", {0, 1, 1}, {1, 0, 0, 0}},   {"Magenta", {1, 0, 1}, {0, 1, 0, 0}},
        {"Yellow", {1, 1, 0}, {0, 0, 1, 0}}, {"Gray", {0, 0, 0}, {0, 0, 0, 1}},
        {"Black", {0, 0, 0}, {0, 0, 0, 1}},  {"Red", {1, 0, 0}, {0, 1, 1, 0}},
        {"Green", {0, 1, 0}, {1, 0, 1, 0}},  {"Blue", {0, 0, 1}, {1, 1, 0, 0}},
    };
    auto* colorant = static_cast<ColorantRecord*>(std::calloc(1, sizeof(ColorantRecord)));
    if (!colorant) return nullptr;
    colorant->Channel = channel;
    // Copies at most one byte less than the field holds; the zeroed node supplies the terminator.
    std::strncpy(colorant->ColorantName, name, sizeof(colorant->ColorantName) - 1);
    for (const Defaults& entry : table) {
        if (std::strcmp(entry.name, name) == 0) {
            std::memcpy(colorant->sRGBOriginal, entry.rgb, sizeof(entry.rgb));
            std::memcpy(colorant->sRGBEquivalent, entry.rgb, sizeof(entry.rgb));
            std::memcpy(colorant->CMYKEquivalent, entry.cmyk, sizeof(entry.cmyk));
        }
    }
    return colorant;
}

// Derives the fields that version 11 does not store from ColorType, ColorBits and ColorName, then
// builds a matching colorant list. An image already marked with the current version is left alone,
// so converting twice does no harm.
void convert_version11(PgbHeaderImage& image) {
    PgbHeaderBlock& block = image.block;
    PageHeader& page = block.pageHeader;
    if (page.PageHeaderVersion == kFormatVersion) return;
    page.RunOverlap = 1;
    page.OutputAttributes = 0;
    page.NumSeparations = 1;
    page.RasterDepth = page.ColorBits[0];
    page.RasterFormat = -1;
    auto set = [&](int channels, int style, const char* family) {
        page.NumChannels = channels;
        page.InterleavingStyle = style;
        std::memset(page.ColorantFamily, 0, sizeof(page.ColorantFamily));
        std::strncpy(page.ColorantFamily, family, sizeof(page.ColorantFamily) - 1);
    };
    // The old type number stands for channel count, interleaving style and family at once. Type 6,
    // for example, becomes 4 channels, style 3 and DeviceCMYK, and below gets the colorants Cyan,
    // Magenta, Yellow and Black on channels 0 to 3.
    switch (page.ColorType) {
    // Single-channel pages count as DeviceCMYK only if the second, third and fourth ColorBits are
    // all non-zero.
    case 1:
    case 2:
        set(1, 1,
            page.ColorBits[1] && page.ColorBits[2] && page.ColorBits[3] ? "DeviceCMYK"
                                                                        : "DeviceGray");
        break;
    case 3:
        set(3, 2, "DeviceRGB");
        break;
    case 4:
        set(4, 2, "DeviceCMYK");
        break;
    case 5:
        set(3, 3, "DeviceRGB");
        break;
    case 6:
        set(4, 3, "DeviceCMYK");
        break;
    case 7:
        set(3, 4, "DeviceRGB");
        break;
    case 8:
        set(4, 4, "DeviceCMYK");
        break;
    default:
        // NumChannels is not set in this case. In a freshly read image it is 0, so no colorants
        // are made.
        PGB_ASSERT_LINE("Unknown color type for pgb conversion.");
        break;
    }
    block.DeviceType[0] = '\0';
    block.DeviceAddress[0] = '\0';
    block.Plugin[0] = '\0';

    free_list(page.PageHeaderColorants);
    std::vector<const char*> names;
    // A local copy with a forced terminator, since the field may be filled to its last byte.
    // `names` points into it, so it must live until make_colorant has copied the name.
    char color_name[sizeof(page.ColorName)];
    std::memcpy(color_name, page.ColorName, sizeof(color_name));
    color_name[sizeof(color_name) - 1] = '\0';
    if (page.NumChannels == 1)
        names = {color_name};
    else if (page.NumChannels == 3)
        names = {"Red", "Green", "Blue"};
    else if (page.NumChannels == 4)
        names = {"Cyan", "Magenta", "Yellow", "Black"};
    else
        PGB_ASSERT_LINE("Unexpected number of channels");
    ColorantRecord** tail = &page.PageHeaderColorants;
    for (size_t i = 0; i < names.size(); ++i) {
        ColorantRecord* colorant = make_colorant(names[i], static_cast<uint32_t>(i));
        if (!colorant) break;
        *tail = colorant;
        tail = &colorant->next;
    }
    // Cleared only now because the switch above depends on it. The version set next is what makes
    // a second conversion return early.
    page.ColorType = 0;
    page.PageHeaderVersion = kFormatVersion;
}

// Parses the text, makes sure the marker has been reached, then translates the tree with the
// current keys and falls back by version if that fails. On failure f.error is set and the tree is
// freed; a failed translation also leaves the image cleared. On success tables_position is where
// the band tables start.
bool read_header(PgbData& f) {
    HeaderText text;
    text.file = &f;
    PsTree tree = 0;
    int code = PS_read_file(f.name.c_str(), 0, text_methods(), &text, &tree);
    // The reader may stop at the closing ">>" before the marker: find it.
    if (code == kOk && !text.marker_found && !text.failed) {
        char sink[4096];
        // The text read here is thrown away; what counts is the data offset found with the marker.
        // The loop ends because each call hands out more text, reaches the marker or fails.
        while (!text.marker_found) {
            if (text_read(&text, f.fd, sink, sizeof(sink)) < 0) break;
        }
    }
    if (code != kOk || !text.marker_found) {
        if (tree) PS_free_tree(tree);
        // The device's own error code survives only when PSIO itself reported an I/O error; other
        // failures are reported as a general device failure.
        if (f.error == 0 || code != kErrIo) f.fail(pgbkit::kDevFailure);
        return false;
    }
    // Mend: the data offset is kept in 32 bits; a marker further on would
    // wrap it and the bands would be read from the wrong place.
    if (text.data_offset > 0x7FFFFFFF) {
        PS_free_tree(tree);
        f.fail(pgbkit::kDevFailure);
        return false;
    }

    reset_image(f.hdr);
    code = PS_translate(tree, &kCurrentDescription, kDsRead, &f.hdr);
    f.format_version = kFormatVersion;
    if (code != kOk) {
        // The version is taken from the image although the translation failed. /PageHeaderVersion
        // is the first key of the table.
        int version = f.hdr.block.pageHeader.PageHeaderVersion;
        if (version == 11) {
            // The failed attempt may have filled fields and lists, which must be released before
            // the image is filled again.
            reset_image(f.hdr);
            code = PS_translate(tree, &kVersion11Description, kDsRead, &f.hdr);
            if (code == kOk) {
                convert_version11(f.hdr);
                // The image now says version 17, while format_version keeps the file's real
                // version. open_file makes the file read-only because of it, and write_header
                // refuses to rewrite it.
                f.format_version = 11;
            }
        } else if (version == 15 || version == 16) {
            // These versions are accepted with what the first translation stored. Fields it did
            // not fill remain 0 from the reset, so NumChannels may be 0 for later code.
            f.format_version = version;
            code = kOk;
        }
    }
    PS_free_tree(tree);
    if (code != kOk) {
        reset_image(f.hdr);
        f.fail(pgbkit::kDevFailure);
        return false;
    }
    f.tables_position = text.data_offset;
    f.hdr.block.DataOffset = static_cast<int32_t>(text.data_offset);
    f.position_known = false;
    return true;
}

namespace {

// Builds the header tree of the file; 0 when it cannot be built.
PsTree build_tree(PgbData& f, HeaderText& text) {
    PsTree tree = 0;
    if (PS_create_tree(text_methods(), &text, &tree, nullptr) != kOk) return 0;
    if (PS_translate(tree, &kCurrentDescription, kDsWrite, &f.hdr) != kOk) {
        PS_free_tree(tree);
        return 0;
    }
    // With temporary files off, the text goes straight into the open PageBuffer file.
    PS_set_temp_write(tree, false);
    return tree;
}

} // namespace

// Builds a tree just for measuring, so the result follows the present contents of f.hdr. Padding
// and end marker are not included.
int64_t measure_header(PgbData& f) {
    HeaderText text;
    text.file = &f;
    PsTree tree = build_tree(f, text);
    if (!tree) return -1;
    int64_t length = 0;
    int code = PS_measure_tree(tree, true, &length);
    PS_free_tree(tree);
    return code == kOk ? length : -1;
}

// Order matters here: the text is measured first, then data in its way is moved, and only then is
// the file overwritten. The new offsets are recorded after the marker has been written. Returns
// false with f.error set by the step that failed.
bool write_header(PgbData& f, bool creating) {
    if (f.format_version != kFormatVersion) {
        PGB_ASSERT_LINE("Cannot overwrite PGB of a previous version.");
        f.fail(pgbkit::kDevFailure);
        return false;
    }
    // Done before the tree is built, so that what it changes in the header is measured and written
    // too.
    if (f.run_length && f.tables_loaded && f.tables_dirty && !store_screens(f)) return false;
    HeaderText text;
    text.file = &f;
    PsTree tree = build_tree(f, text);
    if (!tree) {
        f.fail(pgbkit::kDevFailure);
        return false;
    }
    int64_t length = 0;
    if (PS_measure_tree(tree, true, &length) != kOk) {
        PS_free_tree(tree);
        f.fail(pgbkit::kDevFailure);
        return false;
    }
    int64_t data_offset = f.tables_position;
    if (creating) {
        // A new file's data starts at 4096 or later, with at least 1024 bytes to spare between
        // text and marker. A text of 2000 bytes gives 3109, so 4096 is used; one of 3000 bytes
        // gives 4109, which is used as it is.
        data_offset =
            length + kHeaderSpare <= kFirstDataOffset ? kFirstDataOffset : length + kHeaderSpare;
    } else if (data_offset - static_cast<int64_t>(kEndMarkerLength) < length) {
        // The text no longer fits in front of the marker. With data at 4096 there is room for 4011
        // bytes, so a text of 4012 moves the data to 5121 and gains fresh spare room.
        int64_t moved = length + kHeaderSpare;
        // The tables must be in memory first, since moving bands needs their offsets and the
        // longer text is about to overwrite the place where the tables may lie.
        if (!f.tables_loaded && !load_tables(f)) {
            PS_free_tree(tree);
            return false;
        }
        if (!relocate_for_header(f, moved)) {
            PS_free_tree(tree);
            return false;
        }
        // The data offset is not one of the header's keys, so the tree measured above need not be
        // built again for the new value.
        data_offset = moved;
    }
    // Mend: a data offset that does not fit the header's 32 bits is refused;
    // written wrapped, the file's bands would be read from the wrong place.
    if (data_offset > 0x7FFFFFFF) {
        PS_free_tree(tree);
        f.fail(pgbkit::kDevLimit);
        return false;
    }
    int code = PS_write_file(f.name.c_str(), 0, tree, true);
    PS_free_tree(tree);
    if (code != kOk) {
        // Keeps a more exact code if a failed write has already set one.
        if (f.error == 0) f.fail(pgbkit::kDevFailure);
        return false;
    }
    static const char spaces[128] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // The marker must end exactly where the data begins: for data at 4096 it starts at 4011.
    // Readers derive the data offset from the marker's place alone.
    int64_t marker_at = data_offset - static_cast<int64_t>(kEndMarkerLength);
    // Starts where the text ended. A text of 2000 bytes before a marker at 4011 needs 2011 spaces,
    // written as 15 pieces of 128 and one of 91. The spaces also blot out the end of a longer
    // earlier header.
    while (f.position < marker_at) {
        int64_t piece = marker_at - f.position;
        if (piece > 128) piece = 128;
        if (!io_write(f, spaces, piece)) return false;
    }
    if (!io_write(f, kEndMarker, static_cast<int64_t>(kEndMarkerLength))) return false;
    f.tables_position = data_offset;
    f.hdr.block.DataOffset = static_cast<int32_t>(data_offset);
    // Only raises the end: on a rewrite the bands lie behind the header, while a new file starts
    // with an end of 0 and gets the header's end.
    if (f.position > f.end_of_file) f.end_of_file = f.position;
    return true;
}

} // namespace pgbrdwr
