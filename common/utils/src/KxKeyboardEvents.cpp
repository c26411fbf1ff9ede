/*
 * Writes a keyboard event's message, wParam and lParam to a stream as hexadecimal text.
 */
#include "KxKeyboardEvents.h"

#include <ios>

const KxRuntimeClass KxWindowsKeyboardEventC::classKxWindowsKeyboardEventC = {
    "KxWindowsKeyboardEventC", &KxObjectEventC::classKxObjectEventC};

std::ostream& KxWindowsKeyboardEventC::ToString(std::ostream& os) {
    // std::hex would otherwise stay in force for the caller's later output.
    const std::ios::fmtflags saved = os.flags();
    os << "KxWindowsKeyboardEventC: message: 0x" << std::hex << m_Msg.message << ", wParam: 0x"
       << m_Msg.wParam << ", lParam: 0x" << m_Msg.lParam;
    os.flags(saved);
    return os;
}
