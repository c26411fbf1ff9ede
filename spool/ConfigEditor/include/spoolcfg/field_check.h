#pragma once
// The check every dialog of the editor runs on a numeric or text field before
// it accepts the dialog: read the field, check form and range, store the
// value; on failure ask whether to drop the change.
#include <string>
#include <variant>

namespace spoolcfg {

// Where the value goes: kind 0 (signed "%d"), 1 (float "%f"), 2 (unsigned
// "%u", compared as signed) or 3 (text, cut to `maximum` characters).
using FieldTarget = std::variant<int*, double*, unsigned*, std::string*>;

struct FieldCheckResult {
    bool taken = false;
    std::string message;   // the question shown on failure
    bool restored = false; // Yes: the field got the old value back
};

// Checks `field` (the edit field's text, at most 260 characters read). On
// success the value is stored and an integer field is rewritten as "%d". On
// failure the question goes through the notifier (Yes / No, stop icon) with
// `caption`; Yes puts the old value back into the field.
FieldCheckResult CheckFieldValue(std::string& field, FieldTarget target, int minimum, int maximum,
                                 const std::string& caption);

} // namespace spoolcfg
