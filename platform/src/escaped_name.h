#pragma once
// File names for objects that live in the runtime folder under a name chosen
// by a program (presence names, pipe names): names are matched without
// regard to ASCII case, and every byte other than a letter, a digit, '_',
// '-' or a '.' that does not lead is written as %XX. Long names keep a
// readable head and a hash of the whole.
#include <cstdint>
#include <cstdio>
#include <string>

namespace plat::detail {

inline std::string escaped_object_name(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            (c == '.' && !out.empty()))
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 64) {
        uint64_t h = 1469598103934665603ull;
        for (char c : out)
            h = (h ^ uint8_t(c)) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 40) + tail;
    }
    return out;
}

} // namespace plat::detail
