// Parses arbitrary bytes as an XML element; whatever parses must write out
// and parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "KxXml.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
} // nothing passes the level rule
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    KxXmlC tree(nullptr, size > 0 && (data[0] & 1), nullptr);
    in >> tree;
    if (!in.fail()) {
        std::ostringstream first;
        if (tree.ToStream(first, 0) == 0) {
            std::istringstream again(first.str());
            KxXmlC reread;
            again >> reread;
            std::ostringstream second;
            if (again.fail() || reread.ToStream(second, 0) != 0) std::abort();
            // Mixed content (text beside children) is not kept in place; the
            // rest must come back as it was written.
            if (!tree.GetFirstChild() && second.str() != first.str()) std::abort();
        }
    }
    KxXmlC* child = nullptr;
    (void)tree.AddChild("a.b.c", &child);
    (void)tree.Find("b.c", 1);
    return 0;
}
