// Regular arrays (PSArray_t) and the typed lookup PS_safe_get_regular.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace psio {

using namespace detail;

namespace {

// Turns values of a PSIO object tree into plain C data and reads a bounded stretch out of a byte
// stream. PS_safe_get_regular resolves a key, takes the object after it as the value and passes it
// to store_leaf for a single value or to build_array, which recurses one level per depth. The
// arrays built own their memory: the PS_array_* readers check index and kind through element_at
// and lend pointers into it, and PS_free_PSArray releases it. SubFileDecode stands apart and
// delivers bytes up to a count or an end marker.
const char* safe_name(const char* file) {
    return file ? file : "(unknown)";
}

// The widening goes one way: an integer 3 is accepted where a real is wanted, and store_leaf then
// converts it to 3.0f, but a real is refused where an integer is wanted.
bool kind_fits(int have, int want) {
    return have == want || (have == kInteger && want == kReal);
}

// Must skip exactly what the loop in build_array skips, because this count sizes the block that
// the loop fills.
int count_elements(const Object* array) {
    int count = 0;
    for (const Object* element = array->value.child; element; element = element->next)
        if (element->kind != kComment) ++count;
    return count;
}

// Releases what the elements own before the block that holds them, recursing into nested arrays.
// Only the first count elements are visited, so count must not exceed the number of slots in use.
// The PSArray_t itself is not freed; its pointer is cleared, which makes a second call return at
// once.
void free_elements(PSArray_t* array) {
    if (!array->elements) return;
    if (array->kind == kArray || array->kind == kProcedure) {
        auto* nested = static_cast<PSArray_t*>(array->elements);
        for (int32_t i = 0; i < array->count; ++i)
            free_elements(&nested[i]);
    } else if (is_text(array->kind)) {
        auto** texts = static_cast<char**>(array->elements);
        for (int32_t i = 0; i < array->count; ++i)
            std::free(texts[i]);
    }
    std::free(array->elements);
    array->elements = nullptr;
    array->count = 0;
}

// Carries what the messages need down the recursion of build_array. The two strings are borrowed.
// With mandatory false the lookup messages are suppressed, though assertion lines are still
// written.
struct LookupContext {
    const char* file;
    const char* key;
    bool mandatory;
};

// The optional arguments decide which values reach the format, so the two must agree. Without
// extra the format takes file, code and key, in that order; with extra it takes file, key and the
// extra text, and code is dropped.
void say(const LookupContext& context, const char* format, int code, const char* extra = nullptr,
         const char* extra2 = nullptr) {
    if (!context.mandatory) return;
    if (extra2)
        pgbkit::message(format, safe_name(context.file), context.key, extra, extra2);
    else if (extra)
        pgbkit::message(format, safe_name(context.file), context.key, extra);
    else
        pgbkit::message(format, safe_name(context.file), code, context.key);
    pgbkit::message("\n");
}

// Writes one value to destination, which is either the caller's variable or a slot of an array
// under construction. Each path that returns false leaves destination untouched.
bool store_leaf(const LookupContext& context, const Object* value, int kind, void* destination) {
    if (!kind_fits(value->kind, kind)) {
        if (context.mandatory) {
            pgbkit::message("File %s: key /%s has value type %s - should be %s\n",
                            safe_name(context.file), context.key,
                            is_compound(value->kind) || is_text(value->kind) ||
                                    value->kind <= kBoolean
                                ? PS_type_string(value->kind)
                                : "",
                            PS_type_string(kind));
        }
        return false;
    }
    switch (kind) {
    case kInteger:
    case kBoolean:
        // Booleans are stored as a full 4-byte integer too, so a destination for one needs that
        // much room. memcpy is used because destination has no type here.
        std::memcpy(destination, &value->value.integer, 4);
        return true;
    case kReal: {
        float real =
            value->kind == kInteger ? static_cast<float>(value->value.integer) : value->value.real;
        std::memcpy(destination, &real, 4);
        return true;
    }
    case kComment:
    case kName:
    case kString: {
        // The text is copied out of the tree, and the copy belongs to whoever owns destination.
        // Inside an array free_elements releases it; for a single value the caller has to.
        size_t length = std::strlen(value->value.text);
        auto* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) {
            pgbkit::assert_line(__FILE__, __LINE__, "Failed to allocate copy of PSIO string");
            return false;
        }
        std::memcpy(copy, value->value.text, length + 1);
        *static_cast<char**>(destination) = copy;
        return true;
    }
    case kDictionary: {
        // The handle of the dictionary's first entry (0 when it is empty):
        // PS_find_key and PS_step search the dictionary from there.
        int have = 0;
        PsValue entries;
        if (const int code =
                PS_get_value(object_handle(value), kStepChild, &have, &entries, nullptr);
            code != kOk) {
            if (context.mandatory)
                pgbkit::message("File %s: error %d reading dictionary value of key /%s\n",
                                safe_name(context.file), code, context.key);
            return false;
        }
        std::memcpy(destination, &entries.child, sizeof entries.child);
        return true;
    }
    // Reached when the kinds agree but have no single-value form, such as an array looked up with
    // depth 0. No message is written for it.
    default:
        return false;
    }
}

// Builds one level of the result. For depth 2 and kind kInteger, [[1 2] [3]] gives an outer array
// of kind kArray and count 2, whose elements are integer arrays of counts 2 and 1; rows may differ
// in length. The output is reset first, so it is a valid empty array even after an early failure.
bool build_array(const LookupContext& context, const Object* value, int depth, int kind,
                 PSArray_t* out) {
    *out = PSArray_t{depth > 1 ? kArray : kind, 0, nullptr};
    if (value->kind != kArray) {
        if (context.mandatory)
            pgbkit::message("File %s: key /%s has value type %s - should be array\n",
                            safe_name(context.file), context.key,
                            value->kind == kGenerator ? "" : PS_type_string(value->kind));
        return false;
    }
    int count = count_elements(value);
    size_t element_size = static_cast<size_t>(PS_type_size(out->kind));
    // An empty array, or one with nothing but comments, succeeds with count 0 and a null element
    // pointer.
    if (count > 0) {
        out->elements = std::calloc(static_cast<size_t>(count), element_size);
        if (!out->elements) {
            pgbkit::assert_line(__FILE__, __LINE__, "Failed to allocate regular array");
            return false;
        }
    }
    out->count = count;
    // Counts stored elements rather than list positions, so a comment between two values leaves no
    // gap in the block.
    int32_t index = 0;
    for (const Object* element = value->value.child; element; element = element->next) {
        if (element->kind == kComment) continue;
        char* slot = static_cast<char*>(out->elements) + element_size * static_cast<size_t>(index);
        bool ok;
        if (depth > 1) {
            if (element->kind != kArray) {
                pgbkit::assert_line(__FILE__, __LINE__, "Missing nested array");
                ok = false;
            } else {
                ok = build_array(context, element, depth - 1, kind,
                                 reinterpret_cast<PSArray_t*>(slot));
            }
        } else {
            ok = store_leaf(context, element, kind, slot);
        }
        if (!ok) {
            // A failure inside a nested array comes back through here at each level, so one bad
            // element can produce several of these messages.
            if (context.mandatory)
                pgbkit::message("File %s: error %d reading array element value of key /%s\n",
                                safe_name(context.file), kErrType, context.key);
            // Cuts the array to its finished elements before freeing. If the third element fails,
            // index is 2 and elements 0 and 1 are released; the failed one has stored nothing or
            // has already cleaned up after itself.
            out->count = index;
            free_elements(out);
            return false;
        }
        ++index;
    }
    return true;
}

} // namespace

// The kind is checked before anything is freed because free_elements reads the block according to
// it. The struct stays with the caller, and freeing the same one twice returns kOk both times.
int PS_free_PSArray(PSArray_t* array) {
    if (!array) {
        pgbkit::assert_line(__FILE__, __LINE__, "PS_free_PSArray: bad argument");
        return kErrBadPointer;
    }
    if (array->kind < 0 || array->kind > kProcedure || array->kind == kGenerator ||
        array->kind == 7) {
        pgbkit::assert_line(__FILE__, __LINE__, "PSArray type is invalid");
        return kErrType;
    }
    free_elements(array);
    return kOk;
}

namespace {

// Returns the address of an element, or null after an assertion line. Callers guard kind_ok
// against a null array themselves, so a null array arrives here and is reported as a range error.
const void* element_at(const PSArray_t* array, int32_t index, bool kind_ok) {
    if (!array || index < 0 || index >= array->count) {
        pgbkit::assert_line(__FILE__, __LINE__, "PSArray_t: range check");
        return nullptr;
    }
    if (!kind_ok) {
        pgbkit::assert_line(__FILE__, __LINE__, "PSArray_t: type check");
        return nullptr;
    }
    return static_cast<const char*>(array->elements) +
           static_cast<size_t>(index) * static_cast<size_t>(PS_type_size(array->kind));
}

} // namespace

// Serves boolean arrays as well, since both kinds are stored as 4-byte integers.
int PS_array_integer(const PSArray_t* array, int32_t index, int32_t* value) {
    const void* at =
        element_at(array, index, array && (array->kind == kInteger || array->kind == kBoolean));
    if (!at || !value) return kErrType;
    std::memcpy(value, at, 4);
    return kOk;
}

// Does no conversion: integers found in a real array were already turned into floats when
// store_leaf filled it.
int PS_array_real(const PSArray_t* array, int32_t index, float* value) {
    const void* at = element_at(array, index, array && array->kind == kReal);
    if (!at || !value) return kErrType;
    std::memcpy(value, at, 4);
    return kOk;
}

// The string still belongs to the array and is valid until PS_free_PSArray is called on it.
int PS_array_text(const PSArray_t* array, int32_t index, const char** value) {
    const void* at = element_at(array, index, array && is_text(array->kind));
    if (!at || !value) return kErrType;
    *value = *static_cast<char* const*>(at);
    return kOk;
}

// Hands out a pointer into the parent's own block, so it must not be freed separately and dies
// with the parent.
int PS_array_nested(const PSArray_t* array, int32_t index, const PSArray_t** value) {
    const void* at = element_at(array, index, array && array->kind == kArray);
    if (!at || !value) return kErrType;
    *value = static_cast<const PSArray_t*>(at);
    return kOk;
}

// Returns 1 on success and 0 on failure. With depth 0 or less, destination points to a variable of
// the wanted kind; otherwise it must point to a PSArray_t, whose old contents are overwritten
// without being freed.
int PS_safe_get_regular(PsObj key_handle, int depth, int kind, void* destination, bool mandatory,
                        const char* file) {
    if (!destination) {
        pgbkit::assert_line(__FILE__, __LINE__, "NULL value passed to PS_safe_get_regular()");
        return 0;
    }
    int code = check_ready();
    Object* key = code == kOk ? resolve_object(key_handle, &code) : nullptr;
    LookupContext context{file, "", mandatory};
    if (!key) {
        if (mandatory) pgbkit::message("File %s: error %d for key %s\n", safe_name(file), code, "");
        return 0;
    }
    // The text member shares a union with the numbers, so it may be read only for text kinds. A
    // numeric key shows up in messages with an empty name.
    context.key = (key->flags & kFlagKey) && is_text(key->kind) ? key->value.text : "";
    // A key and its value are neighbours in the sibling list; the flag on the key is what tells
    // them apart.
    Object* value = key->next;
    if (!(key->flags & kFlagKey) || !value || (value->flags & kFlagKey)) {
        // Three cases: the handle is not a key, the key is last in its dictionary, or another key
        // follows where the value belongs.
        int error = !(key->flags & kFlagKey) ? kErrNotInDict
                    : !value                 ? kErrAtEnd
                                             : kErrConsecutiveKeys;
        say(context, "File %s: error %d reading value of key /%s", error);
        return 0;
    }
    if (depth <= 0) return store_leaf(context, value, kind, destination) ? 1 : 0;
    return build_array(context, value, depth, kind, static_cast<PSArray_t*>(destination)) ? 1 : 0;
}

// ---- Sub-file reading ---------------------------------------------------

constexpr size_t kMaxEod = 8192;

// A negative count becomes 0, so the first read reports the end.
SubFileDecode::SubFileDecode(ReadFn read, void* source, int64_t count)
    : read_(read), source_(source), by_count_(true), remaining_(count < 0 ? 0 : count) {}

SubFileDecode::SubFileDecode(ReadFn read, void* source, const char* eod, size_t eod_length,
                             int skip)
    : read_(read), source_(source), by_count_(false), skip_(skip < 0 ? 0 : skip) {
    // A constructor returns no code, so a rejected marker is remembered in valid_ and each later
    // read returns -1.
    if (!eod || eod_length == 0 || eod_length > kMaxEod) {
        if (eod_length > kMaxEod) pgbkit::message("PSIO subfile decode: eod string is too long\n");
        valid_ = false;
        return;
    }
    eod_ = static_cast<char*>(std::malloc(eod_length));
    // Twice the longest permitted marker, so a full buffer can hold a whole marker and still have
    // bytes to deliver.
    pending_ = static_cast<char*>(std::malloc(2 * kMaxEod + 1));
    if (!eod_ || !pending_) {
        valid_ = false;
        return;
    }
    std::memcpy(eod_, eod, eod_length);
    eod_length_ = eod_length;
}

SubFileDecode::~SubFileDecode() {
    std::free(eod_);
    std::free(pending_);
}

// Tops up the pending bytes from the source; returns the bytes now pending.
int64_t SubFileDecode::fill() {
    // Moves the unread bytes to the front so that the rest of the buffer is free for reading. The
    // ranges can overlap, hence memmove.
    if (pending_start_ > 0) {
        std::memmove(pending_, pending_ + pending_start_, pending_fill_ - pending_start_);
        pending_fill_ -= pending_start_;
        pending_start_ = 0;
    }
    // Keeps reading until the buffer is full or the source ends, since one call may return little.
    // The source is therefore usually read past the marker, and its own position afterwards does
    // not show where the sub-file ended.
    while (!source_end_ && pending_fill_ < 2 * kMaxEod) {
        int64_t got = read_(source_, pending_ + pending_fill_,
                            static_cast<int64_t>(2 * kMaxEod - pending_fill_));
        if (got < 0) return -1;
        if (got == 0) {
            source_end_ = true;
            break;
        }
        pending_fill_ += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(pending_fill_);
}

// Returns the number of bytes delivered, 0 at the end and -1 on failure. Once done_ is set, later
// calls return 0 without touching the source.
int64_t SubFileDecode::read(char* buffer, int64_t length) {
    if (!valid_ || length < 0) return -1;
    if (done_ || length == 0) return 0;
    if (by_count_) {
        if (remaining_ == 0) {
            done_ = true;
            return 0;
        }
        // With 10 bytes remaining and room for 4, asks for 4; with room for 50, asks for 10, so
        // nothing beyond the count is consumed.
        int64_t want = length < remaining_ ? length : remaining_;
        int64_t got = read_(source_, buffer, want);
        if (got < 0) return -1;
        if (got == 0) {
            done_ = true;
            return 0;
        }
        remaining_ -= got;
        return got;
    }
    int64_t delivered = 0;
    while (delivered < length && !done_) {
        if (fill() < 0) return -1;
        size_t available = pending_fill_ - pending_start_;
        if (available == 0) {
            done_ = true;
            break;
        }
        const char* begin = pending_ + pending_start_;
        size_t room = static_cast<size_t>(length - delivered);
        if (literal_ > 0) {
            // Bytes up to and including a skipped occurrence are data.
            size_t take = std::min({literal_, available, room});
            std::memcpy(buffer + delivered, begin, take);
            delivered += static_cast<int64_t>(take);
            pending_start_ += take;
            literal_ -= take;
            continue;
        }
        // A value equal to available means no marker was found.
        size_t found = available;
        for (size_t i = 0; i + eod_length_ <= available; ++i) {
            if (begin[i] == eod_[0] && std::memcmp(begin + i, eod_, eod_length_) == 0) {
                found = i;
                break;
            }
        }
        // An occurrence to be skipped is data, marker included. Found at offset 10 with a 3-byte
        // marker, it sets literal_ to 13, and those bytes pass unsearched, possibly over several
        // calls.
        if (found < available && skip_ > 0) {
            --skip_;
            literal_ = found + eod_length_;
            continue;
        }
        // The bytes known not to belong to a marker. With 16384 bytes pending and a 5-byte marker
        // not found, 16380 may go out; the last 4 could be the start of a marker and wait for more
        // input.
        size_t safe;
        if (found < available)
            safe = found;
        else if (source_end_)
            safe = available;
        else
            safe = available >= eod_length_ ? available - (eod_length_ - 1) : 0;
        size_t take = std::min(safe, room);
        std::memcpy(buffer + delivered, begin, take);
        delivered += static_cast<int64_t>(take);
        pending_start_ += take;
        // The marker is dropped only once all data before it has been delivered. If the caller's
        // buffer was too small for that, the marker stays pending and is found again on the next
        // call.
        if (found < available && take == safe) {
            pending_start_ += eod_length_;
            done_ = true;
        } else if (found >= available && source_end_ && take == available) {
            done_ = true;
        } else if (take == 0 && safe == 0 && pending_fill_ >= 2 * kMaxEod) {
            return -1;
        }
    }
    return delivered;
}

} // namespace psio
