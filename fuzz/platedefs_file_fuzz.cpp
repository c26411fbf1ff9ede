// plotter.dat text of arbitrary bytes: the text is handed over by length
// without a terminator; every plate read must hold bounded texts and a
// well-formed chain.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "KxLogStream.h"
#include "platedefs/platedefs.h"

namespace {
void Drop(unsigned, int, char*) {}
unsigned Quiet() {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC silence(Drop, nullptr, nullptr, Quiet);
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);
    KxPlateC* first = nullptr;
    const int32_t result = platedefs::ReadPlateText(std::string_view(text.get(), size), &first);
    if (result != 0 && result != 206 && result != 2068) __builtin_trap();
    KxPlateC* prev = nullptr;
    while (first) {
        if (first->GetPrev() != prev) __builtin_trap();
        if (strnlen(first->m_Name, KxPlateC::kNameSize) > 254 ||
            strnlen(first->m_Calibration, KxPlateC::kNameSize) > 254)
            __builtin_trap();
        prev = first;
        KxPlateC* next = first->GetNext();
        delete first;
        first = next;
    }
    return 0;
}
