#include "spoolcfg/field_check.h"

#include <cstdio>
#include <cstdlib>

#include "platform/notify.h"

namespace spoolcfg {
namespace {

constexpr std::size_t kFieldRead = 260;

std::string OldText(const FieldTarget& target) {
    char text[64];
    if (auto* i = std::get_if<int*>(&target)) {
        std::snprintf(text, sizeof text, "%d", **i);
    } else if (auto* f = std::get_if<double*>(&target)) {
        std::snprintf(text, sizeof text, "%.2f", **f);
    } else if (auto* u = std::get_if<unsigned*>(&target)) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(**u));
    } else {
        return **std::get_if<std::string*>(&target);
    }
    return text;
}

// The leading number of `text` (blanks and a sign allowed before it); false
// when the text does not begin with one. A value beyond long long reads as
// its nearest end, which every range refuses.
bool ReadInteger(const std::string& text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str();
}

bool ReadFloat(const std::string& text, float& value) {
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return end != text.c_str();
}

} // namespace

FieldCheckResult CheckFieldValue(std::string& field, FieldTarget target, int minimum, int maximum,
                                 const std::string& caption) {
    FieldCheckResult result;
    if (field.size() > kFieldRead) field.resize(kFieldRead);
    if (auto* s = std::get_if<std::string*>(&target)) {
        std::string value = field;
        if (maximum >= 0 && value.size() > static_cast<std::size_t>(maximum))
            value.resize(static_cast<std::size_t>(maximum));
        **s = value;
        result.taken = true;
        return result;
    }
    const std::string old = OldText(target);
    bool number = false;
    bool inRange = false;
    // The numbers are read with strtoll / strtof, which say when a value
    // does not fit; a scanf conversion of digits beyond the target's range
    // is undefined and wrapped (so "4294967297" was taken as 1).
    if (auto* i = std::get_if<int*>(&target)) {
        long long v = 0;
        number = ReadInteger(field, v);
        inRange = number && v >= minimum && v <= maximum;
        if (inRange) {
            **i = static_cast<int>(v);
            field = std::to_string(v);
        }
    } else if (auto* f = std::get_if<double*>(&target)) {
        float v = 0;
        number = ReadFloat(field, v);
        inRange = number && v >= minimum && v <= maximum;
        if (inRange) **f = v;
    } else if (auto* u = std::get_if<unsigned*>(&target)) {
        long long v = 0;
        number = ReadInteger(field, v);
        inRange = number && v >= minimum && v <= maximum;
        if (inRange) {
            **u = static_cast<unsigned>(v);
            field = std::to_string(v);
        }
    }
    if (inRange) {
        result.taken = true;
        return result;
    }
    if (!number) {
        result.message = "A number entered is invalid.";
    } else {
        char text[160];
        std::snprintf(text, sizeof text,
                      "A number entered is out of range.\r\nMaximum = %d, Minimum = %d", maximum,
                      minimum);
        result.message = text;
    }
    result.message += "\r\nContinue and ignore changes?";
    const int answer = plat::message_box(result.message, caption,
                                         plat::kMbYesNo | plat::kMbIconError | plat::kMbTaskModal);
    if (answer == plat::kIdYes) {
        field = old;
        result.restored = true;
    }
    return result;
}

} // namespace spoolcfg
