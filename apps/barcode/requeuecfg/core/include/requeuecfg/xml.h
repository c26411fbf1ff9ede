#pragma once
// A small XML element tree for a restricted dialect: elements with attributes
// and child elements only (no text content, no declaration). Paths reach
// elements and attributes: "/root/child/attr" (absolute: the first segment
// names the element itself) or "child/attr" (relative). Names and values are
// byte strings; each character read is stored as its low 8 bits.
#include <string>
#include <vector>

namespace rqc {

struct XmlAttribute {
    std::string name;
    std::string value;
    bool operator==(const XmlAttribute&) const = default;
};

class XmlElement {
public:
    // Elements nest at most this deep; a deeper document does not load.
    static constexpr int kMaxDepth = 256;

    const std::string& name() const { return name_; }
    void SetRootName(const std::string& name);
    // Frees attributes and children; the name stays.
    void Clear();

    bool XmlLoad(const std::string& path);
    // Writes to a temporary file beside `path`, then replaces `path` with it.
    bool XmlSave(const std::string& path) const;
    // The document as XmlSave writes it, as bytes of its UTF-8 encoding.
    std::string ToText() const;

    bool XmlSetValue(const std::string& path, const std::string& value);
    bool XmlGetValue(const std::string& path, std::string& value) const;
    XmlElement* XmlFindElement(const std::string& path);
    bool XmlSetAttribute(const std::string& path, const std::string& value);
    int XmlFindAttribute(const std::string& name, int first = 0) const;
    void XmlRemoveAttribute(int index);

    int AttributeCount() const { return static_cast<int>(attributes_.size()); }
    const XmlAttribute* Attribute(int index) const;
    int ChildCount() const { return static_cast<int>(children_.size()); }
    XmlElement* Child(int index);
    const XmlElement* Child(int index) const;

    bool operator==(const XmlElement&) const = default;

private:
    friend class XmlParser;
    // Splits a path into segments; false when it is invalid. `absolute` tells
    // whether it began with "/".
    static bool SplitPath(const std::string& path, std::vector<std::string>& segments,
                          bool& absolute);
    // The element that holds the last segment and that segment; creates
    // missing elements when `create`. Null when the path does not resolve.
    XmlElement* Resolve(const std::string& path, bool create, std::string& last);
    void WriteTo(std::string& out) const;

    std::string name_;
    std::vector<XmlAttribute> attributes_;
    std::vector<XmlElement> children_;
};

} // namespace rqc
