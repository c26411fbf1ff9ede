/*
 * Tests job names against a mask and extracts the part the mask marks, so that two names can be
 * compared by that part alone. In a mask "1" takes a character, "0" skips one, ">" behind either
 * stretches it over a run, and other characters must stand in the name. Mask and reference are
 * shared by all callers: set the mask first, as the reference is extracted with the mask in force
 * at that moment, then compare.
 */
#include "KxJobNameMask.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace kxsup {
namespace {

constexpr std::size_t kMaxText = kJobNameMaxPath - 1;

char g_mask[kJobNameMaxPath];
char g_reference[kJobNameMaxPath];

bool IsFree(char c) {
    return c == '0' || c == '1';
}

// Character of the name at i; the terminator past its end.
char At(const std::string& name, std::size_t i) {
    // No mask literal is the terminator, so a literal past the name's end fails to match.
    return i < name.size() ? name[i] : '\0';
}

// Matches a segment (the mask text behind a ">") from name position ni.
// runClass is the "0" or "1" before the ">". On success, moves mi to the
// segment's end and ni behind what it matched.
int32_t MatchSegment(const char* mask, std::size_t& mi, const std::string& name, std::size_t& ni,
                     char runClass, std::string& out) {
    const std::size_t segStart = mi;
    std::size_t segEnd = segStart;
    while (mask[segEnd] && mask[segEnd] != '>')
        ++segEnd;
    std::size_t fixed = 0;
    while (segStart + fixed < segEnd && IsFree(mask[segStart + fixed]))
        ++fixed;
    const std::size_t anchorAt = segStart + fixed;
    // Free positions alone before another ">", as in "1>0>", leave no character that tells where
    // the first run ends.
    if (anchorAt == segEnd && mask[segEnd] == '>') return kMaskBad;

    std::size_t runEnd;   // the run is [ni, runEnd)
    std::size_t matchEnd; // name position behind the segment
    if (anchorAt == segEnd) {
        // No anchor: the run takes everything but what the fixed positions need.
        runEnd = name.size() >= ni + fixed ? name.size() - fixed : ni;
        // May lie past the end of a short name; the mask ends here too, so only the end test in
        // Match sees it.
        matchEnd = runEnd + fixed;
    } else {
        // With mask "1>_0>.pdf" and name "ab_12.pdf" the first segment is "_0": "a" is already
        // taken, "_" is found at 2, the run is "b" and matching goes on at 4.
        const char anchor = mask[anchorAt];
        std::size_t a = ni + fixed;
        for (;;) {
            while (a < name.size() && name[a] != anchor)
                ++a;
            if (a >= name.size()) return kMaskNoMatch;
            bool ok = true;
            std::size_t k = a + 1;
            for (std::size_t m = anchorAt + 1; m < segEnd; ++m) {
                if (IsFree(mask[m])) {
                    if (k < name.size()) ++k;
                } else if (At(name, k) != mask[m]) {
                    ok = false;
                    break;
                } else {
                    ++k;
                }
            }
            if (ok) {
                runEnd = a - fixed;
                matchEnd = k;
                break;
            }
            // The first place that fits wins, so the run is the shortest possible; later segments
            // do not reopen the choice.
            ++a;
        }
    }
    if (runClass == '1') out.append(name, ni, runEnd - ni);
    // The segment's "1" positions, in name order.
    std::size_t k = runEnd;
    for (std::size_t m = segStart; m < segEnd; ++m) {
        if (mask[m] == '1' && k < name.size()) out += name[k];
        if (IsFree(mask[m])) {
            if (k < name.size()) ++k;
        } else {
            ++k;
        }
    }
    ni = matchEnd;
    mi = segEnd;
    return kMaskMatch;
}

// Matches the lower-cased name against the current mask.
int32_t Match(const std::string& name, std::string& out) {
    const char* mask = g_mask;
    std::size_t mi = 0, ni = 0;
    out.clear();
    for (;;) {
        const char c = mask[mi];
        if (c == '\0') return ni >= name.size() ? kMaskMatch : kMaskNoMatch;
        if (c == '>') {
            if (mi == 0 || !IsFree(mask[mi - 1])) return kMaskBad;
            const char runClass = mask[mi - 1];
            ++mi;
            const int32_t r = MatchSegment(mask, mi, name, ni, runClass, out);
            if (r != kMaskMatch) return r;
            continue;
        }
        if (IsFree(c)) {
            if (ni < name.size()) {
                if (c == '1') out += name[ni];
                ++ni;
            }
        } else {
            if (At(name, ni) != c) return kMaskNoMatch;
            ++ni;
        }
        ++mi;
    }
}

void CopyLower(char* dst, const char* src) {
    std::size_t i = 0;
    for (; src && src[i] && i < kMaxText; ++i)
        dst[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
    dst[i] = '\0';
}

} // namespace

void LowerCaseString(char* text) {
    if (!text) return;
    for (; *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

void SetJobNameMask(const char* mask) {
    CopyLower(g_mask, mask);
}

// Rewrites the text in place: the extract on a match, otherwise the lower-cased name. The extract
// takes each name character at most once, so it never outgrows the name.
int32_t MatchJobNameMask(char* text) {
    if (!text) return kMaskNoMatch;
    char lowered[kJobNameMaxPath];
    CopyLower(lowered, text);
    std::memcpy(text, lowered, std::strlen(lowered) + 1);
    std::string out;
    const int32_t r = Match(lowered, out);
    if (r == kMaskMatch) std::memcpy(text, out.c_str(), out.size() + 1);
    return r;
}

// The output needs room for the whole lower-cased name, up to kJobNameMaxPath with its terminator,
// not just for the extract. The mask stays set afterwards.
bool ExtractByJobNameMask(const char* name, const char* mask, char* output) {
    if (!output) return false;
    CopyLower(output, name);
    SetJobNameMask(mask);
    return MatchJobNameMask(output) == kMaskMatch;
}

void SetJobNameMaskReference(const char* name) {
    char copy[kJobNameMaxPath];
    CopyLower(copy, name);
    MatchJobNameMask(copy); // on no match the copy holds the lower-cased name
    std::memcpy(g_reference, copy, std::strlen(copy) + 1);
}

bool MatchesJobNameMaskReference(const char* name) {
    char copy[kJobNameMaxPath];
    CopyLower(copy, name);
    if (MatchJobNameMask(copy) != kMaskMatch) return false;
    return ::strcasecmp(copy, g_reference) == 0;
}

// With mask "1>_0>" the names "ab_1" and "AB_27" both give "ab" and match. Replaces the shared
// mask and reference.
bool JobNamesMatchByMask(const char* first, const char* second, const char* mask) {
    SetJobNameMask(mask);
    SetJobNameMaskReference(first);
    return MatchesJobNameMaskReference(second);
}

} // namespace kxsup
