/*
 * Reads, holds, writes and draws a tree of XML elements, each with a name, an optional text, a
 * property list and a list of child elements. Reading takes the rest of a stream into memory,
 * parses it by recursive descent over a shared position, and then seeks the stream to where
 * parsing stopped. References are decoded on the way in and put back on the way out, so the
 * escaping functions and the trimming rules of the parser have to stay in step. An element owns
 * its texts, properties and children and frees them in its destructor. Saving writes a temporary
 * file first and replaces the target after that write has succeeded.
 */
#include "KxXml.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string_view>

#include "KxLogStream.h"
#include "platform/atomic_file.h"

namespace {

using KxErrors::KxErrorT;

constexpr KxErrorT e_FailedToOpenFile = KxErrorT(1001);
// Serves two cases: GetProperty returns it for a name that is not in the list, and the parser
// returns it when the input ends before an element begins.
constexpr KxErrorT e_EndOfFile = KxErrorT(2007);
constexpr KxErrorT e_FileDeleteError = KxErrorT(2019);
constexpr KxErrorT e_NullObjectProvided = KxErrorT(2100);
constexpr KxErrorT e_BadlyFormedXml = KxErrors::e_BadlyFormedXml;

// Returns null when memory runs out, so callers have to test the result. The copy belongs to the
// caller and is freed with delete[].
char* dup_text(std::string_view text) {
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Replaces a heap text; false (and no change) when memory runs out.
bool replace_text(char*& target, std::string_view text) {
    // The copy is made before the old text is freed. A failed allocation therefore leaves target
    // usable, and text may even point into target itself.
    char* copy = dup_text(text);
    if (!copy) return false;
    delete[] target;
    target = copy;
    return true;
}

void log_error(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << text << std::endl;
}

// --- escaping -----------------------------------------------------------

void append_reference(std::string& out, unsigned c) {
    // Writes the decimal form: a tab (9) becomes "&#9;", which decode_reference turns back into
    // the same byte.
    out += "&#";
    out += std::to_string(c);
    out += ';';
}

// The named reference of a markup character, or null. A double quote needs
// one only inside a property value.
const char* markup_reference(char c, bool inValue) {
    // The other characters give null, which tells the escaping functions to try their own rules
    // next. An apostrophe needs no reference because ToStream puts values in double quotes.
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return inValue ? "&quot;" : nullptr;
    default:
        return nullptr;
    }
}

// A property value: markup characters, control characters and the blanks
// at the end (which reading would trim) become references.
std::string escape_value(std::string_view value) {
    // keep ends up as the length without the blanks at the end. For "a b " the size is 4 and keep
    // is 3, so the blank at index 1 is written as it is and the one at index 3 becomes "&#32;".
    size_t keep = value.size();
    while (keep > 0 && (value[keep - 1] == ' ' || value[keep - 1] == '\t'))
        --keep;
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // The cast to unsigned keeps bytes of 0x80 and above, such as UTF-8 sequences, out of the
        // c < 0x20 test where char is signed.
        const auto c = static_cast<unsigned char>(value[i]);
        if (const char* ref = markup_reference(value[i], true))
            out += ref;
        else if (c < 0x20 || (i >= keep && c == ' '))
            append_reference(out, c);
        else
            out += value[i];
    }
    return out;
}

// An element's text: markup characters, and the white space at its start
// (which reading would drop), become references.
std::string escape_text(std::string_view text) {
    std::string out;
    // Stays true until the first character that is not white. "  a b" comes out as "&#32;&#32;a
    // b": the two blanks at the start would be skipped by ParseContent, the inner one is kept by
    // it.
    bool leading = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool white = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!white) leading = false;
        // Double quotes pass unchanged here. Line breaks and tabs after the first visible
        // character also pass as they are, while other control characters become references.
        if (const char* ref = markup_reference(ch, false))
            out += ref;
        else if ((leading && white) || (c < 0x20 && !white))
            append_reference(out, c);
        else
            out += ch;
    }
    return out;
}

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
// giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9. The caller has already limited cp to
// 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The character a reference stands for ("amp", "#38", "#x26" ...), or false.
bool decode_reference(std::string_view ref, std::string& out) {
    // The names are compared exactly, so they are case-sensitive. Nothing is appended to out
    // unless the whole reference is valid, which lets decode keep the original characters after a
    // false.
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, ch] : kNamed) {
        if (ref == name) {
            out += ch;
            return true;
        }
    }
    if (ref.size() < 2 || ref[0] != '#') return false;
    const bool hex = ref[1] == 'x' || ref[1] == 'X';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    // With at most eight digits the largest value is 0xFFFFFFFF, so cp cannot overflow even where
    // unsigned long has 32 bits.
    if (digits.empty() || digits.size() > 8) return false;
    unsigned long cp = 0;
    for (const char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9')
            v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            v = d - 'A' + 10;
        if (v < 0) return false;
        // For "#x26" this gives 2 * 16 + 6 = 38, the ampersand.
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
    }
    // Zero is refused because the texts are C strings and would end there. Surrogate halves and
    // values above 0x10FFFF are not characters that UTF-8 can encode.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    append_utf8(out, cp);
    return true;
}

// Decodes references; NUL bytes are dropped, as the element's texts cannot
// hold them.
std::string decode(std::string_view text) {
    std::string out;
    // One pass from left to right, and decoded output is not looked at again: "&amp;lt;" gives
    // "&lt;" and not "<".
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\0') {
            ++i;
            continue;
        }
        if (text[i] == '&') {
            const size_t semi = text.find(';', i + 1);
            // The longest reference is "#x" with eight digits, ten characters, which puts the
            // semicolon 11 places after the ampersand. The limit also stops a lone ampersand from
            // pairing with a distant semicolon. Whatever is not a valid reference is copied as it
            // stands.
            if (semi != std::string_view::npos && semi - i <= 11 &&
                decode_reference(text.substr(i + 1, semi - i - 1), out)) {
                i = semi + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace

// --- properties -------------------------------------------------------------

KxXmlC::PropertiesC::PropertiesC(const char* name, const char* value)
    : m_pName(dup_text(name ? name : "")), m_pValue(dup_text(value ? value : "")) {}

// Does not free the next property; the element walks the list and deletes each one.
KxXmlC::PropertiesC::~PropertiesC() {
    delete[] m_pName;
    delete[] m_pValue;
}

// Null is stored as an empty text. On false the old value is still in place.
bool KxXmlC::PropertiesC::SetValue(const char* value) {
    return replace_text(m_pValue, value ? value : "");
}

// --- construction -----------------------------------------------------------

KxXmlC::KxXmlC(const char* name, int tightTags, ErrorListenerC* listener)
    : m_pObjectName(name ? dup_text(name) : nullptr), m_bTightTags(tightTags),
      m_pListener(listener) {}

// Makes a deep copy of the element and everything below it. The node base is default-constructed
// instead of copied, so the links to the source's siblings are not taken over. The listener is
// shared, not duplicated, and the destructor does not delete it.
KxXmlC::KxXmlC(const KxXmlC& other)
    : KxNodeC<KxXmlC>(),
      m_pObjectName(other.m_pObjectName ? dup_text(other.m_pObjectName) : nullptr),
      m_pText(other.m_pText ? dup_text(other.m_pText) : nullptr), m_bTightTags(other.m_bTightTags),
      m_bForceNewline(other.m_bForceNewline), m_pListener(other.m_pListener) {
    // The nodes are walked directly because every property and child needs its own copy; sharing
    // one would make both destructors delete it.
    for (const PropertiesC* p = other.m_pProperties; p; p = p->m_pNext)
        (void)AddProperty(p->m_pName, p->m_pValue);
    for (const KxXmlC* c = other.m_pFirstChild; c; c = c->m_pNext) {
        auto* copy = new KxXmlC(*c);
        copy->m_pParent = this;
        (void)AddChild(*copy);
    }
}

// Frees the whole subtree, since deleting a child runs this destructor again. Children must
// therefore have been created with new. The element is not unlinked from a parent's list here;
// RemoveChild does that, and has to come first while the parent lives.
KxXmlC::~KxXmlC() {
    for (PropertiesC* p = m_pProperties; p;) {
        // The next pointer is read before the delete, as it lies inside the object being freed.
        // The child loop below does the same.
        PropertiesC* next = p->m_pNext;
        delete p;
        p = next;
    }
    for (KxXmlC* c = m_pFirstChild; c;) {
        KxXmlC* next = c->m_pNext;
        delete c;
        c = next;
    }
    delete[] m_pObjectName;
    delete[] m_pText;
}

// A NUL is written after the name, and also when there is no name, so that the characters
// collected in a string stream can be used as a C string.
void KxXmlC::GetObjectName(std::ostream& os) const {
    if (m_pObjectName) os << m_pObjectName;
    os << '\0';
}

// Walks the list from its head, so appending a child takes time in proportion to the children
// already there. No tail pointer has to be kept right when a child is removed.
KxXmlC* KxXmlC::LastChild() const {
    KxXmlC* c = m_pFirstChild;
    while (c && c->m_pNext)
        c = c->m_pNext;
    return c;
}

KxXmlC::PropertiesC* KxXmlC::LastProperty() const {
    PropertiesC* p = m_pProperties;
    while (p && p->m_pNext)
        p = p->m_pNext;
    return p;
}

// --- properties of an element ------------------------------------------------

KxErrorT KxXmlC::AddProperty(const char* name, const char* value) {
    // A name that already exists keeps its place in the list and gets the new value, so the later
    // of two equal properties in a file wins. Both ways of running out of memory end at the shared
    // log line below.
    PropertiesC* found = nullptr;
    if (GetProperty(name, &found) == KxErrors::e_NoError) {
        if (found->SetValue(value)) return KxErrors::e_NoError;
    } else {
        auto* p = new (std::nothrow) PropertiesC(name, value);
        // The constructor cannot report a failed copy, so its two texts are tested here before the
        // property is linked in. A half-built one is deleted instead.
        if (p && p->m_pName && p->m_pValue) {
            if (PropertiesC* last = LastProperty()) {
                last->m_pNext = p;
                p->m_pPrev = last;
            } else {
                m_pProperties = p;
            }
            return KxErrors::e_NoError;
        }
        delete p;
    }
    log_error("KxXmlC::FromStream(): failed allocating new property");
    return KxErrors::e_MemoryAllocationFailed;
}

// The property handed out still belongs to this element and must not be deleted by the caller. The
// pointer is set to null on each failure, and a null name counts as not found.
KxErrorT KxXmlC::GetProperty(const char* name, PropertiesC** out) const {
    *out = nullptr;
    if (!name) return e_EndOfFile;
    for (PropertiesC* p = m_pProperties; p; p = p->m_pNext) {
        if (std::strcmp(p->m_pName, name) == 0) {
            *out = p;
            return KxErrors::e_NoError;
        }
    }
    return e_EndOfFile;
}

// Writes nothing when the property is missing; otherwise the value is followed by a NUL.
KxErrorT KxXmlC::GetProperty(const char* name, std::ostream& os) const {
    PropertiesC* p = nullptr;
    if (const KxErrorT rc = GetProperty(name, &p); rc != KxErrors::e_NoError) return rc;
    os << p->m_pValue << '\0';
    return KxErrors::e_NoError;
}

// Returns a fresh copy that the caller frees with delete[]. Null means either that the property is
// missing or that memory ran out.
char* KxXmlC::GetProperty(const char* name) const {
    PropertiesC* p = nullptr;
    if (GetProperty(name, &p) != KxErrors::e_NoError) return nullptr;
    return dup_text(p->m_pValue);
}

// --- the tree ----------------------------------------------------------------

KxErrorT KxXmlC::AddChild(KxXmlC& child) {
    // Appends at the end, so children keep the order in which they were read. The list takes
    // ownership of the child. Its m_pParent is not touched here; ParseContent and the copy
    // constructor set it before they call.
    if (KxXmlC* last = LastChild()) {
        last->m_pNext = &child;
        child.m_pPrev = last;
    } else {
        m_pFirstChild = &child;
        child.m_pPrev = nullptr;
    }
    child.m_pNext = nullptr;
    return KxErrors::e_NoError;
}

// Adds a new element at the end of a dotted path and creates the parts of the path that Find does
// not know. The last part is created on each call, even when a child of that name exists. The
// element given in out is owned by the tree.
KxErrorT KxXmlC::AddChild(const char* name, KxXmlC** out) {
    if (out) *out = nullptr;
    if (!name) {
        log_error("KxXmlC::AddChild(): NULL == pChildName");
        return KxErrors::e_BadCommandLineArguments;
    }
    // Splits at the last dot: "a.b.c" gives the path "a.b" and the new name "c". If "a.b" is not
    // found, the recursive call adds it the same way, working back to "a". Find also tests this
    // element itself, so a path starting with its own name continues from here.
    const char* dot = std::strrchr(name, '.');
    KxXmlC* parent = this;
    const char* last = name;
    if (dot) {
        const std::string path(name, dot);
        last = dot + 1;
        parent = Find(path.c_str(), 1);
        if (!parent) {
            if (const KxErrorT rc = AddChild(path.c_str(), &parent); rc != KxErrors::e_NoError)
                return rc;
        }
    }
    auto* child = new (std::nothrow) KxXmlC(last, 0, nullptr);
    if (!child || !child->m_pObjectName) {
        delete child;
        log_error(std::string("KxXmlC::AddChild(): failed while allocating KxXmlC object for: ") +
                  name);
        return KxErrors::e_MemoryAllocationFailed;
    }
    (void)parent->AddChild(*child);
    if (out) *out = child;
    return KxErrors::e_NoError;
}

// Takes child out of the list and deletes it when del is set; otherwise the caller becomes its
// owner. A null child means this element itself, which may then be deleted during the call, so
// with del set it must live on the heap and not be used afterwards.
KxErrorT KxXmlC::RemoveChild(KxXmlC* child, int del) {
    if (!child) {
        if (m_pParent) return m_pParent->RemoveChild(this, del);
        if (del) delete this;
        return KxErrors::e_NoError;
    }
    // Membership is proved by searching the list before any link is changed. A pointer to some
    // other tree's element leaves both trees as they were and is reported with both elements
    // printed.
    KxXmlC* c = m_pFirstChild;
    while (c && c != child)
        c = c->m_pNext;
    if (!c) {
        std::ostringstream text;
        text << "KxXmlC::FromStream(): Attempt to remove a non-existent child: ";
        child->ToStream(text, 0);
        text << "Attempted removal from :";
        ToStream(text, 0);
        log_error(text.str());
        return KxErrors::e_BadCommandLineArguments;
    }
    // The neighbours and the list head have to be updated while the child still holds its links,
    // so clearing them comes after.
    if (child->m_pPrev) child->m_pPrev->m_pNext = child->m_pNext;
    if (child->m_pNext) child->m_pNext->m_pPrev = child->m_pPrev;
    if (m_pFirstChild == child) m_pFirstChild = child->m_pNext;
    child->m_pNext = child->m_pPrev = nullptr;
    // Mend: a removed element that outlives its old tree would otherwise
    // climb to a freed parent (FindAbove, RemoveChild of nothing).
    child->m_pParent = nullptr;
    if (del) delete child;
    return KxErrors::e_NoError;
}

// Searches depth first and tests this element before its children, returning the first match. With
// recursive zero just this element is tested.
KxXmlC* KxXmlC::Find(const char* name, int recursive, const KxXmlC* exclude) {
    if (this == exclude || !name) return nullptr;
    // The full name is compared before any splitting at dots, so an element whose own name
    // contains a dot can be found by it.
    if (m_pObjectName && std::strcmp(m_pObjectName, name) == 0) return this;
    if (!recursive) return nullptr;
    const char* dot = std::strrchr(name, '.');
    if (!dot) {
        for (KxXmlC* c = m_pFirstChild; c; c = c->m_pNext)
            if (KxXmlC* found = c->Find(name, recursive)) return found;
        return nullptr;
    }
    // For "a.b.c" the call first resolves "a.b", which in turn resolves "a", and then looks for
    // "c" from there. Each part may lie at any depth below the one before it. The first match for
    // the path is final: if it has no "c" below it, a second "a.b" is not tried.
    const std::string path(name, dot);
    KxXmlC* base = Find(path.c_str(), recursive, exclude);
    return base ? base->Find(dot + 1, recursive, exclude) : nullptr;
}

// Climbs to the root and searches down from there, so the result may be an ancestor or an element
// in another branch. An element without a parent gives null.
KxXmlC* KxXmlC::FindAbove(const char* name) {
    if (!m_pParent) return nullptr;
    KxXmlC* root = m_pParent;
    while (root->m_pParent)
        root = root->m_pParent;
    return root->Find(name, 1, this);
}

// --- writing -----------------------------------------------------------------

KxErrorT KxXmlC::ToStream(std::ostream& os, unsigned depth) const {
    // A tag without a name could not be read back, so nothing is written for such an element. When
    // it is a child, what its parent has already written stays in the stream.
    if (!m_pObjectName || !*m_pObjectName) {
        log_error(std::string("KxXmlC::ToStream(): ") + "m_pObjectName is " +
                  (m_pObjectName ? "empty" : "NULL") + ": object invalid");
        return e_NullObjectProvided;
    }
    // The field width is set aside here and put back on both ways out below, so the caller's
    // setting outlasts the call.
    const std::streamsize width = os.width(0);
    const std::string indent(depth, ' ');
    // The separator follows the name and each property. One property a with value 1 on element n
    // gives <n a = "1"  />, with two blanks before the slash. With m_bForceNewline each property
    // stands on its own line.
    const char* separator = m_bForceNewline ? "\r\n" : " ";
    std::string out = indent + "<" + m_pObjectName;
    if (m_pProperties) {
        out += separator;
        for (const PropertiesC* p = m_pProperties; p; p = p->m_pNext) {
            out += p->m_pName;
            out += " = \"";
            out += escape_value(p->m_pValue);
            out += '"';
            out += separator;
        }
    }
    // An empty text is written as none: it reads back as none.
    const bool has_text = m_pText && *m_pText;
    if (!m_pFirstChild && !has_text) {
        out += " />\r\n";
        os.write(out.data(), static_cast<std::streamsize>(out.size()));
    } else {
        // The line break after the start tag does not become part of the text, because
        // ParseContent skips white space before the first kept character.
        out += ">\r\n";
        if (has_text) out += escape_text(m_pText);
        os.write(out.data(), static_cast<std::streamsize>(out.size()));
        for (const KxXmlC* c = m_pFirstChild; c; c = c->m_pNext) {
            // One blank of indentation is added per level. The first child that fails ends the
            // whole write.
            if (const KxErrorT rc = c->ToStream(os, depth + 1); rc != KxErrors::e_NoError) {
                os.width(width);
                return rc;
            }
        }
        out.clear();
        // Without children or forced line breaks the end tag follows the text directly, as blanks
        // put between them would be read back as part of the text.
        if (m_bForceNewline || m_pFirstChild) out = indent;
        out += "</";
        out += m_pObjectName;
        out += " >\r\n";
        os.write(out.data(), static_cast<std::streamsize>(out.size()));
    }
    os.width(width);
    // A stream that failed at any point during the writes shows up here, as the single calls to
    // write are not checked.
    return os ? KxErrors::e_NoError : e_BadlyFormedXml;
}

// --- drawing -----------------------------------------------------------------

namespace {

// Piece colours as 0xBBGGRR.
constexpr uint32_t kMarkupColour = 0x00FF00;   // 0, 255, 0
constexpr uint32_t kNameColour = 0xFF00FF;     // 255, 0, 255
constexpr uint32_t kPropertyColour = 0x0040FF; // 255, 64, 0
constexpr uint32_t kValueColour = 0xFF0000;    // 0, 0, 255
constexpr uint32_t kTextColour = 0x808080;     // 128, 128, 128

// One line of pieces, each measured and then drawn to the right of the last.
class PieceLine {
public:
    // The area is held by reference and has to outlive the line. Bottom starts at top, so a line
    // without pieces has no height.
    PieceLine(KxXmlC::DeviceContextI& dc, const KxXmlC::RectT& area, int top)
        : dc_(dc), area_(area), x_(area.left), top_(top), bottom_(top) {}

    void Piece(const std::string& text, uint32_t colour) {
        // The same rectangle goes through both calls: the measuring call fits it to the text, and
        // its right edge then becomes the start of the next piece.
        KxXmlC::RectT r{x_, top_, area_.right, area_.bottom};
        const unsigned single = KxXmlC::DeviceContextI::kSingleLine;
        dc_.DrawText(text.c_str(), r, single | KxXmlC::DeviceContextI::kCalcRect);
        dc_.SetTextColor(colour);
        dc_.DrawText(text.c_str(), r, single);
        x_ = r.right;
        bottom_ = std::max(bottom_, r.bottom);
    }
    int Bottom() const { return bottom_; }

private:
    KxXmlC::DeviceContextI& dc_;
    const KxXmlC::RectT& area_;
    int x_;
    int top_;
    int bottom_;
};

} // namespace

// Draws the element from the top of the area downwards: start tag, text, children, end tag. With a
// rect given, it is the area on entry and the space used on success, which is how a parent learns
// where the next child goes. On an error it is left unchanged. Without one the whole client area
// is used.
KxErrorT KxXmlC::PrettyXML(DeviceContextI& dc, int indentation, RectT* rect) const {
    if (!m_pObjectName || !*m_pObjectName) {
        log_error(std::string("KxXmlC::PrettyXML(): ") + "m_pObjectName is " +
                  (m_pObjectName ? "empty" : "NULL") + ": object invalid");
        return e_NullObjectProvided;
    }
    RectT area;
    if (rect)
        area = *rect;
    else
        dc.GetClientRect(area);
    // A negative indentation is raised to zero, since its conversion to size_t would ask for an
    // enormous string.
    const std::string indent(static_cast<std::size_t>(std::max(indentation, 0)), ' ');

    PieceLine start(dc, area, area.top);
    start.Piece(indent + "<", kMarkupColour);
    start.Piece(m_pObjectName, kNameColour);
    for (const PropertiesC* p = m_pProperties; p; p = p->m_pNext) {
        start.Piece(std::string(" ") + (p->m_pName ? p->m_pName : ""), kPropertyColour);
        start.Piece(" = \"", kMarkupColour);
        start.Piece(p->m_pValue ? p->m_pValue : "", kValueColour);
        start.Piece("\"", kMarkupColour);
    }
    start.Piece(">", kMarkupColour);
    int y = start.Bottom();

    if (m_pText && *m_pText) {
        // The text is wrapped across the full width of the area, measured first for its height and
        // then drawn. Taking the larger value keeps y from moving up.
        RectT r{area.left, y, area.right, area.bottom};
        dc.DrawText(m_pText, r, DeviceContextI::kWordBreak | DeviceContextI::kCalcRect);
        dc.SetTextColor(kTextColour);
        dc.DrawText(m_pText, r, DeviceContextI::kWordBreak);
        y = std::max(y, r.bottom);
    }
    for (const KxXmlC* c = m_pFirstChild; c; c = c->m_pNext) {
        // Each child gets the space left below what has been drawn so far. If y is 20 and the
        // child reports a bottom of 50, the next one starts at 50.
        RectT r{area.left, y, area.right, area.bottom};
        if (const KxErrorT rc = c->PrettyXML(dc, indentation + 2, &r); rc != KxErrors::e_NoError)
            return rc;
        y = std::max(y, r.bottom);
    }

    PieceLine end(dc, area, y);
    end.Piece(indent + "</", kMarkupColour);
    end.Piece(m_pObjectName, kNameColour);
    end.Piece(">", kMarkupColour);
    if (rect) *rect = RectT{0, area.top, area.right, end.Bottom()};
    return KxErrors::e_NoError;
}

// Turns the return code into stream state. WriteTemporary depends on this, as it looks at the
// file's fail state after the write.
std::ostream& operator<<(std::ostream& os, const KxXmlC& xml) {
    const KxErrorT rc = xml.ToStream(os, 0);
    if (rc == e_EndOfFile)
        os.setstate(std::ios::eofbit);
    else if (rc != KxErrors::e_NoError)
        os.setstate(std::ios::failbit);
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxXmlC& xml) {
    // The tree is turned into text after the level test, so a log level that is switched off does
    // not pay for it.
    if (log.IsValidDebugLevel()) {
        std::ostringstream text;
        xml.ToStream(text, 0);
        log << text.str();
    }
    return log;
}

// --- the input and the parsing steps ------------------------------------------

bool KxXmlC::InputC::next_is(const char* s) const {
    // Compares without moving the position. At the end of the input peek gives a negative value
    // that equals no byte, so a partial match at the end counts as false.
    for (size_t i = 0; s[i]; ++i)
        if (peek(i) != static_cast<unsigned char>(s[i])) return false;
    return true;
}

KxErrorT KxXmlC::InputC::end_code() const {
    // Tells a read error on the stream from an ordinary end of the input. Parse later turns the
    // ordinary end into an error if it falls inside an element.
    return bad ? e_BadlyFormedXml : e_EndOfFile;
}

int KxXmlC::isXMLwhite(int c) {
    return c == '\t' || c == ' ' || c == '\n' || c == '\r';
}

void KxXmlC::eatXMLwhite(InputC& in) {
    while (isXMLwhite(in.peek()))
        in.get();
}

// These tests return the number of characters matched, or 0, and leave the position alone;
// skipping the characters is up to the caller.
int KxXmlC::isXMLObjEnd(const InputC& in) {
    return in.next_is("/>") ? 2 : 0;
}

int KxXmlC::isXMLBeginComment(const InputC& in) {
    return in.next_is("<!--") ? 4 : 0;
}

int KxXmlC::isXMLEndComment(const InputC& in) {
    return in.next_is("-->") ? 3 : 0;
}

// A comment also starts with "<" and is therefore ruled out. An end tag passes this test, which is
// why ParseContent checks for its own end tag first.
int KxXmlC::isXMLObjectStart(const InputC& in) {
    return in.peek() == '<' && !isXMLBeginComment(in) ? 1 : 0;
}

int KxXmlC::eatObjectDeclarationEnd(InputC& in) {
    if (in.peek() != '>') return 0;
    in.get();
    return 1;
}

namespace {
// The end-tag test shared by the parser and the element copier: the length of
// "<" [white] "/" name ... ">" at pos when the name matches, else 0; false
// when the input ends inside the tag.
bool end_tag_length(std::string_view text, size_t pos, const char* name, bool tight, int& length) {
    length = 0;
    // Gives -1 beyond the end, so each step can tell the end of the input from a character that
    // does not match.
    auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; };
    // pos may be equal to the size of the text but not larger, as substr throws beyond that. At
    // the very end the result is true with length 0, and callers test for the end themselves.
    if (text.substr(pos, 4) == "<!--" || at(pos) != '<') return true;
    size_t p = pos + 1;
    if (!tight)
        while (at(p) == ' ' || at(p) == '\t' || at(p) == '\n' || at(p) == '\r')
            ++p;
    if (at(p) < 0) return false;
    if (at(p) != '/') return true;
    ++p;
    for (const char* n = name; *n; ++n, ++p) {
        if (at(p) < 0) return false;
        if (at(p) != static_cast<unsigned char>(*n)) return true;
    }
    // Skips whatever stands between the name and the closing bracket; ToStream writes a blank
    // there. For "</a >" the bracket is at offset 4 and the length is 5.
    for (;; ++p) {
        if (at(p) < 0) return false;
        if (at(p) == '>') break;
    }
    length = static_cast<int>(p + 1 - pos);
    return true;
}
} // namespace

KxErrorT KxXmlC::isXMLObjEnd(const InputC& in, const char* name, int& length) const {
    length = 0;
    // An element without a name has no end tag that could match, so length stays 0.
    if (!name) return KxErrors::e_NoError;
    if (!end_tag_length(in.text, in.pos, name, m_bTightTags != 0, length)) return e_BadlyFormedXml;
    return KxErrors::e_NoError;
}

// The position must be at "<!--". The search for the end starts after those four characters: in
// "<!--a-->" it starts at 4, finds the end at 5 and leaves the position at 8.
KxErrorT KxXmlC::eatXMLComment(InputC& in) {
    in.pos += 4;
    const size_t end = in.text.find("-->", in.pos);
    if (end == std::string::npos) {
        // A comment without its end runs to the end of the input; inside an
        // element that end is refused as a file cut off.
        in.pos = in.text.size();
        return in.end_code();
    }
    in.pos = end + 3;
    return KxErrors::e_NoError;
}

// Skips white space and comments in any mixture and stops at the first other character. Success
// therefore promises that at least one character is left to read.
KxErrorT KxXmlC::eatXMLComments(InputC& in) {
    for (;;) {
        eatXMLwhite(in);
        if (in.peek() < 0) return in.end_code();
        if (!isXMLBeginComment(in)) return KxErrors::e_NoError;
        if (const KxErrorT rc = eatXMLComment(in); rc != KxErrors::e_NoError) return rc;
    }
}

void KxXmlC::Trim(std::string& text) {
    while (!text.empty() && isXMLwhite(static_cast<unsigned char>(text.back())))
        text.pop_back();
}

// Reads a property name (value 0) up to and including the equals sign, or a property value (value
// not 0). The two calls have to alternate, name first, as each starts where the other stopped.
KxErrorT KxXmlC::GetToken(InputC& in, std::string& token, int value) {
    token.clear();
    if (!value) {
        for (;;) {
            const int c = in.get();
            if (c < 0) return in.end_code();
            if (c == '=') break;
            if (c) token += static_cast<char>(c); // names cannot hold NUL bytes
        }
        Trim(token);
        return KxErrors::e_NoError;
    }
    eatXMLwhite(in);
    if (in.peek() < 0) return in.end_code();
    // A quoted value runs to the next double quote in the raw input; a quote inside it has to be
    // written as &quot;, which is not decoded until later. An unquoted value runs to the next
    // white space.
    if (in.peek() == '"') {
        in.get();
        const size_t close = in.text.find('"', in.pos);
        if (close == std::string::npos) {
            in.pos = in.text.size();
            return in.end_code();
        }
        token.assign(in.text, in.pos, close - in.pos);
        in.pos = close + 1;
    } else {
        while (in.peek() >= 0 && !isXMLwhite(in.peek()))
            token += static_cast<char>(in.get());
        if (in.peek() < 0) return in.end_code();
    }
    // Trimming comes before decoding, so blanks that escape_value wrote as references survive:
    // "a&#32; " is trimmed to "a&#32;" and then decoded to "a" with one blank.
    Trim(token);
    token = decode(token);
    return KxErrors::e_NoError;
}

// --- reading -------------------------------------------------------------------

// The rest of the stream is read at once and the stream put back just after
// the element; a stream that cannot seek (a pipe) is not put back, so every
// caller hands a string or file stream.
void KxXmlC::ReadInput(std::istream& is, InputC& in, std::streampos& start) {
    // The position is taken before reading, because the parser's offsets count from here. It is -1
    // for a stream that cannot report one, and the callers then skip the seek.
    start = is.tellg();
    char chunk[16384];
    for (;;) {
        is.read(chunk, sizeof chunk);
        // The last read normally comes up short and sets the fail state, but still delivers
        // characters. They are appended before the state is tested, or the tail of the input would
        // be lost.
        in.text.append(chunk, static_cast<size_t>(is.gcount()));
        if (!is) break;
    }
    // Reaching the end sets eofbit and failbit in the ordinary course, so badbit is the sign of a
    // real read error.
    in.bad = is.bad();
}

// Reads one element into this object. What the object already holds is not cleared: new children
// go after the old ones, and properties of the same name get the new value.
KxErrorT KxXmlC::FromStream(std::istream& is) {
    if (is.fail()) return e_BadlyFormedXml;
    is.clear();
    InputC in;
    std::streampos start;
    ReadInput(is, in, start);
    const KxErrorT rc = Parse(in, 0);
    // Leave the stream just after what was read (or at the error), so that
    // the next element or the error report starts there.
    is.clear(is.rdstate() & std::ios::badbit);
    // With reading begun at offset 100 and 40 characters consumed, the stream is set to 140.
    // ReportError takes this position as the place of the error.
    if (start != std::streampos(-1)) is.seekg(start + static_cast<std::streamoff>(in.pos));
    return rc;
}

KxErrorT KxXmlC::Parse(InputC& in, unsigned depth) {
    // Each level of nesting is one more recursive call, so the limit keeps deeply nested input
    // from using up the stack.
    if (depth > kMaxDepth) {
        log_error("KxXmlC::FromStream(): elements nested too deeply");
        return e_BadlyFormedXml;
    }
    // An end of the input met here, before any element has begun, is passed on as e_EndOfFile.
    // This is how a reader of several elements learns that there are no more.
    if (const KxErrorT rc = eatXMLComments(in); rc != KxErrors::e_NoError) return rc;
    if (!isXMLObjectStart(in)) {
        log_error(std::string("KxXmlC::FromStream(): ") + "not an XML object!!");
        return e_BadlyFormedXml;
    }
    in.get();
    bool complete = false;
    bool empty = false;
    // complete tells that the closing bracket was met, empty that the tag ended in "/>". An empty
    // element has no content or end tag, so ParseContent must not run for it.
    KxErrorT rc = ParseStartTag(in, complete, empty);
    if (rc == KxErrors::e_NoError && !empty) rc = ParseContent(in, depth);
    // Mend: a file cut off inside an element is malformed (9204); taken as
    // the end of the input it would load as whole with 0.
    return rc == e_EndOfFile ? e_BadlyFormedXml : rc;
}

// Reads the name and the properties, with the position just after the opening bracket. For <a b =
// "1"/> the name ends at the blank, GetToken gives "b" and then "1", and the "/>" sets empty.
KxErrorT KxXmlC::ParseStartTag(InputC& in, bool& complete, bool& empty) {
    if (!m_bTightTags) eatXMLwhite(in);
    if (!isXMLObjEnd(in)) {
        std::string name;
        for (;;) {
            // "/>" ends the name but is not consumed, so that the property loop below finds it and
            // sets empty. A slash followed by anything else stays part of the name.
            if (isXMLObjEnd(in)) break;
            const int c = in.get();
            if (c < 0) return e_BadlyFormedXml;
            if (c == '>') {
                complete = true;
                break;
            }
            if (isXMLwhite(c)) break;
            if (c) name += static_cast<char>(c); // names cannot hold NUL bytes
        }
        if (!replace_text(m_pObjectName, name)) return KxErrors::e_MemoryAllocationFailed;
    }
    while (!complete) {
        // Comments are allowed between properties. Each round ends the tag or reads one full name
        // and value pair.
        if (const KxErrorT rc = eatXMLComments(in); rc != KxErrors::e_NoError) return rc;
        if (isXMLObjEnd(in)) {
            in.pos += 2;
            empty = true;
            return KxErrors::e_NoError;
        }
        if (eatObjectDeclarationEnd(in)) break;
        std::string name, value;
        if (const KxErrorT rc = GetToken(in, name, 0); rc != KxErrors::e_NoError) return rc;
        if (const KxErrorT rc = GetToken(in, value, 1); rc != KxErrors::e_NoError) return rc;
        if (const KxErrorT rc = AddProperty(name.c_str(), value.c_str()); rc != KxErrors::e_NoError)
            return rc;
    }
    return KxErrors::e_NoError;
}

// Collects text and children until the end tag of this element. Text before, between and after the
// children is joined into one string, so its place among them is not kept.
KxErrorT KxXmlC::ParseContent(InputC& in, unsigned depth) {
    std::string text;
    bool keeping = false;
    for (;;) {
        int length = 0;
        // Has to come before the child test: an end tag starts with "<" too and would otherwise be
        // parsed as a child.
        if (const KxErrorT rc = isXMLObjEnd(in, m_pObjectName, length); rc != KxErrors::e_NoError)
            return rc;
        if (length > 0) {
            // The text is decoded in one go at the end, so references for leading white space are
            // not mistaken for the white space that is skipped. Without any kept character m_pText
            // is left as it was.
            if (keeping && !replace_text(m_pText, decode(text)))
                return KxErrors::e_MemoryAllocationFailed;
            in.pos += static_cast<size_t>(length);
            return KxErrors::e_NoError;
        }
        const int c = in.peek();
        if (c < 0) return e_BadlyFormedXml;
        if (isXMLObjectStart(in)) {
            auto* child = new (std::nothrow) KxXmlC(nullptr, m_bTightTags, m_pListener);
            if (!child) return KxErrors::e_MemoryAllocationFailed;
            // The child is linked into the tree before it is parsed. If parsing fails, the partly
            // read child is already owned by this element and is freed with it.
            child->m_pParent = this;
            (void)AddChild(*child);
            if (const KxErrorT rc = child->Parse(in, depth + 1); rc != KxErrors::e_NoError)
                return rc;
            continue;
        }
        in.get();
        // White space is dropped until the first other character; after that it is kept, including
        // what follows a child.
        if (!keeping && isXMLwhite(c)) continue;
        keeping = true;
        text += static_cast<char>(c);
    }
}

// Builds a message with the place of the error, sends it to the listener and the log, and returns
// the code unchanged. An ordinary end of the input is reported as well, since its code is not
// e_NoError.
KxErrorT KxXmlC::ReportError(std::istream& is, KxErrorT code) {
    if (code == KxErrors::e_NoError) return code;
    is.clear(is.rdstate() & std::ios::badbit);
    const std::streampos p = is.tellg();
    std::string before; // the input from its start up to and including p
    if (p != std::streampos(-1)) {
        // Reads the input again from its start, as the line number needs every line feed before p.
        // The position is put back afterwards.
        is.seekg(0);
        before.resize(static_cast<size_t>(p) + 1);
        is.read(before.data(), static_cast<std::streamsize>(before.size()));
        before.resize(static_cast<size_t>(is.gcount()));
        is.clear(is.rdstate() & std::ios::badbit);
        is.seekg(p);
    }
    const size_t at = p == std::streampos(-1) ? 0 : static_cast<size_t>(p);
    const size_t lastLf = before.rfind('\n');
    // For "<a>", a line feed and "xy" with p at 5, the last line feed is at 3, so the offset is 2
    // and the line is 1. Lines count from 0.
    const size_t offset = lastLf == std::string::npos ? at : at - lastLf;
    size_t line = 0;
    for (size_t i = 0; i < std::min(at, before.size()); ++i)
        if (before[i] == '\n') ++line;
    const std::string upto = before.substr(0, std::min(at, before.size()));
    size_t contextStart = 0;
    const size_t lf1 = upto.rfind('\n');
    // The message quotes the line before the error and the current line up to it, or everything
    // from the start if there are fewer line feeds. The test for lf1 > 0 keeps lf1 - 1 from
    // wrapping round to the largest size_t.
    if (lf1 != std::string::npos && lf1 > 0) {
        const size_t lf2 = upto.rfind('\n', lf1 - 1);
        if (lf2 != std::string::npos) contextStart = lf2;
    }
    std::ostringstream message;
    message << upto.substr(contextStart) << "\n"
            << "ERROR:" << KxErrToStr(code) << ", at line: " << line << ", offset:" << offset;
    // The text passed is a temporary that is gone after the call, so a listener that needs it
    // later has to copy it.
    if (m_pListener) m_pListener->NotifyXmlError(code, message.str().c_str());
    log_error("KxXmlC::FromStream(): " + message.str());
    return code;
}

// An end of the input before any element sets eofbit alone, so callers see it with eof() and not
// with fail(). Other errors set failbit.
std::istream& operator>>(std::istream& is, KxXmlC& xml) {
    const KxErrorT rc = xml.ReportError(is, xml.FromStream(is));
    if (rc == e_EndOfFile)
        is.setstate(std::ios::eofbit);
    else if (rc != KxErrors::e_NoError)
        is.setstate(std::ios::failbit);
    return is;
}

KxErrorT KxXmlC::GetObjectA(std::istream& is, std::ostream& out) {
    if (is.fail()) return e_BadlyFormedXml;
    is.clear();
    InputC in;
    std::streampos start;
    ReadInput(is, in, start);
    // Every return after ReadInput goes through this, so the stream is left just after the
    // characters consumed, as in FromStream.
    auto finish = [&](KxErrorT rc) {
        is.clear(is.rdstate() & std::ios::badbit);
        if (start != std::streampos(-1)) is.seekg(start + static_cast<std::streamoff>(in.pos));
        return rc;
    };
    if (const KxErrorT rc = eatXMLComments(in); rc != KxErrors::e_NoError) return finish(rc);
    if (in.peek() != '<') return finish(e_BadlyFormedXml);
    // Copying starts at the opening bracket; comments before it, and white space between it and
    // the name, are left out.
    out.put(static_cast<char>(in.get()));
    eatXMLwhite(in);
    std::string name;
    while (in.peek() >= 0 && !isXMLwhite(in.peek()))
        name += static_cast<char>(in.get());
    if (in.peek() < 0) return finish(in.end_code());
    out << name;
    bool quoted = false;
    bool afterStartTag = false;
    for (;;) {
        // No end is looked for inside double quotes, so the "/>" in a value such as "x/>y" is
        // copied like any other text. The end tag is looked for once an unquoted closing bracket
        // has ended the start tag.
        if (!quoted) {
            int length = 0;
            if (in.next_is("/>"))
                length = 2;
            else if (afterStartTag && !end_tag_length(in.text, in.pos, name.c_str(), false, length))
                return finish(in.end_code());
            if (length > 0) {
                out.write(in.text.data() + in.pos, length);
                in.pos += static_cast<size_t>(length);
                return finish(out ? KxErrors::e_NoError : e_BadlyFormedXml);
            }
        }
        const int c = in.get();
        if (c < 0) return finish(in.end_code());
        if (c == '"') quoted = !quoted;
        if (c == '>' && !quoted) afterStartTag = true;
        out.put(static_cast<char>(c));
    }
}

// --- files -----------------------------------------------------------------

KxErrorT KxXmlC::Load(const char* path) {
    std::error_code ec;
    // The error code argument keeps exists from throwing. A missing file and one that cannot be
    // opened give different codes.
    if (!path || !std::filesystem::exists(path, ec)) return KxErrors::e_UnableToFindFile;
    std::ifstream file(path, std::ios::binary);
    if (!file) return e_FailedToOpenFile;
    // Reading through the operator brings in ReportError, so the listener and the log have the
    // exact code and place before Load returns its general one.
    file >> *this;
    if (file.fail() || file.bad()) {
        log_error(std::string("KxXmlC::Load(): failed for file: ") + path);
        return e_BadlyFormedXml;
    }
    return KxErrors::e_NoError;
}

// Writes beside the target under the name with ".tmp" added, cutting off an older file of that
// name. The target itself is not touched, so a failed write leaves it as it was.
KxErrorT KxXmlC::WriteTemporary(const char* path, std::string& temporary) const {
    temporary = std::string(path ? path : "null") + ".tmp";
    std::ofstream file;
    if (path) file.open(temporary, std::ios::binary | std::ios::trunc);
    if (!path || !file) {
        log_error("KxXmlC::Save(): failed to open: " + temporary);
        return e_FailedToOpenFile;
    }
    file << *this;
    // The buffered data reaches the disk during flush and close, so the state is tested after
    // both. The file also has to be closed before ReplaceWithTemporary takes it over.
    file.flush();
    file.close();
    if (file.fail() || file.bad()) {
        log_error(std::string("KxXmlC::Save(): failed for file: ") + path);
        return e_BadlyFormedXml;
    }
    return KxErrors::e_NoError;
}

KxErrorT KxXmlC::ReplaceWithTemporary(const char* path, const std::string& temporary) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Uses the form that does not throw. If the status cannot be read the replacement is still
    // tried, and any failure is reported by its own code.
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status) &&
        (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        // A read-only file is not replaced, as it could not be deleted.
        return e_FileDeleteError;
    }
    if (const uint32_t rc = plat::commit_file(temporary, path); rc != 0)
        return KxErrors::KxOSErrorCode(rc);
    return KxErrors::e_NoError;
}

// The order matters: the target is replaced after the new text has been written and closed without
// error. A null path is refused by the first step and does not reach the second.
KxErrorT KxXmlC::Save(const char* path) {
    std::string temporary;
    if (const KxErrorT rc = WriteTemporary(path, temporary); rc != KxErrors::e_NoError) return rc;
    return ReplaceWithTemporary(path, temporary);
}
