/*
 * Formats what is known about an image as display text: its size in pixels and in a physical unit,
 * resolution, compression, layout and uncompressed size. MakeImageInfo works only from the
 * ImageFacts it is given. Its measured numbers go through FormatNumber, which groups the digits
 * itself and puts in the separators of a NumberFormat; UserNumberFormat fills one from the locale
 * named in the environment. Nothing is kept between calls.
 */
#include "platescope/image_info.h"

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <locale.h>
#include <langinfo.h>

namespace platescope {

// The variables are tried in the order POSIX gives them, an empty one counting as unset. The
// locale is opened as a separate object, so the process's own locale is not changed. No name, or
// one the system does not know, gives the defaults of NumberFormat.
NumberFormat UserNumberFormat() {
    NumberFormat f;
    const char* name = std::getenv("LC_ALL");
    if (!name || !*name) name = std::getenv("LC_NUMERIC");
    if (!name || !*name) name = std::getenv("LANG");
    if (!name || !*name) return f;
    locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (!loc) return f;
    const char* dec = nl_langinfo_l(RADIXCHAR, loc);
    const char* th = nl_langinfo_l(THOUSEP, loc);
    // The strings are taken over before freelocale, since they may belong to the locale. An empty
    // separator leaves the default in place.
    if (dec && *dec) f.decimal = dec;
    if (th && *th) f.thousands = th;
    freelocale(loc);
    return f;
}

// With "," and "." as separators, 1234567.891 to 2 decimals is printed as 1234567.89 and becomes
// 1,234,567.89. The split looks for a point, so the process's own LC_NUMERIC must be one that
// prints it.
std::string FormatNumber(double value, int decimals, const NumberFormat& f) {
    if (!std::isfinite(value)) value = 0;
    if (decimals < 0) decimals = 0;
    if (decimals > 10) decimals = 10;
    // The largest double has 309 digits before the point; with a sign, the point and 10 decimals
    // it still fits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s = buf;
    const size_t point = s.find('.');
    std::string intPart = point == std::string::npos ? s : s.substr(0, point);
    const std::string frac = point == std::string::npos ? "" : s.substr(point + 1);
    std::string sign;
    if (!intPart.empty() && intPart[0] == '-') {
        sign = "-";
        intPart.erase(0, 1);
    }
    std::string grouped;
    const size_t n = intPart.size();
    for (size_t i = 0; i < n; ++i) {
        grouped += intPart[i];
        const size_t left = n - 1 - i;
        if (left > 0 && left % 3 == 0) grouped += f.thousands;
    }
    return sign + grouped + (frac.empty() ? "" : f.decimal + frac);
}

std::string FormatNumber(double value, int decimals) {
    return FormatNumber(value, decimals, UserNumberFormat());
}

namespace {

// 600 pixels at 300 dpi give 50.8 mm, 2.00 in or 144.0 pt. The negated test also turns away a NaN
// resolution, leaving the pixels alone.
std::string Length(uint32_t pixels, double dpi, int units, const NumberFormat& f) {
    const std::string px = FormatNumber(pixels, 0, f) + " pixels";
    if (!(dpi > 0)) return px;
    switch (units) {
    case 0:
        return px + " (" + FormatNumber(pixels / dpi * 25.4, 1, f) + " mm)";
    case 1:
        return px + " (" + FormatNumber(pixels / dpi, 2, f) + " in)";
    case 2:
        return px + " (" + FormatNumber(pixels / dpi * 72, 1, f) + " pt)";
    default:
        return px;
    }
}

// Removes trailing zeros, then a trailing separator.
void TrimZeros(std::string& s, const std::string& dec, bool separator) {
    // Without a separator the zeros belong to the whole number: "300" must not become "3".
    if (s.find(dec) == std::string::npos) return;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (separator && s.size() >= dec.size() &&
        s.compare(s.size() - dec.size(), dec.size(), dec) == 0)
        s.resize(s.size() - dec.size());
}

bool EndsWith(const std::string& s, const std::string& t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string Library(const std::string& text) {
    std::string t = text.empty() ? "(none)" : text;
    // The library's word for the photometric of 1-bit images reads better here.
    const size_t at = t.find("Min-is-");
    if (at != std::string::npos) t.replace(at, 7, "Minimum is ");
    return t;
}

} // namespace

ImageInfoTexts MakeImageInfo(const ImageFacts& facts, int units, const NumberFormat& f) {
    const SourceInfo& i = facts.info;
    ImageInfoTexts t;
    t.width = Length(i.width, i.dpiX, units, f);
    t.height = Length(i.height, i.dpiY, units, f);
    const uint32_t bpp = i.bitsPerSample * i.samplesPerPixel;
    t.bitsPerPixel = std::to_string(bpp) + (bpp == 1 ? " bit" : " bits");

    // Rounded to the four decimals that are printed, so that two resolutions that would read the
    // same are shown once.
    const double rx = std::round(i.dpiX * 10000) / 10000, ry = std::round(i.dpiY * 10000) / 10000;
    // Resolutions are written without thousands separators.
    const NumberFormat plain{f.decimal, ""};
    if (rx == ry) {
        std::string s = FormatNumber(rx, 4, plain);
        TrimZeros(s, f.decimal, true);
        t.resolution = s + " dpi";
    } else {
        std::string a = FormatNumber(rx, 4, plain), b = FormatNumber(ry, 4, plain);
        // Zeros go from both numbers in step, which keeps their decimals equal: 300 and 299.5
        // become "300.0 x 299.5".
        while (EndsWith(a, "0") && EndsWith(b, "0")) {
            a.pop_back();
            b.pop_back();
        }
        if (EndsWith(a, f.decimal) && EndsWith(b, f.decimal)) {
            a.resize(a.size() - f.decimal.size());
            b.resize(b.size() - f.decimal.size());
        }
        t.resolution = a + " x " + b + " dpi";
    }
    t.compression = Library(facts.compression);
    t.strips = FormatNumber(i.stripCount, 0, f);
    t.photometric = Library(facts.photometric);
    if (i.samplesPerPixel <= 1)
        t.planar = bpp == 1 ? "One bit per pixel" : "One sample per pixel";
    else
        t.planar = i.planar ? "Planar (one plane per channel)" : "Chunky (channels interleaved)";

    // Computed in double, as the product can pass 32 bits. For a planar image bytesPerLine covers
    // one plane, hence the factor.
    double size = static_cast<double>(i.height) * static_cast<double>(i.bytesPerLine) *
                  (i.planar ? i.samplesPerPixel : 1);
    static const char* const kUnits[4] = {"bytes", "kilobytes", "megabytes", "gigabytes"};
    int div = 0;
    // A unit is kept up to four digits: 9999 stays in bytes, 10000 becomes 9.8 kilobytes.
    while (size >= 10000 && div < 3) {
        size /= 1024;
        ++div;
    }
    t.size = FormatNumber(size, 1, f) + " " + kUnits[div];
    return t;
}

} // namespace platescope
