#pragma once
// KxXmlC: the library's small XML tree. An element has a name, an ordered
// list of properties (attributes), a text and an ordered list of children;
// siblings are chained through the node links. Calibrations, laser averages
// and sound themes are kept in files written and read through it.
//
// It reads a restricted dialect by hand: no declaration, no processing
// instruction, no CDATA, no namespaces; comments are skipped before elements.
// It writes a fixed layout (CR LF line ends):
//     <Cal g = "x" >
//      <Dot a = "1" b = "2"  />
//     </Cal >
// Property values and texts are escaped when written (&amp; &lt; &gt; &quot;
// and numeric references for control characters and for blanks that reading
// would drop) and decoded when read; an '&' that starts no known reference is
// kept as it is, so files written without escaping still read.
//
// PrettyXML draws an element, coloured piece by piece, through a device
// context (KxXmlC::DeviceContextI); groundwork_ui has one over a Qt painter
// (KxXmlPaint.h), so that this library draws without a window system.
//
// Ownership: each element owns its name, text, properties and children and
// frees them with itself. An element handed to AddChild(KxXmlC&) must come
// from new. Parent links are set by the parser only.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "KxErrors.h"
#include "KxNode.h"

class KxLogStreamC;

class KxXmlC : public KxNodeC<KxXmlC> {
public:
    class PropertiesC : public KxNodeC<PropertiesC> {
    public:
        PropertiesC(const char* name, const char* value);
        PropertiesC(const PropertiesC&) = delete;
        PropertiesC& operator=(const PropertiesC&) = delete;
        ~PropertiesC() override;

        // Replaces the value; false when memory runs out (value unchanged).
        bool SetValue(const char* value);

        char* m_pName = nullptr;
        char* m_pValue = nullptr;
    };

    class ErrorListenerC {
    public:
        virtual ~ErrorListenerC() = default;
        // Called for every parse error with its code and message.
        virtual void NotifyXmlError(KxErrors::KxErrorT code, const char* text) = 0;
    };

    // A rectangle in device units; right and bottom lie just outside it.
    struct RectT {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };

    // What PrettyXML needs of a device context.
    class DeviceContextI {
    public:
        enum : unsigned {
            kSingleLine = 1, // one line, no breaks
            kWordBreak = 2,  // broken between words at the rectangle's right edge
            kCalcRect = 4,   // measure only: right and bottom become the text's extent
        };
        virtual ~DeviceContextI() = default;
        // The client area of the window drawn in; false when there is none.
        virtual bool GetClientRect(RectT& rect) const = 0;
        // Colour of the text drawn next, as 0xBBGGRR.
        virtual void SetTextColor(uint32_t colour) = 0;
        // Draws the text from the rectangle's top left corner, or with
        // kCalcRect only measures it (the rectangle's right and bottom are
        // then set to the text's extent).
        virtual void DrawText(const char* text, RectT& rect, unsigned flags) = 0;
    };

    explicit KxXmlC(const char* name = nullptr, int tightTags = 0,
                    ErrorListenerC* listener = nullptr);
    // A deep copy: name, text, properties and children are duplicated; the
    // copy has no siblings and no parent.
    KxXmlC(const KxXmlC& other);
    KxXmlC& operator=(const KxXmlC&) = delete;
    ~KxXmlC() override;

    KxXmlC* GetFirstChild() const { return m_pFirstChild; }
    KxXmlC* GetParent() const { return m_pParent; }
    void ForceNewlineInOutput() { m_bForceNewline = 1; }
    // The name (nothing when null) and a terminating 0 character.
    void GetObjectName(std::ostream& os) const;

    // 1014 missing file, 1001 not readable, 9204 malformed or cut short (the
    // element keeps what was read before the fault); an empty file gives 0
    // and no change.
    [[nodiscard]] KxErrors::KxErrorT Load(const char* path);
    // Writes path + ".tmp", flushes it and renames it over the file. 1001
    // when the temporary file cannot be made, 9204 when writing fails (the
    // temporary file stays), 2019 when the file is read-only (the file is
    // left as it was and the temporary file stays), the system error (bit
    // 0x20000000) when the rename fails.
    [[nodiscard]] KxErrors::KxErrorT Save(const char* path);

    KxErrors::KxErrorT ToStream(std::ostream& os, unsigned depth) const;
    KxErrors::KxErrorT FromStream(std::istream& is);

    // Links the element (allocated with new) as the last child. 0.
    KxErrors::KxErrorT AddChild(KxXmlC& child);
    // Adds a new child of that name; a dotted name a.b.c adds c to the path
    // a.b, found or made first. 2006 for a null name, 2001 without memory.
    KxErrors::KxErrorT AddChild(const char* name, KxXmlC** out);
    // Unlinks a child (destroyed when del is set); 2006 when it is not a
    // child. Without a child this element leaves its parent (parsed trees
    // only) and is destroyed when del is set.
    KxErrors::KxErrorT RemoveChild(KxXmlC* child, int del);
    KxXmlC* Find(const char* name, int recursive, const KxXmlC* exclude = nullptr);
    KxXmlC* FindAbove(const char* name);

    // Replaces the value of the property of that name or appends one. 0, or
    // 2001 without memory.
    KxErrors::KxErrorT AddProperty(const char* name, const char* value);
    // The value and a terminating 0 character; 2007 when there is none.
    KxErrors::KxErrorT GetProperty(const char* name, std::ostream& os) const;
    // A heap copy of the value (free it with delete[]), or null.
    char* GetProperty(const char* name) const;

    // Draws the element and its subtree into the rectangle, or into the
    // context's client area when rect is null: each start tag, property,
    // text and end tag in its own colour, children below with indentation +
    // 2 blanks. A given rectangle is set to the area drawn (left 0, its own
    // top, the area's right edge, the bottom of the last line). 2100 for an
    // element without a name (nothing of it is drawn).
    KxErrors::KxErrorT PrettyXML(DeviceContextI& dc, int indentation, RectT* rect) const;

    // Deepest nesting the parser accepts; deeper input is malformed (9204).
    // Mend: the parser descends one call per element, so unbounded nesting
    // in a hostile or corrupt file would exhaust the thread's stack.
    static constexpr unsigned kMaxDepth = 256;

    friend std::istream& operator>>(std::istream& is, KxXmlC& xml);

protected:
    KxErrors::KxErrorT GetProperty(const char* name, PropertiesC** out) const;

    // The parser's input: the stream's text from where parsing started
    // (read whole) and the position reached.
    struct InputC {
        std::string text;
        std::size_t pos = 0;
        bool bad = false; // the stream failed while it was read

        int peek(std::size_t ahead = 0) const {
            return pos + ahead < text.size() ? static_cast<unsigned char>(text[pos + ahead]) : -1;
        }
        int get() { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : -1; }
        bool next_is(const char* s) const;
        // 2007 at a clean end, 9204 when the stream failed.
        KxErrors::KxErrorT end_code() const;
    };

    // Parsing steps. Unless said otherwise each one looks ahead and leaves
    // the position where it was.
    static int isXMLwhite(int c);
    static void eatXMLwhite(InputC& in);      // consumes
    static int isXMLObjEnd(const InputC& in); // "/>" next: 2
    // The length of this element's end tag when it is next, else 0; 9204 when
    // the input ends or fails inside the tag.
    KxErrors::KxErrorT isXMLObjEnd(const InputC& in, const char* name, int& length) const;
    static int isXMLObjectStart(const InputC& in);
    static int isXMLBeginComment(const InputC& in); // 4 or 0
    static int isXMLEndComment(const InputC& in);   // 3 or 0
    static int eatObjectDeclarationEnd(InputC& in); // consumes a '>'
    // Consume a comment / white space and comments: 2007 at the end of the
    // input between them, 9204 inside a comment or on a failed stream.
    static KxErrors::KxErrorT eatXMLComment(InputC& in);
    static KxErrors::KxErrorT eatXMLComments(InputC& in);
    // A property name (up to '=', consumed) or value (quoted, or up to white
    // space), trimmed on the right and decoded for values.
    static KxErrors::KxErrorT GetToken(InputC& in, std::string& token, int value);
    static void Trim(std::string& text);
    // Copies one element's text from in to out unparsed.
    static KxErrors::KxErrorT GetObjectA(std::istream& in, std::ostream& out);
    // Reports a parse error with its position to the listener and the log;
    // returns the code.
    KxErrors::KxErrorT ReportError(std::istream& is, KxErrors::KxErrorT code);

    // The two halves of Save: writing the temporary file, and putting it in
    // place of the file.
    KxErrors::KxErrorT WriteTemporary(const char* path, std::string& temporary) const;
    KxErrors::KxErrorT ReplaceWithTemporary(const char* path, const std::string& temporary) const;

    char* m_pObjectName = nullptr;
    PropertiesC* m_pProperties = nullptr;
    char* m_pText = nullptr;
    KxXmlC* m_pParent = nullptr;
    KxXmlC* m_pFirstChild = nullptr;
    int m_bTightTags = 0;
    int m_bForceNewline = 0;
    ErrorListenerC* m_pListener = nullptr;

private:
    static void ReadInput(std::istream& is, InputC& in, std::streampos& start);
    KxErrors::KxErrorT Parse(InputC& in, unsigned depth);
    KxErrors::KxErrorT ParseStartTag(InputC& in, bool& complete, bool& empty);
    KxErrors::KxErrorT ParseContent(InputC& in, unsigned depth);
    // The last child and the last property, or null.
    KxXmlC* LastChild() const;
    PropertiesC* LastProperty() const;
};

std::ostream& operator<<(std::ostream& os, const KxXmlC& xml);
std::istream& operator>>(std::istream& is, KxXmlC& xml);
KxLogStreamC& operator<<(KxLogStreamC& log, const KxXmlC& xml);
