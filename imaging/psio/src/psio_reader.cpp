// Tokenizer and parser of PSIO: PostScript-syntax text into an object tree.
//
// The text is the body of the top-level dictionary: comments and key/value
// pairs. Values are integers, reals, literal names, booleans, strings, arrays
// and dictionaries; procedures, hexadecimal strings and executable names other
// than true and false are refused with their codes. Every failure is recorded
// in the tree with the current line (an 8-bit counter) and ends the read.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <cstring>
#include <string>

namespace psio {

namespace {

// Reads PostScript-syntax text through the caller's I/O methods and builds the object tree from
// it. PS_read_file creates the tree, opens the file and runs a Reader through parse_into. Inside
// the Reader, get supplies bytes and counts lines, next groups them into tokens, and parse_dict,
// parse_array and parse_value call each other to append the objects. The first code other than kOk
// travels up through all of them. The scanner depends on the g_classes table, so
// build_char_classes must have run before a read.
enum CharClass : uint8_t {
    kClsOther,
    kClsDigit,
    kClsHex,
    kClsExponent,
    kClsLetter,
    kClsSign,
    kClsPoint,
    kClsRadix,
    kClsSlash,
    kClsPercent,
    kClsBracket,
    kClsTilde,
    kClsBackslash,
    kClsBlank,
    kClsLineEnd,
};

// Starts zeroed, which is kClsOther for each byte; until it is filled, no character separates
// tokens.
uint8_t g_classes[256];

// A token may hold exactly this many characters; the next one fails with kErrTokenTooLong.
constexpr int kMaxToken = 4096;
// Mend: nesting deeper than this fails like an over-long token (-31); the
// recursive reader would otherwise run out of stack on a hostile header.
constexpr int kMaxDepth = 512;

// Kinds for which parse_value has no case, such as hexadecimal strings, procedure braces and stray
// closers, get the error code its caller passes in.
enum TokenKind {
    kTokEnd,
    kTokInteger,
    kTokReal,
    kTokLiteralName,
    kTokExecName,
    kTokString,
    kTokHexString,
    kTokComment,
    kTokDictOpen,
    kTokDictClose,
    kTokArrayOpen,
    kTokArrayClose,
    kTokProcOpen,
    kTokProcClose,
    kTokOther,
};

// The kind decides which field counts. The text has its markers removed: no slash on a name, no
// percent sign on a comment, and strings with their escapes resolved. Numbers keep their spelling
// there as well.
struct Token {
    TokenKind kind = kTokEnd;
    int32_t integer = 0;
    float real = 0.0f;
    std::string text;
};

// The end of input (-1) also ends a token. A slash does so too, which makes /a/b two names without
// a blank between them.
bool is_delimiter_or_space(int c) {
    if (c < 0) return true;
    uint8_t cls = g_classes[static_cast<uint8_t>(c)];
    return cls == kClsBracket || cls == kClsSlash || cls == kClsPercent || cls == kClsBlank ||
           cls == kClsLineEnd;
}

// Number forms of the PostScript language; anything else is a name.
bool parse_number(const std::string& text, Token& token) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text.empty()) return false;
    // Radix number: base#digits.
    size_t hash = text.find('#');
    if (hash != std::string::npos) {
        // The base has one or two digits and at least one digit must follow the sign, so #12 and
        // 16# are both left as names.
        if (hash == 0 || hash > 2 || hash + 1 >= text.size()) return false;
        int base = 0;
        for (size_t i = 0; i < hash; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            base = base * 10 + (text[i] - '0');
        }
        if (base < 2 || base > 36) return false;
        uint64_t value = 0;
        for (size_t i = hash + 1; i < text.size(); ++i) {
            int c = static_cast<unsigned char>(text[i]);
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'z')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'Z')
                digit = c - 'A' + 10;
            else
                return false;
            // In base 8 the digit 9 makes the whole token a name rather than a shortened number.
            if (digit >= base) return false;
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
            // Checked after each digit, so the value entering the next multiplication is below
            // 2^32 and the 64-bit product cannot overflow.
            if (value > 0xFFFFFFFFull) return false;
        }
        token.kind = kTokInteger;
        // Keeps the 32-bit pattern rather than the magnitude: 16#FF gives 255, while 16#FFFFFFFF
        // gives -1.
        token.integer = static_cast<int32_t>(static_cast<uint32_t>(value));
        return true;
    }
    // Decimal forms: [sign] digits [. digits] [e [sign] digits] or [sign] . digits ...
    const char* p = begin;
    if (*p == '+' || *p == '-') ++p;
    const char* int_start = p;
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    size_t int_digits = static_cast<size_t>(p - int_start);
    bool point = false;
    size_t frac_digits = 0;
    if (p < end && *p == '.') {
        point = true;
        ++p;
        const char* frac_start = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        frac_digits = static_cast<size_t>(p - frac_start);
    }
    // Requires a digit on at least one side of the point. "5." and ".5" are numbers; ".", "+" and
    // "-" are names.
    if (int_digits + frac_digits == 0) return false;
    bool exponent = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        exponent = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* exp_start = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        // An exponent letter without digits, as in 1e, makes the token a name.
        if (p == exp_start) return false;
    }
    // Leftover characters mean it is not a number, so 12abc stays a name.
    if (p != end) return false;
    if (!point && !exponent) {
        const char* digits = begin;
        // std::from_chars takes a minus sign but not a plus, so a leading plus is stepped over.
        if (*digits == '+') ++digits;
        int32_t value = 0;
        auto result = std::from_chars(digits, end, value);
        // Fails for 2147483648, one past the largest 32-bit integer, which then goes on to be read
        // as a real.
        if (result.ec == std::errc() && result.ptr == end) {
            token.kind = kTokInteger;
            token.integer = value;
            return true;
        }
        // Too large for an integer: a real, as the language has it.
    }
    const char* digits = begin;
    if (*digits == '+') ++digits;
    float value = 0.0f;
    auto result = std::from_chars(digits, end, value);
    // An out-of-range result is let through to the next test, which has to tell too large from too
    // small.
    if (result.ptr != end && result.ec != std::errc::result_out_of_range) return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Mend: a real beyond the range of a float is not a number the
        // header can hold; read as 0 it changed the value without a word.
        // One too small for a float still reads as 0.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        if (c_locale == locale_t{}) return false; // the range cannot be told
        // A double has the range to tell the two cases apart: 1e39 stays above FLT_MAX and is
        // refused, while 1e-50 is small and becomes 0. The fixed C locale keeps the decimal point
        // a point whatever locale the program has set.
        const double wide = strtod_l(std::string(digits, end).c_str(), nullptr, c_locale);
        // Written as a negation so that a NaN would be refused along with values that are too
        // large.
        if (!(std::fabs(wide) <= FLT_MAX)) return false;
        value = 0.0f;
    }
    token.kind = kTokReal;
    token.real = value;
    return true;
}

// Holds the state of one read: the input buffer, the line count and a single character of
// pushback. The tree is borrowed, and the descriptor is opened and closed by the caller.
class Reader {
public:
    Reader(detail::Tree* tree, intptr_t fd) : tree_(tree), fd_(fd) {}

    int parse();
    uint8_t line() const { return line_; }

private:
    int get();
    void unget(int c);
    int next(Token& token);
    int read_string(Token& token);
    int read_hex(Token& token, bool base85);
    int read_regular(Token& token, int first);
    int parse_dict(detail::Object* dict, bool top, int depth);
    int parse_array(detail::Object* array, int depth);
    int parse_value(detail::Object* position, int control, const Token& token, int depth,
                    int code_for_other, detail::Object** created);
    int append(detail::Object* position, int control, int kind, const PsValue& value,
               detail::Object** created) {
        return detail::append_object(position, control, kind, value, created);
    }

    detail::Tree* tree_;
    intptr_t fd_;
    char buffer_[detail::kInputBufferSize];
    int64_t fill_ = 0;
    int64_t pos_ = 0;
    bool end_ = false;
    bool io_error_ = false;
    uint8_t line_ = 1;
    bool last_cr_ = false;
    // Single pushback with the line state it changed.
    int pushed_ = -2;
    // These record how the returned character affected the line count, so that reading it again
    // has the same effect as the first time.
    bool pushed_counted_ = false;
    bool pushed_prev_cr_ = false;
    // Describe the character get returned last; unget copies them when that character is put back.
    bool last_counted_ = false;
    bool prev_cr_before_last_ = false;
};

// Returns the next byte as 0 to 255, or -1 at the end or on a read error, with io_error_ telling
// the two apart. Once end_ is set, -1 comes back on each further call without another read.
int Reader::get() {
    // -2 marks an empty pushback slot, as -1 already means the end of input.
    if (pushed_ != -2) {
        int c = pushed_;
        pushed_ = -2;
        if (pushed_counted_) ++line_;
        last_cr_ = (c == '\r');
        last_counted_ = pushed_counted_;
        prev_cr_before_last_ = pushed_prev_cr_;
        return c;
    }
    if (pos_ >= fill_) {
        if (end_) return -1;
        int64_t got = tree_->methods.read(tree_->client, fd_, buffer_, sizeof(buffer_));
        if (got < 0) {
            io_error_ = true;
            end_ = true;
            return -1;
        }
        if (got == 0) {
            end_ = true;
            return -1;
        }
        // Never trusts the method to report more than the buffer can hold, since pos_ runs up to
        // fill_.
        fill_ = got > static_cast<int64_t>(sizeof(buffer_)) ? static_cast<int64_t>(sizeof(buffer_))
                                                            : got;
        pos_ = 0;
    }
    // The cast keeps bytes of 128 and above positive, so they cannot be mistaken for -1 and can
    // index g_classes.
    int c = static_cast<unsigned char>(buffer_[pos_++]);
    prev_cr_before_last_ = last_cr_;
    // A carriage return followed by a line feed counts as one line: the return is counted and the
    // feed after it is not.
    bool counted = (c == '\r') || (c == '\f') || (c == '\n' && !last_cr_);
    if (counted) ++line_;
    last_counted_ = counted;
    last_cr_ = (c == '\r');
    return c;
}

// Takes back the character just read, along with its effect on the line count. There is one slot,
// so get must be called before the next unget. The end of input needs no slot, because get will
// report it again.
void Reader::unget(int c) {
    if (c < 0) return;
    pushed_ = c;
    pushed_counted_ = last_counted_;
    pushed_prev_cr_ = prev_cr_before_last_;
    if (last_counted_) --line_;
    last_cr_ = prev_cr_before_last_;
}

// Reads up to the parenthesis that matches the one already consumed. Balanced inner pairs are kept
// as text, so (a(b)c) yields a(b)c.
int Reader::read_string(Token& token) {
    int depth = 1;
    token.kind = kTokString;
    for (;;) {
        int c = get();
        if (c < 0) return kErrUnbalanced;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return kOk;
        } else if (c == '\r') {
            // An end of line inside a string reads as one line feed.
            int d = get();
            // The character after a lone carriage return belongs to the string and is put back to
            // be handled on the next pass.
            if (d != '\n') unget(d);
            c = '\n';
        } else if (c == '\\') {
            int e = get();
            if (e < 0) return kErrUnbalanced;
            switch (e) {
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case '\r': {
                int d = get();
                if (d != '\n') unget(d);
                // A backslash before an end of line joins the two lines: neither character enters
                // the text.
                continue;
            }
            case '\n':
                continue;
            default:
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    // Takes at most two more octal digits, so \101 gives 65 and \1012 gives 65
                    // followed by the character 2. A character that is not an octal digit is put
                    // back.
                    for (int i = 0; i < 2; ++i) {
                        int d = get();
                        if (d >= '0' && d <= '7') {
                            value = value * 8 + (d - '0');
                        } else {
                            unget(d);
                            break;
                        }
                    }
                    // Three digits can exceed a byte; \400 is 256 and wraps to 0.
                    c = value & 0xFF;
                } else {
                    // Any other escaped character stands for itself. This is how an unbalanced
                    // parenthesis gets into a string, since depth is left alone here.
                    c = e;
                }
                break;
            }
        }
        if (token.text.size() >= static_cast<size_t>(kMaxToken)) return kErrTokenTooLong;
        token.text.push_back(static_cast<char>(c));
    }
}

// Passes over the string without keeping its contents, because the parser refuses this kind
// anyway. The base-85 form ends only at ~>, so the previous character is remembered. The length
// limit still applies.
int Reader::read_hex(Token& token, bool base85) {
    token.kind = kTokHexString;
    size_t length = 0;
    int previous = 0;
    for (;;) {
        int c = get();
        if (c < 0) return kErrUnbalanced;
        if (!base85 && c == '>') return kOk;
        if (base85 && previous == '~' && c == '>') return kOk;
        previous = c;
        if (++length > static_cast<size_t>(kMaxToken)) return kErrTokenTooLong;
    }
}

// Collects characters from first up to a delimiter, which is put back for the next token. If first
// is itself a delimiter the text is empty, as for a slash followed by a blank.
int Reader::read_regular(Token& token, int first) {
    token.text.clear();
    int c = first;
    while (!is_delimiter_or_space(c)) {
        if (token.text.size() >= static_cast<size_t>(kMaxToken)) return kErrTokenTooLong;
        token.text.push_back(static_cast<char>(c));
        c = get();
    }
    unget(c);
    return kOk;
}

// Produces one token per call, skipping leading blanks and line ends. The end of input is a token
// with code kOk; whether it is allowed there is for the parser to decide.
int Reader::next(Token& token) {
    token = Token{};
    int c;
    for (;;) {
        c = get();
        if (c < 0) {
            // A failed read also shows up as -1 and must not pass for a regular end of the file.
            if (io_error_) return kErrIo;
            token.kind = kTokEnd;
            return kOk;
        }
        uint8_t cls = g_classes[c];
        if (cls != kClsBlank && cls != kClsLineEnd) break;
    }
    switch (c) {
    case '%': {
        token.kind = kTokComment;
        for (;;) {
            int d = get();
            if (d < 0) break;
            if (g_classes[d] == kClsLineEnd) {
                // The line end is not part of the comment and goes back, to be skipped as white
                // space by the next call.
                unget(d);
                break;
            }
            if (token.text.size() >= static_cast<size_t>(kMaxToken)) return kErrTokenTooLong;
            token.text.push_back(static_cast<char>(d));
        }
        return io_error_ ? kErrIo : kOk;
    }
    case '(':
        return read_string(token);
    case ')':
        token.kind = kTokOther;
        return kOk;
    case '<': {
        int d = get();
        if (d == '<') {
            token.kind = kTokDictOpen;
            return kOk;
        }
        if (d == '~') return read_hex(token, true);
        // Put back because it may already be the closing bracket, as in the empty string <>.
        unget(d);
        return read_hex(token, false);
    }
    case '>': {
        int d = get();
        if (d == '>') {
            token.kind = kTokDictClose;
            return kOk;
        }
        unget(d);
        token.kind = kTokOther;
        return kOk;
    }
    case '[':
        token.kind = kTokArrayOpen;
        return kOk;
    case ']':
        token.kind = kTokArrayClose;
        return kOk;
    case '{':
        token.kind = kTokProcOpen;
        return kOk;
    case '}':
        token.kind = kTokProcClose;
        return kOk;
    case '/': {
        int d = get();
        if (d == '/') {
            // Immediately evaluated names are not part of this syntax.
            Token ignored;
            int code = read_regular(ignored, get());
            token.kind = kTokOther;
            return code;
        }
        int code = read_regular(token, d);
        token.kind = kTokLiteralName;
        return code;
    }
    default: {
        int code = read_regular(token, c);
        if (code != kOk) return code;
        // A word that is not a number becomes an executable name. That includes numbers
        // parse_number refuses, so 1e39 ends in kErrExecName.
        if (!parse_number(token.text, token)) token.kind = kTokExecName;
        return kOk;
    }
    }
}

// Appends a simple value or opens and parses a compound one.
int Reader::parse_value(detail::Object* position, int control, const Token& token, int depth,
                        int code_for_other, detail::Object** created) {
    PsValue value;
    switch (token.kind) {
    case kTokInteger:
        value.integer = token.integer;
        return append(position, control, kInteger, value, created);
    case kTokReal:
        value.real = token.real;
        return append(position, control, kReal, value, created);
    case kTokLiteralName:
        value.text = token.text.c_str();
        return append(position, control, kName, value, created);
    case kTokString:
        value.text = token.text.c_str();
        return append(position, control, kString, value, created);
    case kTokComment:
        value.text = token.text.c_str();
        return append(position, control, kComment, value, created);
    case kTokExecName:
        if (token.text == "true" || token.text == "false") {
            value.integer = token.text == "true" ? 1 : 0;
            return append(position, control, kBoolean, value, created);
        }
        return kErrExecName;
    case kTokArrayOpen: {
        // The top dictionary has depth 0, so 512 compound values may be nested below it and the
        // next one is refused.
        if (depth >= kMaxDepth) return kErrTokenTooLong;
        int code = append(position, control, kArray, value, created);
        if (code != kOk) return code;
        return parse_array(*created, depth + 1);
    }
    case kTokDictOpen: {
        if (depth >= kMaxDepth) return kErrTokenTooLong;
        int code = append(position, control, kDictionary, value, created);
        if (code != kOk) return code;
        return parse_dict(*created, false, depth + 1);
    }
    case kTokEnd:
        // The input ended where a value was due: after a key or inside an open array.
        return kErrUnbalanced;
    default:
        return code_for_other;
    }
}

// Alternates between key and value, with comments allowed before a key. It returns at the closing
// brackets, or for the top dictionary at the end of input as well.
int Reader::parse_dict(detail::Object* dict, bool top, int depth) {
    detail::Object* last = nullptr;
    bool seen_key = false;
    for (;;) {
        Token token;
        int code = next(token);
        if (code != kOk) return code;
        // The first object goes in as a child of the dictionary, each later one after the object
        // stored last.
        int control = last ? 0 : kAppendChild;
        detail::Object* position = last ? last : dict;
        detail::Object* created = nullptr;
        switch (token.kind) {
        case kTokEnd:
            // Only the top dictionary has no opening brackets and may end with the input; a nested
            // one that does was never closed.
            if (!top) return kErrUnbalanced;
            if (tree_->end_callback) tree_->end_callback(tree_->client);
            return kOk;
        case kTokDictClose:
            // Closing brackets at the top level end the read as well, and whatever follows them is
            // not parsed. The callback runs on both regular ends but not after an error.
            if (top && tree_->end_callback) tree_->end_callback(tree_->client);
            return kOk;
        case kTokComment: {
            PsValue value;
            value.text = token.text.c_str();
            code = append(position, control, kComment, value, &created);
            if (code != kOk) return code;
            // The comment becomes the new position, which keeps it in its place among the pairs.
            last = created;
            continue;
        }
        case kTokArrayClose:
        case kTokProcClose:
            return kErrUnbalanced;
        case kTokExecName:
            if (token.text != "true" && token.text != "false") return kErrExecName;
            break;
        case kTokInteger:
        case kTokReal:
        case kTokLiteralName:
            break;
        case kTokString:
            // A string is accepted as a key only after a first key has been stored, so data that
            // opens with a string is refused.
            if (!seen_key) return kErrBadKey;
            break;
        default:
            return kErrBadKey;
        }
        // The switch above has let through only simple kinds, so a key never opens a nested array
        // or dictionary here.
        code = parse_value(position, control | kAppendKey, token, depth, kErrBadKey, &created);
        if (code != kOk) return code;
        seen_key = true;
        detail::Object* key = created;

        code = next(token);
        if (code != kOk) return code;
        // Tested before parse_value so that a key without a value gets its own code instead of the
        // general kErrBadValue.
        if (token.kind == kTokDictClose) return kErrCloseAfterKey;
        // Control 0 with the key as position appends the value after the key, not beneath it.
        code = parse_value(key, 0, token, depth, kErrBadValue, &created);
        if (code != kOk) return code;
        last = created;
    }
}

// Elements may be of mixed kinds. Comments are stored among them as objects of their own, which is
// why code that walks an array has to skip kComment.
int Reader::parse_array(detail::Object* array, int depth) {
    detail::Object* last = nullptr;
    for (;;) {
        Token token;
        int code = next(token);
        if (code != kOk) return code;
        if (token.kind == kTokArrayClose) return kOk;
        int control = last ? 0 : kAppendChild;
        detail::Object* position = last ? last : array;
        detail::Object* created = nullptr;
        code = parse_value(position, control, token, depth, kErrBadValue, &created);
        if (code != kOk) return code;
        last = created;
    }
}

int Reader::parse() {
    return parse_dict(tree_->top, true, 0);
}

} // namespace

void build_char_classes() {
    for (int c = 0; c < 256; ++c) {
        // Bytes that match no test keep this class and count as regular characters. Zero is among
        // them: strchr would find the terminator of its list, so the bracket test excludes it
        // explicitly.
        uint8_t cls = kClsOther;
        if (c >= '0' && c <= '9')
            cls = kClsDigit;
        else if (c == 'E' || c == 'e')
            cls = kClsExponent;
        else if ((c >= 'A' && c <= 'D') || c == 'F' || (c >= 'a' && c <= 'd') || c == 'f')
            cls = kClsHex;
        else if ((c >= 'G' && c <= 'Z') || (c >= 'g' && c <= 'z'))
            cls = kClsLetter;
        else if (c == '+' || c == '-')
            cls = kClsSign;
        else if (c == '.')
            cls = kClsPoint;
        else if (c == '#')
            cls = kClsRadix;
        else if (c == '/')
            cls = kClsSlash;
        else if (c == '%')
            cls = kClsPercent;
        else if (std::strchr("()<>[]{}", c) && c != 0)
            cls = kClsBracket;
        else if (c == '~')
            cls = kClsTilde;
        else if (c == '\\')
            cls = kClsBackslash;
        else if (c == ' ' || c == '\t')
            cls = kClsBlank;
        else if (c == '\n' || c == '\r' || c == '\f')
            cls = kClsLineEnd;
        g_classes[c] = cls;
    }
}

namespace detail {

int parse_into(Tree* tree, intptr_t fd) {
    // The Reader contains the whole input buffer, so it is placed on the heap instead of the
    // stack.
    auto reader = std::make_unique<Reader>(tree, fd);
    int code = reader->parse();
    if (code != kOk) {
        // Keeps the exact code and line in the tree, since the caller is told only whether input
        // failed or the text could not be parsed.
        record_error(tree, code, reader->line());
        return code == kErrIo ? kErrIo : kErrReadFailed;
    }
    return kOk;
}

} // namespace detail

// The handle is stored before the file is opened, so after a failed open or parse the caller still
// has a tree from which the recorded errors can be read. That tree is not deleted here.
int PS_read_file(const char* name, int mode, const PsioMethods* methods, void* client,
                 PsTree* tree_out) {
    if (int code = detail::check_ready(); code != kOk) return code;
    if (!name || !methods || !tree_out) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    // Checked before the first call through the table, so a struct without the expected mark is
    // refused before its function pointers are used.
    if (methods->magic != kMethodMagic) return PSIO_FAIL(kErrBadMethod, "BAD METHOD");
    *tree_out = 0;
    detail::Tree* tree = nullptr;
    int code = detail::new_tree(methods, client, &tree);
    if (code != kOk) return code;
    *tree_out = tree->handle;
    tree->file_name = nullptr;
    intptr_t fd = methods->open(client, name, mode);
    if (fd < 0) {
        detail::record_error(tree, kErrIo, 0);
        return kErrIo;
    }
    code = detail::parse_into(tree, fd);
    // Runs whether or not parsing succeeded, so the descriptor is closed on each path that opened
    // it.
    methods->close(client, fd);
    if (code == kErrIo) return kErrIo;
    return code;
}

} // namespace psio
