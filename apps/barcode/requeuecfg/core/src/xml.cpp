/*
 * Reads, edits and writes a small subset of XML: elements with attributes and no text content.
 * XmlLoad runs a recursive XmlParser over a TextStream to fill the tree, while XmlSave and ToText
 * both serialise through WriteTo. Values are held as one byte per character. The editing methods
 * take paths separated by slashes, which SplitPath checks and Resolve walks as far as the element
 * that owns the last segment; the caller then looks that segment up as an attribute or as a child.
 * An empty name_ marks an element that failed to load.
 */
#include "requeuecfg/xml.h"

#include "platform/atomic_file.h"
#include "requeuecfg/spool_config.h"
#include "requeuecfg/text_stream.h"

namespace rqc {

namespace {

bool IsLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(int c) {
    return c >= '0' && c <= '9';
}
bool IsNameStart(int c) {
    return IsLetter(c) || c == '_';
}
bool IsNameChar(int c) {
    return IsNameStart(c) || IsDigit(c);
}
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

} // namespace

class XmlParser {
public:
    explicit XmlParser(TextStream& in) : in_(in) {}

    int SkipSpace(int c) {
        while (IsSpace(c))
            c = in_.ReadChar();
        return c;
    }

    // On false the unsuitable character has been consumed. On true the character that ended the
    // name is pushed back, so the caller reads it next.
    bool ReadName(std::string& name) {
        int c = in_.ReadChar();
        if (!IsNameStart(c)) return false;
        name.clear();
        while (IsNameChar(c)) {
            name += static_cast<char>(c & 0xFF);
            c = in_.ReadChar();
        }
        if (c >= 0) in_.UnreadChar(c);
        return true;
    }

    bool ReadValue(std::string& value) {
        const int quote = SkipSpace(in_.ReadChar());
        if (quote != '"' && quote != '\'') return false;
        value.clear();
        while (true) {
            int c = in_.ReadChar();
            // End of file and raw control characters, tabs and line breaks included, reject the
            // value. WriteTo writes such characters as numeric references.
            if (c < 0 || c < 32) return false;
            if (c == quote) return true;
            if (c == '&') {
                std::string ref;
                c = in_.ReadChar();
                if (c == '#') {
                    long code = 0;
                    int digits = 0;
                    while (IsDigit(c = in_.ReadChar())) {
                        code = code * 10 + (c - '0');
                        // Checked after each digit, so code never gets past 655359 and cannot
                        // overflow, however many digits follow.
                        if (code > 65535) return false;
                        ++digits;
                    }
                    if (digits == 0 || c != ';') return false;
                    // Only the low byte is kept: &#233; gives the byte 0xE9.
                    value += static_cast<char>(code & 0xFF);
                    continue;
                }
                // The length limit stops an unterminated reference from swallowing the rest of the
                // input. Of the named references only amp, quot and apos are accepted; lt and gt
                // fail the value.
                while (c >= 0 && c != ';' && ref.size() < 8) {
                    ref += static_cast<char>(c & 0xFF);
                    c = in_.ReadChar();
                }
                if (c != ';') return false;
                if (ref == "amp")
                    value += '&';
                else if (ref == "quot")
                    value += '"';
                else if (ref == "apos")
                    value += '\'';
                else
                    return false;
                continue;
            }
            value += static_cast<char>(c & 0xFF);
        }
    }

    // Parses one element whose first character is `c`.
    bool Parse(XmlElement& e, int c, int depth) {
        // The root has depth 1. The limit bounds the recursion between Parse and ParseInner, and
        // with it the stack that a deeply nested file can use.
        if (depth > XmlElement::kMaxDepth) return false;
        // A failed element is wiped, name included, and the failure passes up through each parent,
        // so a load never leaves a partial tree.
        if (!ParseInner(e, c, depth)) {
            e.attributes_.clear();
            e.children_.clear();
            e.name_.clear();
            return false;
        }
        return true;
    }

private:
    bool ParseInner(XmlElement& e, int c, int depth) {
        c = SkipSpace(c);
        if (c != '<') return false;
        std::string name;
        // Neither a declaration nor a comment can stand before the root, since '?' and '!' do not
        // start a name.
        if (!ReadName(name)) return false;
        // Start tag.
        while (true) {
            c = SkipSpace(in_.ReadChar());
            if (IsNameStart(c)) {
                in_.UnreadChar(c);
                std::string attr, value;
                if (!ReadName(attr)) return false;
                if (SkipSpace(in_.ReadChar()) != '=') return false;
                if (!ReadValue(value)) return false;
                // The attribute name holds no slash, so this sets it on e itself. A repeated
                // attribute overwrites the earlier value.
                if (!e.XmlSetValue(attr, value)) return false;
            } else if (c == '/') {
                if (in_.ReadChar() != '>') return false;
                e.name_ = name;
                return true;
            } else if (c == '>') {
                break;
            } else {
                return false;
            }
        }
        // Content.
        while (true) {
            c = SkipSpace(in_.ReadChar());
            if (c != '<') return false;
            c = in_.ReadChar();
            if (c == '!') {
                // Skips to the next '>'. At end of file the loop stops, and the next read fails
                // the element.
                while (c >= 0 && c != '>')
                    c = in_.ReadChar();
            } else if (IsNameStart(c)) {
                in_.UnreadChar(c);
                XmlElement child;
                // The '<' has already been read, so it is passed in by hand, and the child reads
                // its name from the character just pushed back.
                if (!Parse(child, '<', depth + 1)) return false;
                e.children_.push_back(std::move(child));
            } else if (c == '/') {
                std::string end;
                if (!ReadName(end) || end != name) return false;
                if (in_.ReadChar() != '>') return false;
                // The name is set only once the element is complete, which lets XmlLoad tell
                // success from it.
                e.name_ = name;
                return true;
            } else {
                return false;
            }
        }
    }

    TextStream& in_;
};

void XmlElement::SetRootName(const std::string& name) {
    Clear();
    name_ = name;
}

// Keeps name_, so a cleared root still matches absolute paths; XmlLoad empties the name
// separately.
void XmlElement::Clear() {
    attributes_.clear();
    children_.clear();
}

bool XmlElement::XmlLoad(const std::string& path) {
    Clear();
    name_.clear();
    if (path.empty()) return false;
    TextStream in;
    if (!in.OpenRead(path, TextStream::kUtf8)) return false;
    XmlParser parser(in);
    // The result shows in name_, which is left empty on failure. What follows the root element is
    // not read.
    parser.Parse(*this, in.ReadChar(), 1);
    in.Close();
    return !name_.empty();
}

// Gives the same bytes that XmlSave puts in the file, since TextStream splits a byte of 0x80 or
// more in the same way.
std::string XmlElement::ToText() const {
    std::string bytes;
    WriteTo(bytes);
    // Each byte is one character of the UTF-8 output.
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 + (c >> 6));
            out += static_cast<char>(0x80 + (c & 0x3F));
        }
    }
    return out;
}

// Writes to a second file beside the target and hands it over only when complete, so a failed
// write does not touch the target. An element without a name is refused because XmlLoad could not
// read it back.
bool XmlElement::XmlSave(const std::string& path) const {
    if (path.empty() || name_.empty()) return false;
    const std::string tmp = path + ".new";
    TextStream out;
    if (!out.OpenWrite(tmp, TextStream::kUtf8)) return false;
    std::string bytes;
    WriteTo(bytes);
    out.WriteString(bytes);
    // Close has to come before commit_file: it flushes the last bytes and reports write errors
    // from the whole run.
    if (!out.Close() || plat::commit_file(tmp, path) != 0) {
        RemoveFile(tmp);
        return false;
    }
    return true;
}

void XmlElement::WriteTo(std::string& out) const {
    out += '<';
    out += name_;
    for (const XmlAttribute& a : attributes_) {
        out += ' ';
        out += a.name;
        out += "=\"";
        for (const char ch : a.value) {
            const auto c = static_cast<unsigned char>(ch);
            // ReadValue undoes this escaping. A tab becomes &#9; and the byte 0xE9 becomes &#233;,
            // while '<', '>' and the apostrophe go out as they are, which ReadValue accepts inside
            // double quotes.
            if (c == '"')
                out += "&quot;";
            else if (c == '&')
                out += "&amp;";
            else if (c >= 32 && c <= 126)
                out += ch;
            else
                out += "&#" + std::to_string(c) + ";";
        }
        out += '"';
    }
    if (children_.empty()) {
        out += " />\n";
        return;
    }
    out += ">\n";
    for (const XmlElement& child : children_)
        child.WriteTo(out);
    out += "</" + name_ + ">\n";
}

// "/cfg/a/b" gives cfg, a and b with absolute set; "a/b" gives a and b without it. An empty path,
// an empty segment or a trailing slash fails, and segments may then hold the part already read.
bool XmlElement::SplitPath(const std::string& path, std::vector<std::string>& segments,
                           bool& absolute) {
    segments.clear();
    absolute = !path.empty() && path[0] == '/';
    std::size_t i = absolute ? 1 : 0;
    while (true) {
        std::string seg;
        if (i >= path.size() || !IsNameStart(static_cast<unsigned char>(path[i]))) return false;
        while (i < path.size() && IsNameChar(static_cast<unsigned char>(path[i])))
            seg += path[i++];
        segments.push_back(seg);
        if (i == path.size()) break;
        if (path[i] != '/') return false;
        ++i;
    }
    // An absolute path needs something after the root name, because its last segment names an item
    // inside an element.
    if (absolute && segments.size() < 2) return false;
    return true;
}

// Stops one segment short and hands the final one back in last. For "/cfg/a/b" on an element named
// cfg it skips cfg, enters the first child named a and returns it with b. With create set, missing
// elements are appended on the way. The pointer leads into a child list, so do not keep it across
// a change to that list.
XmlElement* XmlElement::Resolve(const std::string& path, bool create, std::string& last) {
    std::vector<std::string> segs;
    bool absolute = false;
    if (!SplitPath(path, segs, absolute)) return nullptr;
    std::size_t first = 0;
    if (absolute) {
        if (segs[0] != name_) return nullptr;
        first = 1;
    }
    XmlElement* at = this;
    for (std::size_t i = first; i + 1 < segs.size(); ++i) {
        XmlElement* next = nullptr;
        for (XmlElement& c : at->children_)
            if (c.name_ == segs[i]) {
                next = &c;
                break;
            }
        if (!next) {
            if (!create) return nullptr;
            XmlElement child;
            child.name_ = segs[i];
            at->children_.push_back(std::move(child));
            next = &at->children_.back();
        }
        at = next;
    }
    last = segs.back();
    return at;
}

// Adds whatever is missing, both the elements on the way and the attribute, where XmlSetAttribute
// changes existing attributes only.
bool XmlElement::XmlSetValue(const std::string& path, const std::string& value) {
    // Check first, so that a path that fails changes nothing.
    std::vector<std::string> segs;
    bool absolute = false;
    if (!SplitPath(path, segs, absolute) || (absolute && segs[0] != name_)) return false;
    std::string last;
    XmlElement* at = Resolve(path, true, last);
    if (!at) return false;
    for (XmlAttribute& a : at->attributes_)
        if (a.name == last) {
            a.value = value;
            return true;
        }
    at->attributes_.push_back(XmlAttribute{last, value});
    return true;
}

bool XmlElement::XmlGetValue(const std::string& path, std::string& value) const {
    std::string last;
    // The const_cast is sound because Resolve changes the tree only when create is true. On
    // failure value keeps what it held.
    const XmlElement* at = const_cast<XmlElement*>(this)->Resolve(path, false, last);
    if (!at) return false;
    for (const XmlAttribute& a : at->attributes_)
        if (a.name == last) {
            value = a.value;
            return true;
        }
    return false;
}

XmlElement* XmlElement::XmlFindElement(const std::string& path) {
    std::string last;
    XmlElement* at = Resolve(path, false, last);
    if (!at) return nullptr;
    for (XmlElement& c : at->children_)
        if (c.name_ == last) return &c;
    return nullptr;
}

bool XmlElement::XmlSetAttribute(const std::string& path, const std::string& value) {
    std::string last;
    XmlElement* at = Resolve(path, false, last);
    if (!at) return false;
    for (XmlAttribute& a : at->attributes_)
        if (a.name == last) {
            a.value = value;
            return true;
        }
    return false;
}

// SplitPath serves only to reject malformed names here. To find a further match, pass the previous
// result plus one as first.
int XmlElement::XmlFindAttribute(const std::string& name, int first) const {
    std::vector<std::string> segs;
    bool absolute = false;
    if (!SplitPath(name, segs, absolute)) return -1;
    for (int i = first < 0 ? 0 : first; i < AttributeCount(); ++i)
        if (attributes_[static_cast<std::size_t>(i)].name == name) return i;
    return -1;
}

// Later attributes move down by one, so a loop that removes must look at the same index again.
void XmlElement::XmlRemoveAttribute(int index) {
    if (index >= 0 && index < AttributeCount()) attributes_.erase(attributes_.begin() + index);
}

const XmlAttribute* XmlElement::Attribute(int index) const {
    return index >= 0 && index < AttributeCount() ? &attributes_[static_cast<std::size_t>(index)]
                                                  : nullptr;
}

XmlElement* XmlElement::Child(int index) {
    return index >= 0 && index < ChildCount() ? &children_[static_cast<std::size_t>(index)]
                                              : nullptr;
}

const XmlElement* XmlElement::Child(int index) const {
    return index >= 0 && index < ChildCount() ? &children_[static_cast<std::size_t>(index)]
                                              : nullptr;
}

} // namespace rqc
