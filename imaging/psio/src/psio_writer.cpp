// Writer of PSIO: an object tree as PostScript-syntax text.
//
// Depth first, one tab per level (at most 16) when indentation is on. A key is
// followed by a space; a simple value stays on the key's line, a compound value
// starts on the next line at the key's indentation. Every object ends with
// "\r\n" except a key; a closing "]" or ">>" adds its own line end, so an empty
// line follows each closed array and dictionary.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace psio {

namespace {

// Sizes both the tab table in indent() and the cap on the count taken from it, so put() cannot
// read past the table. An object at level 20 gets 16 tabs.
constexpr int kMaxIndent = 16;

// Walks the tree by mutual recursion: run() starts children() on the top object, children() calls
// object() for each member, and object() calls children() again for a compound. The text passes
// through put() into a fixed buffer, which flush() hands to the tree's write method. The first
// code other than kOk unwinds the whole walk. An instance serves one walk, since total_ is never
// reset.
class Writer {
public:
    Writer(detail::Tree* tree, intptr_t fd, bool indent, bool count_only)
        : tree_(tree), fd_(fd), indent_(indent), count_only_(count_only) {}

    int run();
    int64_t bytes() const { return total_; }

private:
    int put(const char* text, size_t length);
    int put(const char* text) { return put(text, std::strlen(text)); }
    int flush();
    int indent(int level);
    int simple(int kind, const detail::Object* object, int32_t generated_int, float real,
               const char* text);
    int object(const detail::Object* object, int level, bool after_key);
    int children(const detail::Object* parent, int level);

    // Borrowed: the tree supplies the write method, the client pointer and the generator, and must
    // outlive the writer.
    detail::Tree* tree_;
    intptr_t fd_;
    bool indent_;
    // When set, put() adds to total_ and copies nothing, so buffer_ and fd_ stay unused.
    bool count_only_;
    char buffer_[detail::kOutputBufferSize];
    size_t fill_ = 0;
    int64_t total_ = 0;
};

// A write that takes fewer bytes than offered is a failure and is not retried. The early return
// spares the client a write of zero bytes.
int Writer::flush() {
    if (count_only_ || fill_ == 0) {
        fill_ = 0;
        return kOk;
    }
    int64_t put_bytes =
        tree_->methods.write(tree_->client, fd_, buffer_, static_cast<int64_t>(fill_));
    if (put_bytes != static_cast<int64_t>(fill_)) return kErrIo;
    fill_ = 0;
    return kOk;
}

int Writer::put(const char* text, size_t length) {
    total_ += static_cast<int64_t>(length);
    if (count_only_) return kOk;
    while (length > 0) {
        // The buffer is emptied only when another byte needs the room. A piece that fills it
        // exactly stays there until the next put() or the flush() at the end of run().
        if (fill_ == sizeof(buffer_)) {
            if (int code = flush(); code != kOk) return code;
        }
        size_t room = sizeof(buffer_) - fill_;
        size_t take = length < room ? length : room;
        std::memcpy(buffer_ + fill_, text, take);
        fill_ += take;
        text += take;
        length -= take;
    }
    return kOk;
}

int Writer::indent(int level) {
    if (!indent_) return kOk;
    static const char tabs[kMaxIndent] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                                          '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};
    int count = level < kMaxIndent ? level : kMaxIndent;
    return put(tabs, static_cast<size_t>(count));
}

// Gives at most 8 significant digits and returns the length without the terminator. A result with
// neither point nor exponent gets ".0", so 3 becomes "3.0" and reads back as a real, not an
// integer; 2.5 and 1e+20 stay as they are.
int write_real_text(float value, char* out, size_t size) {
    // Mend: "inf" or "nan" text would make the header unreadable; a
    // non-finite real is refused (-1 here) rather than stored as a number it
    // is not.
    if (!std::isfinite(value)) return -1;
    // Three bytes are held back for a possible ".0" and the terminator: of the caller's 48 bytes,
    // the conversion may use 45.
    auto result = std::to_chars(out, out + size - 3, value, std::chars_format::general, 8);
    size_t length = static_cast<size_t>(result.ptr - out);
    // std::to_chars writes no terminator, and the strchr() calls below need one.
    out[length] = '\0';
    if (!std::strchr(out, '.') && !std::strchr(out, 'e')) {
        out[length++] = '.';
        out[length++] = '0';
        out[length] = '\0';
    }
    return static_cast<int>(length);
}

// Formats one value without indentation or line end, which object() adds. The value comes in
// separate arguments because a generator's value is not the one stored in the object. A compound
// or invalid kind ends in the default case.
int Writer::simple(int kind, const detail::Object* obj, int32_t integer, float real,
                   const char* text) {
    char number[48];
    switch (kind) {
    case kInteger: {
        int length = std::snprintf(number, sizeof(number), "%d", integer);
        return put(number, static_cast<size_t>(length));
    }
    case kReal: {
        int length = write_real_text(real, number, sizeof(number));
        if (length < 0) return kErrIo; // a write fails with -34 or -2
        return put(number, static_cast<size_t>(length));
    }
    case kBoolean:
        return put(integer ? "true" : "false");
    case kName:
        if (int code = put("/", 1); code != kOk) return code;
        return put(text);
    case kComment:
        if (int code = put("%", 1); code != kOk) return code;
        return put(text);
    case kString: {
        if (int code = put("(", 1); code != kOk) return code;
        // The text ends at its first zero byte. Bytes without a case of their own, a tab for
        // instance, go out unchanged.
        for (const char* p = text; *p; ++p) {
            int code = kOk;
            switch (*p) {
            case '(':
                code = put("\\(", 2);
                break;
            case ')':
                code = put("\\)", 2);
                break;
            case '\\':
                code = put("\\\\", 2);
                break;
            case '\b':
                code = put("\\b", 2);
                break;
            case '\f':
                code = put("\\f", 2);
                break;
            case '\r':
                code = put("\\r", 2);
                break;
            case '\n':
                // A line feed becomes a real line break inside the parentheses, while a carriage
                // return is written as an escape.
                code = put("\r\n", 2);
                break;
            default:
                code = put(p, 1);
                break;
            }
            if (code != kOk) return code;
        }
        return put(")", 1);
    }
    default:
        (void)obj;
        return kErrType;
    }
}

int Writer::children(const detail::Object* parent, int level) {
    // A key and its value are neighbouring siblings, so the flag of the member just written tells
    // object() whether the next one continues a key's line.
    bool after_key = false;
    for (const detail::Object* child = parent->value.child; child; child = child->next) {
        if (int code = object(child, level, after_key); code != kOk) return code;
        after_key = (child->flags & kFlagKey) != 0;
    }
    return kOk;
}

int Writer::object(const detail::Object* obj, int level, bool after_key) {
    int kind = obj->kind;
    int32_t integer = obj->value.integer;
    float real = obj->value.real;
    const char* text = detail::is_text(kind) ? obj->value.text : nullptr;
    // A generator is replaced by its value first, so the code below treats it like a stored object
    // of the generated kind.
    if (kind == kGenerator) {
        if (!tree_->generate) {
            pgbkit::assert_line(__FILE__, __LINE__, "No generate callback function");
            return kErrType;
        }
        PsValue value;
        // A call-back that succeeds without setting the kind is taken to have given an integer.
        int generated = kInteger;
        // The call-back's own error code is not passed on; each failure becomes kErrType.
        if (tree_->generate(tree_->client, obj->value.integer, &generated, &value) != kOk)
            return kErrType;
        // Mend: a generated array, dictionary or procedure is refused as a
        // marker is. The call-back hands back a single value, not members
        // owned by this tree, so such a compound has no contents that could
        // be written.
        if (generated == kGenerator || generated < 0 || generated == 7 || generated > 10 ||
            detail::is_compound(generated)) {
            pgbkit::assert_line(__FILE__, __LINE__, "Callback returned marker");
            return kErrType;
        }
        // Mend: a key generated as a comment fails the write; its value
        // would follow on the comment's line and be lost on reading.
        if ((obj->flags & kFlagKey) && generated == kComment) return kErrBadKey;
        kind = generated;
        integer = value.integer;
        real = value.real;
        // A null text is written as an empty one, so a string gives "()".
        text = value.text ? value.text : "";
    }
    // Keys return here with a space and no line end, leaving the line open for the value.
    if (obj->flags & kFlagKey) {
        if (int code = indent(level); code != kOk) return code;
        if (int code = simple(kind, obj, integer, real, text); code != kOk) return code;
        return put(" ", 1);
    }
    if (detail::is_compound(kind)) {
        // The key left "/D " on the line. Ending it here gives "/D ", then "<<" on a line of its
        // own at the same level.
        if (after_key) {
            if (int code = put("\r\n", 2); code != kOk) return code;
        }
        if (int code = indent(level); code != kOk) return code;
        const char* open = kind == kArray ? "[" : kind == kDictionary ? "<<" : "{";
        const char* close = kind == kArray ? "]" : kind == kDictionary ? ">>" : "}";
        if (int code = put(open); code != kOk) return code;
        if (int code = put("\r\n", 2); code != kOk) return code;
        if (int code = children(obj, level + 1); code != kOk) return code;
        if (int code = indent(level); code != kOk) return code;
        if (int code = put(close); code != kOk) return code;
        if (int code = put("\r\n", 2); code != kOk) return code;
        return put("\r\n", 2);
    }
    // After a key the line is already indented, and more tabs would fall between key and value.
    if (!after_key) {
        if (int code = indent(level); code != kOk) return code;
    }
    if (int code = simple(kind, obj, integer, real, text); code != kOk) return code;
    return put("\r\n", 2);
}

// The top object gets no brackets of its own; its members start at level 0. One more line end
// closes the text, so an empty tree gives just "\r\n". After an error the buffer is not flushed,
// though earlier full buffers have already gone out.
int Writer::run() {
    if (int code = children(tree_->top, 0); code != kOk) return code;
    if (int code = put("\r\n", 2); code != kOk) return code;
    return flush();
}

// Mend: trees written on different threads share the counter; a plain
// counter raced and could give two writes one temporary name.
std::atomic<uint32_t> temp_counter{0};

// Drawn once per process, from 0 to 4095 so that it fits the three hex digits of the temporary
// name. The counter separates names within a process, this number those of different processes.
uint32_t temp_suffix() {
    static uint32_t suffix = [] {
        std::random_device device;
        return static_cast<uint32_t>(device() % 4096u);
    }();
    return suffix;
}

} // namespace

namespace detail {

// The writer contains its whole output buffer, so it lives on the heap and not on the stack. The
// byte count is stored after a failure too, and then covers only the text produced up to the
// error.
int write_tree(Tree* tree, intptr_t fd, bool indent, bool count_only, int64_t* bytes) {
    auto writer = std::make_unique<Writer>(tree, fd, indent, count_only);
    int code = writer->run();
    if (bytes) *bytes = writer->bytes();
    return code;
}

} // namespace detail

// Runs the same walk as a real write, so the count includes every escape, tab and line end,
// generators are called, and a non-finite real fails here too. The descriptor -1 is never used,
// because a counting writer does not call the write method.
int PS_measure_tree(PsTree handle, bool indent, int64_t* bytes) {
    if (int code = detail::check_ready(); code != kOk) return code;
    if (!bytes) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    detail::Tree* tree = detail::resolve_tree(handle, &code);
    if (!tree) return code;
    return detail::write_tree(tree, -1, indent, true, bytes);
}

int PS_write_file(const char* name, int mode, PsTree handle, bool indent) {
    if (int code = detail::check_ready(); code != kOk) return code;
    if (!name) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    detail::Tree* tree = detail::resolve_tree(handle, &code);
    if (!tree) return code;
    const PsioMethods& methods = tree->methods;
    std::string target = name;
    std::string written = target;
    if (tree->temp_write) {
        char temp[64];
        // A counter of 10 and a suffix of 171 give "T000000A.0AB", placed after the prefix if
        // there is one.
        std::snprintf(temp, sizeof(temp), "T%07X.%03X", temp_counter.fetch_add(1), temp_suffix());
        written = std::string(methods.temp_prefix ? methods.temp_prefix : "") + temp;
    }
    intptr_t fd = methods.open(tree->client, written.c_str(), mode);
    if (fd < 0) {
        detail::record_error(tree, kErrIo, 0);
        return kErrIo;
    }
    code = detail::write_tree(tree, fd, indent, false, nullptr);
    // The close stands first in the condition so that it also runs after a failed write. Its
    // failure counts only if the write succeeded; otherwise the earlier code is kept.
    if (methods.close(tree->client, fd) != 0 && code == kOk) code = kErrIo;
    if (code != kOk) {
        detail::record_error(tree, code, 0);
        // Only a temporary file is removed. When writing directly, the target keeps whatever had
        // reached it.
        if (tree->temp_write && methods.remove) methods.remove(tree->client, written.c_str());
        return code;
    }
    if (tree->temp_write) {
        // The old target goes first, so the rename need not replace an existing file. The result
        // is ignored, since there may be no old target.
        if (methods.remove) methods.remove(tree->client, target.c_str());
        if (!methods.rename || methods.rename(tree->client, written.c_str(), target.c_str()) != 0) {
            detail::record_error(tree, kErrIo, 0);
            return kErrIo;
        }
    }
    return kOk;
}

} // namespace psio
