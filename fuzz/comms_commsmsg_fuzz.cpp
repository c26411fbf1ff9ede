// The communication message read from any stream, in both forms; an XML
// element it accepts must write and read back to the same message. The
// reader's log statements are silenced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "KxCommsMessage.h"
#include "KxLogStream.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
} // nothing passes the level rule

bool SameText(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool xml = data[0] & 1;
    KxCommMsgC in(xml);
    std::istringstream is(input);
    is >> in;
    if (!xml || in.GetLastError() != 0) return 0;

    std::ostringstream os;
    os << in;
    KxCommMsgC back(true);
    std::istringstream again(os.str());
    again >> back;
    if (back.GetLastError() != 0 || back.m_Type != in.m_Type || back.m_Code != in.m_Code ||
        back.m_ID != in.m_ID || back.m_Val != in.m_Val ||
        !SameText(back.GetMessageString(), in.GetMessageString()) ||
        !SameText(back.GetQualifierString(), in.GetQualifierString()))
        std::abort();
    return 0;
}
