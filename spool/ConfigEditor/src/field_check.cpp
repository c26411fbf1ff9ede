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
    if (auto* i = std::get_if<int*>(&target)) {
        int v = 0;
        number = std::sscanf(field.c_str(), "%d", &v) == 1;
        inRange = number && v >= minimum && v <= maximum;
        if (inRange) {
            **i = v;
            field = std::to_string(v);
        }
    } else if (auto* f = std::get_if<double*>(&target)) {
        float v = 0;
        number = std::sscanf(field.c_str(), "%f", &v) == 1;
        inRange = number && v >= minimum && v <= maximum;
        if (inRange) **f = v;
    } else if (auto* u = std::get_if<unsigned*>(&target)) {
        unsigned v = 0;
        number = std::sscanf(field.c_str(), "%u", &v) == 1;
        const int asSigned = static_cast<int>(v);
        inRange = number && asSigned >= minimum && asSigned <= maximum;
        if (inRange) {
            **u = v;
            field = std::to_string(asSigned);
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
