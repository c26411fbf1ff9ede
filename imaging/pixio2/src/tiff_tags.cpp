// The sorted tag list of a TIFF image and the exports that inspect and
// change it.
#include <algorithm>
#include <cstring>

#include "tiff.h"

namespace pixio2 {
namespace {

// A size of 0 gives null without allocating, so a caller must test the size too before it takes
// null for a failure.
void* AllocValue(TiffState* state, uint64_t size) {
    return size ? ImageAlloc(state->image, size) : nullptr;
}

// The size handed to ImageFree is worked out again from the entry's type and count, so this must
// run before either is changed.
void FreeValue(TiffState* state, PixIO2TagEntry& entry) {
    ImageFree(state->image, entry.value, TIFF_TagDataSize(entry.type, entry.count));
    entry.value = nullptr;
}

// First position whose tag is not below `tag`.
std::size_t LowerBound(const TiffState* state, uint16_t tag) {
    // The binary search relies on the list being in ascending tag order; for a tag above all
    // others it gives the size of the list.
    return std::lower_bound(state->tags.begin(), state->tags.end(), tag,
                            [](const PixIO2TagEntry& entry, uint16_t t) { return entry.tag < t; }) -
           state->tags.begin();
}

} // namespace

// The cast also yields null when the image has no state, so one null test covers a missing image,
// another format and a closed image.
TiffState* Tiff(PixIO2Image* image) {
    if (!image || image->type != PIXIO2_TYPE_TIFF) return nullptr;
    return dynamic_cast<TiffState*>(image->state);
}

// The product is 64-bit, so no 32-bit count can wrap it: 3 rationals give 24. An unknown type
// gives 0, which callers treat as having no value bytes.
uint64_t TIFF_TagDataSize(uint16_t type, uint64_t count) {
    switch (type) {
    case kTypeByte:
    case kTypeAscii:
    case kTypeSByte:
    case kTypeUndefined:
        return count;
    case kTypeShort:
    case kTypeSShort:
        return count * 2;
    case kTypeLong:
    case kTypeSLong:
        return count * 4;
    case kTypeRational:
    case kTypeSRational:
        return count * 8;
    default:
        return 0;
    }
}

// Reverses the bytes in place. A rational is two 32-bit numbers, so one of them is 8 bytes
// reversed as two groups of 4, not as one group of 8.
void TIFF_SwapValue(uint16_t type, uint32_t count, uint8_t* value) {
    const uint64_t size = TIFF_TagDataSize(type, count);
    unsigned item = 1;
    if (type == kTypeShort || type == kTypeSShort) item = 2;
    if (type == kTypeLong || type == kTypeSLong || type == kTypeRational || type == kTypeSRational)
        item = 4;
    if (item == 1) return;
    for (uint64_t i = 0; i + item <= size; i += item)
        std::reverse(value + i, value + i + item);
}

int32_t TIFF_IndexOfTag(TiffState* state, uint16_t tag) {
    const std::size_t at = LowerBound(state, tag);
    if (at < state->tags.size() && state->tags[at].tag == tag) return static_cast<int32_t>(at);
    return -1;
}

// Stores a private copy of the value, replacing an entry with the same tag, so a tag set here
// never appears twice. The copy is made before the list is touched, so a failure leaves the old
// entry as it was.
int32_t TIFF_SetTag(TiffState* state, uint16_t tag, uint16_t type, uint32_t count,
                    const void* value) {
    const uint64_t size = TIFF_TagDataSize(type, count);
    // Sizes are kept within 32 bits: 0x20000000 rationals come to 0x100000000 bytes and are
    // refused.
    if (size > UINT32_MAX) return PIXIO2_E_NO_MEMORY;
    void* copy = AllocValue(state, size);
    if (size && !copy) return PIXIO2_E_NO_MEMORY;
    if (size) std::memcpy(copy, value, size);
    const std::size_t at = LowerBound(state, tag);
    if (at < state->tags.size() && state->tags[at].tag == tag) {
        PixIO2TagEntry& entry = state->tags[at];
        // The old value goes while the entry still holds its old type and count. As the copy
        // already exists, the new value may even come from the old one.
        FreeValue(state, entry);
        entry.type = type;
        entry.count = count;
        entry.value = copy;
        return PIXIO2_OK;
    }
    try {
        // Inserting at the lower bound keeps the order: with 256 and 259 in the list, 257 goes in
        // at index 1.
        state->tags.insert(state->tags.begin() + at, PixIO2TagEntry{tag, type, count, copy});
    } catch (...) {
        // The list did not take the entry, so the copy has no other owner and is freed here.
        ImageFree(state->image, copy, size);
        return PIXIO2_E_NO_MEMORY;
    }
    state->SyncTagList();
    return PIXIO2_OK;
}

// An index out of range is ignored without a report. Later entries move down by one, so indexes
// found earlier no longer fit them.
void TIFF_DeleteTag(TiffState* state, int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= state->tags.size()) return;
    FreeValue(state, state->tags[index]);
    state->tags.erase(state->tags.begin() + index);
    state->SyncTagList();
}

void TIFF_FreeTags(TiffState* state) {
    for (PixIO2TagEntry& entry : state->tags)
        FreeValue(state, entry);
    state->tags.clear();
    state->SyncTagList();
}

// Passing the address of the parameter is fine because TIFF_SetTag copies the value before it
// returns.
int32_t TIFF_SetTagUINT16(TiffState* state, uint16_t tag, uint16_t value) {
    return TIFF_SetTag(state, tag, kTypeShort, 1, &value);
}

int32_t TIFF_SetTagUINT32(TiffState* state, uint16_t tag, uint32_t value) {
    return TIFF_SetTag(state, tag, kTypeLong, 1, &value);
}

// The file must be open already, since its descriptor is recorded here. Fields not set below stay
// zero.
void TIFF_InitDescriptor(PixIO2Image* image, TiffState* state, const uint8_t header[4]) {
    PixIO2TiffDescriptor& d = state->descriptor;
    d = PixIO2TiffDescriptor{};
    // A longer name is cut to 260 characters; the terminator then lands at index 260, so the array
    // needs 261 places.
    const std::size_t length = std::min<std::size_t>(image->nameW.size(), 260);
    std::wmemcpy(d.fileName, image->nameW.c_str(), length);
    d.fileName[length] = 0;
    d.fileHandle = state->file.fd();
    std::memcpy(d.header, header, 4);
    // These four fields have 1, not 0, as their default in TIFF.
    d.threshholding = 1;
    d.orientation = 1;
    d.inkSet = 1;
    d.sampleFormat = 1;
}

} // namespace pixio2

using namespace pixio2;

extern "C" {

// The result points into the image's state and is not a copy, so the caller must not free it.
const PixIO2TagList* PixIO2GetTIFFHeader(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    if (!state || !IsReadImage(image)) return nullptr;
    return &state->tagList;
}

const PixIO2TiffDescriptor* PixIO2GetTIFFStruct(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    if (!state || !IsReadImage(image)) return nullptr;
    return &state->descriptor;
}

int32_t PixIO2GetTIFFTagCount(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    return state ? static_cast<int32_t>(state->tags.size()) : 0;
}

// With a null buffer this is a size query that succeeds. Three shorts need 6 bytes: a buffer of 4
// gets the overflow error and 6 in bufferSize. Tag, type and count are filled in either way.
PixIO2Error PixIO2GetTIFFTag(PixIO2Image* image, int32_t index, uint16_t* tag, uint16_t* type,
                             uint32_t* count, void* buffer, uint32_t* bufferSize) {
    TiffState* state = Tiff(image);
    if (!state) return PIXIO2_E_UNSUITABLE_TYPE;
    if (index < 0 || static_cast<std::size_t>(index) >= state->tags.size())
        return PIXIO2_E_INDEX_OUT_OF_BOUNDS;
    const PixIO2TagEntry& entry = state->tags[index];
    if (tag) *tag = entry.tag;
    if (type) *type = entry.type;
    if (count) *count = entry.count;
    const uint32_t size = static_cast<uint32_t>(TIFF_TagDataSize(entry.type, entry.count));
    if (buffer && bufferSize && *bufferSize >= size) {
        // An entry without value bytes has a null value, which must not reach memcpy.
        if (size) std::memcpy(buffer, entry.value, size);
        *bufferSize = size;
        return PIXIO2_OK;
    }
    if (bufferSize) *bufferSize = size;
    return buffer ? PIXIO2_E_BUFFER_OVERFLOW : PIXIO2_OK;
}

int32_t PixIO2IndexOfTIFFTag(PixIO2Image* image, uint16_t tag) {
    TiffState* state = Tiff(image);
    return state ? TIFF_IndexOfTag(state, tag) : PIXIO2_E_UNSUITABLE_TYPE;
}

// A count of 0 passes both checks whatever the type, and stores the tag without a value.
PixIO2Error PixIO2SetTIFFTag(PixIO2Image* image, uint16_t tag, uint16_t type, uint32_t count,
                             const void* value) {
    TiffState* state = Tiff(image);
    if (!state) return PIXIO2_E_UNSUITABLE_TYPE;
    // Mend: values of an unknown type have no size and would be written to
    // the file as garbage (a file the reader then refuses whole); such a tag
    // with values is refused (2006) instead of stored.
    if (count > 0 && TIFF_TagDataSize(type, 1) == 0) return PIXIO2_E_BAD_ARGUMENT;
    // Mend: a count above 0 with no value bytes would be copied from a null
    // pointer; it is refused (2006) instead.
    if (count > 0 && !value) return PIXIO2_E_BAD_ARGUMENT;
    return TIFF_SetTag(state, tag, type, count, value);
}

PixIO2Error PixIO2DeleteTIFFTag(PixIO2Image* image, int32_t index) {
    // An image that is not open for writing (a null handle and a closed
    // image among them) answers 2074 before its type is looked at.
    if (!IsWriteImage(image)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    TiffState* state = Tiff(image);
    if (!state) return PIXIO2_E_UNSUITABLE_TYPE;
    if (image->writingStarted) return PIXIO2_E_ALREADY_WRITING;
    // TIFF_DeleteTag returns nothing, so the range is tested here to give the caller an error.
    if (index < 0 || static_cast<std::size_t>(index) >= state->tags.size())
        return PIXIO2_E_INDEX_OUT_OF_BOUNDS;
    TIFF_DeleteTag(state, index);
    return PIXIO2_OK;
}

} // extern "C"
