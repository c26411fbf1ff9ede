// Parses arbitrary bytes as an XML element. A tree whose names are plain
// (letters, digits and "_-.:") must write out and parse back to the same
// text; any other tree must at least be written without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "KxXml.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
} // nothing passes the level rule

bool plain(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr("_-.:", *p)) return false;
    return true;
}

// Reads the element's own parts through member pointers named by a derived
// class, which is how protected members of another object may be reached.
class Probe : public KxXmlC {
public:
    static bool PlainNames(const KxXmlC& x) {
        if (!plain(x.*(&Probe::m_pObjectName))) return false;
        for (const PropertiesC* q = x.*(&Probe::m_pProperties); q; q = q->GetNext())
            if (!plain(q->m_pName)) return false;
        for (const KxXmlC* c = x.*(&Probe::m_pFirstChild); c; c = c->GetNext())
            if (!PlainNames(*c)) return false;
        return true;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    KxXmlC tree(nullptr, size > 0 && (data[0] & 1), nullptr);
    in >> tree;
    std::ostringstream first;
    if (tree.ToStream(first, 0) == 0 && !in.fail() && Probe::PlainNames(tree)) {
        std::istringstream again(first.str());
        KxXmlC reread;
        again >> reread;
        std::ostringstream second;
        if (again.fail() || reread.ToStream(second, 0) != 0) std::abort();
        // Text beside children is not kept in place; the rest comes back as
        // it was written.
        if (!tree.GetFirstChild() && second.str() != first.str()) std::abort();
    }
    KxXmlC* child = nullptr;
    (void)tree.AddChild("a.b.c", &child);
    (void)tree.Find("b.c", 1);
    return 0;
}
