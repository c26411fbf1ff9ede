/*
 * Holds one comms message, four numbers and two optional strings, and converts it to and from a
 * stream in either a text or an XML form. ToString and FromString pick the form by m_bXmlForm and
 * keep the outcome in m_LastError. The text form is left to KxCreateMessage and KxExtractMessageN,
 * while the XML form is written and parsed by hand here, with Escape and Unescape as a matching
 * pair. The message owns both strings as heap copies made by Duplicate, and every replacement
 * frees the old copy first.
 */
#include "KxCommsMessage.h"

#include <cstring>
#include <new>
#include <string>

#include "KxLogStream.h"
#include "KxMessageText.h"

using KxErrors::KxErrorT;

namespace {

// Written by ToXml and demanded by FromXml, so a change makes messages from a process with the old
// name unreadable.
constexpr const char* kElementName = "KxCommMsgC";
constexpr KxErrorT kReadFailed = KxErrors::KxErrorT(33664);
constexpr KxErrorT kSeekFailed = KxErrors::KxErrorT(33665);
constexpr KxErrorT kInvalidObjectName = KxErrors::KxErrorT(2101);
constexpr std::size_t kTextBufferSize = 2048;
// A text-form message is at most two full buffers and four numbers.
constexpr std::size_t kMaxTextInput = 2 * kTextBufferSize + 64;

bool IsWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipWhite(std::istream& is) {
    while (is.good() && IsWhite(is.peek()))
        is.get();
}

// True when the next two characters are "/>" (both are consumed then).
bool AtElementEnd(std::istream& is) {
    if (is.peek() != '/') return false;
    is.get();
    if (is.peek() == '>') {
        is.get();
        return true;
    }
    // A lone '/' goes back into the stream to be read as data, as in the value "a/b".
    is.unget();
    return false;
}

void LogError(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << text << std::endl;
}

// A failure line without the error mark.
void LogLine(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << text << std::endl;
}

// A null string writes nothing, so in XML it looks the same as an empty one and is read back as
// empty. Escaping '>' also keeps "/>" out of written values, where FromXml would take it for the
// end of the element.
void Escape(std::ostream& os, const char* s) {
    for (; s && *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case '"':
            os << "&quot;";
            break;
        case '&':
            os << "&amp;";
            break;
        case '<':
            os << "&lt;";
            break;
        case '>':
            os << "&gt;";
            break;
        default:
            if (c < 32 || c == 127)
                os << "&#" << static_cast<unsigned>(c) << ';';
            else if (c >= 128)
                // The byte as a signed 8-bit value widened to 16 bits.
                os << "&#" << (static_cast<unsigned>(c) + 65280u) << ';';
            else
                os << static_cast<char>(c);
        }
    }
}

// Undoes the escapes of an attribute value; false for a malformed escape.
// A value that ends inside an escape ends there without error.
bool Unescape(const std::string& raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        ++i;
        if (i >= raw.size()) return true;
        if (raw[i] == '#') {
            ++i;
            unsigned long n = 0;
            std::size_t digits = 0;
            while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
                n = n * 10 + static_cast<unsigned long>(raw[i++] - '0');
                ++digits;
                // Checked after each digit, so n cannot overflow however many digits follow.
                if (n >= 65536) return false;
            }
            if (i >= raw.size()) return true;
            if (raw[i] != ';' || digits == 0) return false;
            ++i;
            out += static_cast<char>(n & 0xFF);
            continue;
        }
        std::string name;
        while (i < raw.size() && std::isalpha(static_cast<unsigned char>(raw[i]))) {
            name += raw[i++];
            // The longest known name, "quot", has four letters, so a fifth already settles that
            // the escape is malformed.
            if (name.size() > 4) return false;
        }
        if (i >= raw.size()) return true;
        if (raw[i] != ';' || name.empty()) return false;
        ++i;
        if (name == "quot")
            out += '"';
        else if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else
            return false;
    }
    return true;
}

// A hexadecimal number with an optional "0x"; its low 32 bits.
uint32_t ParseHex(const char* s) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    uint32_t v = 0;
    // Stops at the first character that is not a hex digit, and text without digits gives 0.
    // Negative fields survive the trip: -1 is written as "ffffffff" and becomes -1 again when
    // StoreParameter casts it to a signed type.
    for (; *s; ++s) {
        const char c = *s;
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        v = (v << 4) | d;
    }
    return v;
}

} // namespace

KxCommMsgC::KxCommMsgC(bool xmlForm) : m_bXmlForm(xmlForm) {}

// Clone begins by deleting this object's strings, so both pointers must already be null when the
// body runs.
KxCommMsgC::KxCommMsgC(const KxCommMsgC& other) : m_bXmlForm(other.m_bXmlForm) {
    Clone(other);
}

KxCommMsgC& KxCommMsgC::operator=(const KxCommMsgC& other) {
    // Self-assignment has to be skipped, because Clone frees its own strings before it reads those
    // of the other message.
    if (this != &other) Clone(other);
    return *this;
}

KxCommMsgC::~KxCommMsgC() {
    Clear();
}

// The stored error is copied with the other fields, so the result is the source's last error
// unless a string copy fails here.
KxErrorT KxCommMsgC::Clone(const KxCommMsgC& other) {
    Clear();
    m_Type = other.m_Type;
    m_Code = other.m_Code;
    m_ID = other.m_ID;
    m_Val = other.m_Val;
    m_bXmlForm = other.m_bXmlForm;
    m_LastError = other.m_LastError;
    // Empty strings read from XML stay empty strings, not "none".
    m_pString = Duplicate(other.m_pString, m_nStringLength, true);
    m_pQualifier = Duplicate(other.m_pQualifier, m_nQualifierLength, true);
    // With keepEmpty set, Duplicate returns null only for a null source or a failed allocation, so
    // a null copy of a real string means memory ran out.
    if ((other.m_pString && !m_pString) || (other.m_pQualifier && !m_pQualifier)) {
        m_LastError = KxErrors::e_MemoryAllocationFailed;
        LogError(std::string("KxCommMsgC::Clone(): failed - ") + KxErrToStr(m_LastError));
    }
    return m_LastError;
}

// Returns a new[] copy that the caller must release with delete[], or null for no text. The length
// counts the terminating zero: "abc" gives 4 and a kept empty string 1. It stops at 0xFFFF for
// longer texts, although the copy itself is complete.
char* KxCommMsgC::Duplicate(const char* text, uint16_t& length, bool keepEmpty) {
    length = 0;
    if (!text || (!*text && !keepEmpty)) return nullptr;
    const std::size_t n = std::strlen(text);
    char* copy = new (std::nothrow) char[n + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, text, n + 1);
    length = static_cast<uint16_t>(n + 1 > 0xFFFF ? 0xFFFF : n + 1);
    return copy;
}

// Frees the strings and resets the error, but leaves the four numbers and the chosen form alone.
// Nulling the pointers makes a second call, such as the destructor's, harmless.
void KxCommMsgC::Clear() {
    delete[] m_pString;
    delete[] m_pQualifier;
    m_pString = nullptr;
    m_pQualifier = nullptr;
    m_nStringLength = 0;
    m_nQualifierLength = 0;
    m_LastError = KxErrors::e_NoError;
}

// Null and empty text both end up as no string with length 0, unlike the XML reader, which keeps
// empty strings.
KxErrorT KxCommMsgC::SetMessageString(const char* text) {
    delete[] m_pString;
    m_pString = Duplicate(text, m_nStringLength, false);
    return KxErrors::e_NoError;
}

KxErrorT KxCommMsgC::SetQualifierString(const char* text) {
    delete[] m_pQualifier;
    m_pQualifier = Duplicate(text, m_nQualifierLength, false);
    return KxErrors::e_NoError;
}

// Returns the earlier form as 1 or 0, so a caller can switch for one conversion and then switch
// back.
int KxCommMsgC::SetFormat(int xmlForm) {
    const int previous = m_bXmlForm ? 1 : 0;
    m_bXmlForm = xmlForm != 0;
    return previous;
}

KxErrorT KxCommMsgC::ToString(std::ostream& os, int noTerminatingZero) {
    m_LastError = m_bXmlForm ? ToXml(os) : ToText(os);
    // The zero is added only after a successful conversion, and is part of the stream's data.
    if (m_LastError == KxErrors::e_NoError && noTerminatingZero == 0) os << '\0';
    return m_LastError;
}

KxErrorT KxCommMsgC::FromString(std::istream& is) {
    m_LastError = m_bXmlForm ? FromXml(is) : FromText(is);
    return m_LastError;
}

KxErrorT KxCommMsgC::ToText(std::ostream& os) {
    char text[KX_MESSAGE_TEXT_SIZE];
    const KxErrorT r = KxCreateMessage(m_Type, m_Code, m_ID, m_Val, m_pString, m_pQualifier, text,
                                       static_cast<uint16_t>(sizeof text));
    // A failed conversion writes nothing to the stream.
    if (r == KxErrors::e_NoError) os << text;
    return r;
}

KxErrorT KxCommMsgC::ToXml(std::ostream& os) {
    const auto flags = os.flags();
    os << '<' << kElementName << std::hex << std::nouppercase << std::noshowbase;
    os << " m_Type=\"" << static_cast<uint32_t>(m_Type) << '"';
    os << " m_Code=\"" << static_cast<uint32_t>(m_Code) << '"';
    os << " m_ID=\"" << static_cast<uint32_t>(m_ID) << '"';
    os << " m_Val=\"" << static_cast<uint32_t>(m_Val) << '"';
    // The caller's flags must be back before the strings are written, since Escape prints
    // character codes through the same stream and Unescape reads them as decimal. Left in hex,
    // code 127 would become "&#7f;", which Unescape refuses.
    os.flags(flags);
    os << " m_pString=\"";
    Escape(os, m_pString);
    os << "\" m_pQualifier=\"";
    Escape(os, m_pQualifier);
    os << "\" />";
    return KxErrors::e_NoError;
}

KxErrorT KxCommMsgC::FromText(std::istream& is) {
    std::string text;
    // The text ends at a 0xFF byte or at the end of the stream. get() returns bytes as 0 to 255,
    // so 0xFF is distinct from eof. Running into the end sets failbit even when the parse then
    // succeeds; badbit is what marks a failed read.
    for (int c = is.get(); c != std::char_traits<char>::eof() && c != 0xFF; c = is.get()) {
        // The limit is 2 * 2048 + 64 = 4160 characters. Past it the read gives up before any field
        // of the message has changed.
        if (text.size() >= kMaxTextInput) {
            is.setstate(std::ios::failbit | std::ios::badbit);
            return KxErrors::e_BufferTooSmall;
        }
        text += static_cast<char>(c);
    }
    // The buffers start empty and end in a zero whatever the parse left in
    // them, so that they can be copied also after a failed parse.
    char first[kTextBufferSize] = {}, second[kTextBufferSize] = {};
    int type = 0, code = 0, val = 0;
    uint16_t id = 0;
    const KxErrorT r = KxExtractMessageN(text.data(), text.size(), &type, &code, &id, &val, first,
                                         sizeof first, second, sizeof second);
    first[sizeof first - 1] = 0;
    second[sizeof second - 1] = 0;
    // The fields are stored even if the parse failed, so the old content is gone either way.
    m_Type = type;
    m_Code = code;
    m_ID = id;
    m_Val = val;
    SetMessageString(first);
    SetQualifierString(second);
    if (r != KxErrors::e_NoError) is.setstate(std::ios::failbit | std::ios::badbit);
    return r;
}

KxErrorT KxCommMsgC::FromXml(std::istream& is) {
    // Marks the stream as well as returning the code, because operator>> drops the code and its
    // callers see only the stream.
    const auto fail = [&is](KxErrorT code) {
        is.setstate(std::ios::failbit | std::ios::badbit);
        return code;
    };
    SkipWhite(is);
    // Skips whatever precedes the element. If no '<' comes, the stream is at its end and the name
    // loop below reports the failure.
    for (int c = is.get(); c != std::char_traits<char>::eof() && c != '<'; c = is.get()) {
    }
    SkipWhite(is);

    std::string name;
    for (;;) {
        if (AtElementEnd(is) || is.peek() == std::char_traits<char>::eof()) {
            LogLine("unexpected object termination while reading object name: " + name);
            return fail(kReadFailed);
        }
        // Only white space ends the name, so "<KxCommMsgC/>" is refused as ending too early.
        if (IsWhite(is.peek())) break;
        name += static_cast<char>(is.get());
    }
    if (name != kElementName) {
        LogLine(std::string("Invalid comms object name, expected: \"") + kElementName +
                "\", read: \"" + name + "\"");
        return fail(kInvalidObjectName);
    }

    // Each turn reads one name="value" pair. At least one is needed, since "/>" where a name
    // should start is an error. Fields without an attribute keep their earlier values, as nothing
    // is cleared first.
    while (!is.eof() && !is.bad()) {
        SkipWhite(is);
        std::string attribute;
        for (;;) {
            if (AtElementEnd(is) || is.peek() == std::char_traits<char>::eof()) {
                LogLine("unexpected object termination while reading parameter name: " + attribute);
                return fail(kReadFailed);
            }
            if (is.peek() == '=' || IsWhite(is.peek())) break;
            attribute += static_cast<char>(is.get());
        }
        for (;;) {
            if (AtElementEnd(is) || is.peek() == std::char_traits<char>::eof()) {
                LogLine("unexpected object termination while seeking parameter value.");
                return fail(kSeekFailed);
            }
            // Skips the '=' and anything else before the opening quote.
            if (is.get() == '"') break;
        }
        std::string raw;
        for (;;) {
            if (AtElementEnd(is) || is.peek() == std::char_traits<char>::eof()) {
                LogLine("KxCommMsgC::FromString(): unexpected object termination while reading "
                        "parameter value: " +
                        raw);
                return fail(kReadFailed);
            }
            const int c = is.get();
            if (c == '"') break;
            raw += static_cast<char>(c);
        }
        std::string value;
        // Unescaping waits until the closing quote is found, so an escaped quote cannot end the
        // value early.
        if (!Unescape(raw, value)) {
            LogError("KxCommMsgC::FromString(): unexpected object termination while reading "
                     "parameter value: " +
                     raw);
            return fail(kReadFailed);
        }
        // Any nonzero code stops the read; attributes stored before it stay in the message.
        if (const KxErrorT r = StoreParameter(attribute.c_str(), value.c_str())) return fail(r);
        SkipWhite(is);
        if (AtElementEnd(is)) break;
    }
    return KxErrors::e_NoError;
}

// Attributes may come in any order, and a repeated one replaces the earlier value. An unknown name
// is an error, so a new field needs a branch here as well as a line in ToXml.
KxErrorT KxCommMsgC::StoreParameter(const char* name, const char* value) {
    if (std::strcmp(name, "m_Type") == 0) {
        m_Type = static_cast<int32_t>(ParseHex(value));
    } else if (std::strcmp(name, "m_Code") == 0) {
        m_Code = static_cast<int32_t>(ParseHex(value));
    } else if (std::strcmp(name, "m_ID") == 0) {
        m_ID = static_cast<uint16_t>(ParseHex(value));
    } else if (std::strcmp(name, "m_Val") == 0) {
        m_Val = static_cast<int32_t>(ParseHex(value));
    } else if (std::strcmp(name, "m_pString") == 0) {
        delete[] m_pString;
        m_pString = Duplicate(value, m_nStringLength, true);
        if (!m_pString) return KxErrors::e_MemoryAllocationFailed;
    } else if (std::strcmp(name, "m_pQualifier") == 0) {
        delete[] m_pQualifier;
        m_pQualifier = Duplicate(value, m_nQualifierLength, true);
        if (!m_pQualifier) return KxErrors::e_MemoryAllocationFailed;
    } else {
        LogError(std::string("KxCommMsgC::StoreParameter(): Invalid parameter:") + name + " = " +
                 value);
        return KxErrors::e_BadCommandLineArguments;
    }
    return KxErrors::e_NoError;
}

// Passes 1 so that no zero follows the message. The message is not const because ToString records
// its result in m_LastError, the one place where a failed conversion shows.
std::ostream& operator<<(std::ostream& os, KxCommMsgC& message) {
    message.ToString(os, 1);
    return os;
}

std::istream& operator>>(std::istream& is, KxCommMsgC& message) {
    message.FromString(is);
    return is;
}
