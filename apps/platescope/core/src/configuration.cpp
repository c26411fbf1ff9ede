/*
 * Turns the typed text of two memory limits into checked numbers. DigitsOnly strips what is not a
 * digit and keeps the selection on the same digits; CheckMemoryFields trims, reads and limits both
 * values, then accepts the pair only when the maximum is not below the minimum.
 */
#include "platescope/configuration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platescope {

namespace {

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

// The integer value of a digits text, saturated.
long long Value(const std::string& s) {
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Stopping here keeps the next multiplication from overflowing and lets the result fit an
        // int later.
        if (v > 1000000000) return 1000000000;
    }
    return v;
}

std::string Notice(int physicalMB) {
    char b[128];
    std::snprintf(b, sizeof b, kMsgLimitedToMemory, physicalMB);
    return b;
}

} // namespace

std::string DigitsOnly(const std::string& text, int& start, int& end) {
    std::string out;
    int beforeStart = 0, beforeEnd = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            out += text[i];
            continue;
        }
        // Only characters removed ahead of a position shift it: "a1b2" with start 3 loses two
        // before it, so start becomes 1.
        if (static_cast<int>(i) < start) ++beforeStart;
        if (static_cast<int>(i) < end) ++beforeEnd;
    }
    start = std::max(0, start - beforeStart);
    end = std::max(0, end - beforeEnd);
    return out;
}

ConfigCheck CheckMemoryFields(const std::string& minText, const std::string& maxText,
                              int physicalMB) {
    ConfigCheck c;
    const std::string mn = Trim(minText), mx = Trim(maxText);
    long long minV = mn.empty() ? 10 : Value(mn);
    if (minV < 10) minV = 10;
    // The physical limit is applied after the floor of 10, so it wins when it is smaller.
    if (minV > physicalMB) {
        minV = physicalMB;
        c.minNotice = Notice(physicalMB);
    }
    long long maxV = mx.empty() ? physicalMB : Value(mx);
    if (maxV > physicalMB) {
        maxV = physicalMB;
        c.maxNotice = Notice(physicalMB);
    }
    c.minRamMB = static_cast<int>(minV);
    c.maxRamMB = static_cast<int>(maxV);
    // Both numbers are already filled in here, so a refused pair still carries its limited values.
    if (maxV < minV) {
        c.warning = kMsgMaxBelowMin;
        return c;
    }
    c.accepted = true;
    return c;
}

} // namespace platescope
