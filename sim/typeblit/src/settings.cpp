/*
 * Checks the values of the parsed options and turns them into the settings the renderer works
 * from. MakeSettings goes through the options in order and writes straight into the caller's
 * record, so a repeated option replaces the earlier value. What depends on several options
 * together is checked after the loop, when their order no longer matters. The first bad value ends
 * the work with the error set and the record partly filled.
 */
#include "settings.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace typeblit {
namespace {

// The whole text must be a number, so "12mm" is refused. errno is cleared first because strtod
// sets it only on failure; it catches 1e999, and the finite test catches "inf" and "nan". `value`
// may be overwritten even when the result is false.
bool ToDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && errno == 0 && std::isfinite(value);
}

// Base 10 is fixed: "010" is ten, and "0x10" fails at the x.
bool ToLong(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return end && *end == '\0' && errno == 0;
}

bool Same(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

bool MakeSettings(const std::vector<Option>& options, Settings& s, std::string& error) {
    // Returns false so that a branch can set the error and leave in one statement.
    const auto bad = [&error](const Option& o, const std::string& why) {
        error = o.name + ": " + why;
        return false;
    };
    // A name without a branch below would be passed over silently, so a new entry in the option
    // table needs one here too.
    for (const Option& o : options) {
        const std::vector<std::string>& v = o.values;
        if (o.name == "-nowrap") {
            s.noWrap = true;
        } else if (o.name == "-clip") {
            s.clip = true;
        } else if (o.name == "-invert") {
            s.invert = true;
        } else if (o.name == "-o") {
            s.output = v[0];
        } else if (o.name == "-i") {
            s.image = v[0];
        } else if (o.name == "-t") {
            s.text = v[0];
        } else if (o.name == "-cmp") {
            if (Same(v[0], "packbits")) {
                s.compression = "pb";
            } else if (Same(v[0], "g4") || Same(v[0], "pb") || Same(v[0], "lzw") ||
                       Same(v[0], "none")) {
                // Stored in lower case because CompressionCode compares the names exactly.
                s.compression = v[0];
                for (char& c : s.compression)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                return bad(o, "unknown compression \"" + v[0] + "\"");
            }
        } else if (o.name == "-r") {
            if (!ToDouble(v[0], s.resolution[0]) || !ToDouble(v[1], s.resolution[1]) ||
                s.resolution[0] <= 0 || s.resolution[1] <= 0 || s.resolution[0] > 1e6 ||
                s.resolution[1] > 1e6)
                return bad(o, "needs two resolutions above 0");
            s.haveResolution = true;
        } else if (o.name == "-tr") {
            if (!ToDouble(v[0], s.rotation)) return bad(o, "needs a number");
        } else if (o.name == "-p") {
            // 0 is what a banner without a size switch sends (its record
            // starts zeroed): the default size is kept.
            long long points = 0;
            if (!ToLong(v[0], points) || points < 0 || points > 10000)
                return bad(o, "needs a point size from 1 to 10000, or 0 for the default");
            // A 0 also leaves the size from an earlier -p: "-p 12" followed by "-p 0" keeps 12.
            if (points != 0) s.points = static_cast<int32_t>(points);
        } else if (o.name == "-ro") {
            // y first, then x: the order the caller's banner record keeps.
            if (!ToDouble(v[0], s.offset[1]) || !ToDouble(v[1], s.offset[0]))
                return bad(o, "needs two numbers");
        } else if (o.name == "-box") {
            // y0 x0 y1 x1, the caller's rectangle order; kept as x0 y0 x1 y1.
            static constexpr int kFrom[4] = {1, 0, 3, 2};
            // "10 20 60 120" is kept as 20, 10, 120, 60. The corners are not sorted here; Render
            // accepts them in either order.
            for (int i = 0; i < 4; ++i)
                if (!ToDouble(v[i], s.box[kFrom[i]])) return bad(o, "needs four numbers");
            s.haveBox = true;
        } else if (o.name == "-colourvalue") {
            long long value = 0;
            // The range test comes before the cast so that no larger number is cut to 32 bits
            // unnoticed.
            if (!ToLong(v[0], value) || value < -1 || value > 0xFFFFFFFFll)
                return bad(o, "needs -1 or a value of 32 bits");
            s.colourValue = static_cast<uint32_t>(value); // -1 gives every byte 0xFF
        } else if (o.name == "-colourformat") {
            if (!Same(v[0], "MONO") && !Same(v[0], "RGB") && !Same(v[0], "CMYK"))
                return bad(o, "unknown colour format \"" + v[0] + "\"");
            s.colourFormat = v[0];
            for (char& c : s.colourFormat)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (o.name == "-planeformat") {
            if (Same(v[0], "plane"))
                s.planar = true;
            else if (Same(v[0], "pixel"))
                s.planar = false;
            else
                return bad(o, "needs pixel or plane");
        }
    }
    // Tests the text, not whether -o was given, so an empty name counts as missing.
    if (s.output.empty()) {
        error = "no output file (-o)";
        return false;
    }
    // A given image brings its own size and may bring its resolution, so -r and -box are required
    // only for a new one.
    if (s.image.empty() && !s.haveResolution) {
        error = "neither a resolution (-r) nor an image (-i)";
        return false;
    }
    if (s.image.empty() && !s.haveBox) {
        error = "a new image needs its size (-box)";
        return false;
    }
    if (s.compression.empty()) s.compression = "none";
    return true;
}

} // namespace typeblit
