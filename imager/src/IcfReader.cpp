// Imager control file reader (see IcfReader.h).
#include "IcfReader.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "platform/profile.h"

namespace {

// Process-wide sink for the dump lines, null until SetIcfLog gives one. It is a plain pointer with
// no lock, so it has to be set before a read whose dump is wanted.
IcfLogFn g_log = nullptr;
// Marks an absent whole-number key: ReadLong hands it back as the fallback and the caller then
// leaves the field alone. A file value equal to this number would therefore count as absent.
constexpr long kIntDefault = static_cast<long>(0xFEEDFACE);

// Declared apart from the definition because the format attribute is not accepted on the
// definition itself. It lets the compiler check the arguments, from the second on, against the
// format in the first.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    // Without a sink nothing is formatted, so the dump costs little when nobody listens.
    if (!g_log) return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Two bytes are held back for the line end. At most 509 characters and the terminator are
    // written here, so with "\r\n" appended the text has 511 characters and fills the 512 bytes
    // exactly. Longer lines are cut but still end properly.
    std::vsnprintf(text, sizeof text - 2, format, args);
    va_end(args);
    std::strcat(text, "\r\n");
    g_log(4, text);
}

// A whole decimal number as the system's profile integer read takes it:
// leading digits (with a sign); a key that is present but holds none reads
// 0, an absent key gives the default.
long ReadLong(const char* path, const char* section, const char* key, long fallback) {
    // A control character serves as the default text because a number key would not normally hold
    // it. This tells an absent key apart from one that is present with the value 0.
    static const char kAbsent[] = "\x01";
    char value[64];
    plat::get_private_profile_string(section, key, kAbsent, value, sizeof value, path);
    if (std::strcmp(value, kAbsent) == 0) return fallback;
    // Parsing stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives
    // 0. A number too large for long comes back as the nearest limit of long.
    return std::strtol(value, nullptr, 10);
}

bool ReadString(const char* path, const char* section, const char* key, char* out,
                std::size_t size) {
    // The default text doubles as the mark for an absent key, so a key whose value is exactly
    // "error" also counts as absent. On a false return, out holds that word and not an empty
    // string, so the caller must not use it.
    plat::get_private_profile_string(section, key, "error", out, static_cast<uint32_t>(size), path);
    return std::strcmp(out, "error") != 0;
}

} // namespace

// Passing null switches the dump off again. The function must stay valid for as long as it is set,
// because Log calls it directly.
void SetIcfLog(IcfLogFn fn) {
    g_log = fn;
}

// Works in place on a writable text; a null pointer or an empty text ends the loop at once. The
// cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
void StrLower(char* text) {
    for (; text && *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

// Reads with the fixed engine section; ReadICFKeys does the same work for a section the caller
// names.
int32_t ReadICF(const char* path, ControlRecordT* record, uint32_t* debugLevel) {
    return ReadICFKeys(kEngineSection, path, record, debugLevel);
}

namespace {

// How a key's text becomes a field of the control record.
enum class KeyKind {
    Whole,    // a whole number; absent or empty keeps the field
    // The comparison is with exactly 1, so a value of 2 or -1 clears the field as well.
    Flag,     // 1 is set, anything else (or absent) is clear
    AlsoFlag, // a flag that can only set the field, never clear it
    Decimal,  // a decimal number; absent keeps the field
    Text,     // at most kTextLimit characters; absent keeps the field
    // The setter runs for an absent key too, so the fields it writes do not keep their earlier
    // values.
    Letters,  // a text (empty when absent) handed to the row's setter
};

// The longest text a key gives (longer values are cut).
constexpr std::size_t kTextLimit = 79;

using NameField = char (ControlRecordT::*)[sizeof ControlRecordT::layoutName];
using Field = std::variant<std::monostate, int32_t ControlRecordT::*, uint8_t ControlRecordT::*,
                           double ControlRecordT::*, NameField>;
using LettersSetter = void (*)(ControlRecordT&, const char* text);

// One key of the control file: its section (nullptr for the engine's
// section, which the caller names), its name, how it is read and where it
// goes.
struct KeyRow {
    const char* section;
    const char* key;
    KeyKind kind;
    // The member type held here must match what the kind reads: int32_t for Whole, double for
    // Decimal, a name array for Text, and either integer width for the flags. A mismatch compiles
    // but makes std::get throw when the row is read. Letters rows leave it empty, since their
    // setter picks the fields and may write several.
    Field field;
    // Required for a Letters row, where ReadKey calls it without a null check; the other kinds
    // ignore it.
    LettersSetter setter = nullptr;
};

// Only the whole word "pos", in any case, selects a positive plate. "POS" gives 1, while
// "positive", "neg" and an empty text give 0.
void SetPolarity(ControlRecordT& r, const char* text) {
    // The text is const, so it is lowered in a copy. The copy is as large as ReadKey's buffer, so
    // nothing is cut here.
    char lower[kTextLimit + 1];
    std::snprintf(lower, sizeof lower, "%s", text);
    StrLower(lower);
    r.positivePlate = std::strcmp(lower, "pos") == 0 ? 1 : 0;
}

// Searches the text for each letter separately, wherever it stands, so order and separators do not
// matter: "TL" and "l,t" both set top and left and clear the other two. An empty text clears all
// four.
void SetAlignment(ControlRecordT& r, const char* text) {
    r.alignTop = std::strpbrk(text, "tT") ? 1 : 0;
    r.alignLeft = std::strpbrk(text, "lL") ? 1 : 0;
    r.alignBottom = std::strpbrk(text, "bB") ? 1 : 0;
    r.alignRight = std::strpbrk(text, "rR") ? 1 : 0;
}

// The two directions are independent: "VH" sets both fields, "v" sets the F field and clears the S
// field, and an empty text clears both.
void SetCentring(ControlRecordT& r, const char* text) {
    r.centreWindowF = std::strpbrk(text, "vV") ? 1 : 0;
    r.centreWindowS = std::strpbrk(text, "hH") ? 1 : 0;
}

// Not a section name but a placeholder that ReadICFKeys replaces with its caller's section.
constexpr const char* kEngine = nullptr;
constexpr const char* kLayout = "ZadLayout";
using R = ControlRecordT;

// The keys in the order they are read (an engine flag is read before the
// layout's flag of the same name, which can only add to it).
const KeyRow kKeys[] = {
    {"Target", "DeviceID", KeyKind::Whole, &R::deviceId},
    {"Options", "PackLastByte", KeyKind::Whole, &R::packLastByte},
    {"Margins", "Colour", KeyKind::Whole, &R::marginColour},
    {kEngine, "NoArmClamp", KeyKind::Flag, &R::NoArmClamp},
    {kEngine, "NoAutoUnloader", KeyKind::Flag, &R::NoAutoUnloader},
    {kEngine, "NoBallScrew", KeyKind::Flag, &R::NoBallScrew},
    {kEngine, "NoBridge", KeyKind::Flag, &R::NoBridge},
    {kEngine, "NoCrossBar", KeyKind::Flag, &R::NoCrossBar},
    {kEngine, "NoLaser", KeyKind::Flag, &R::NoLaser},
    {kEngine, "NoOffsetTimer", KeyKind::Flag, &R::NoOffsetTimer},
    {kEngine, "NoPlateHandler", KeyKind::Flag, &R::NoPlateHandler},
    {kEngine, "NoRoller", KeyKind::Flag, &R::NoRoller},
    {kEngine, "NoPws", KeyKind::Flag, &R::NoPws},
    {kEngine, "NoShutter", KeyKind::Flag, &R::NoShutter},
    {kEngine, "NoSpinner", KeyKind::Flag, &R::NoSpinner},
    {kEngine, "NoTiltTable", KeyKind::Flag, &R::NoTiltTable},
    {kEngine, "NoVacuum", KeyKind::Flag, &R::NoVacuum},
    {kEngine, "NoVacuumSequencer", KeyKind::Flag, &R::NoVacuumSequencer},
    {kEngine, "ForceMarginColour", KeyKind::Flag, &R::forceMarginColour},
    {kEngine, "InvertImage", KeyKind::Flag, &R::invertImage},
    {kEngine, "IgnoreUnknownLimits", KeyKind::Flag, &R::ignoreUnknownLimits},
    {kEngine, "IgnoreSizeChecking", KeyKind::Flag, &R::ignoreSizeChecking},
    {kEngine, "IgnoreSpuriousExposeErrors", KeyKind::Flag, &R::ignoreSpuriousExposeErrors},
    {kEngine, "NoRecoverEngine", KeyKind::Flag, &R::noRecoverEngine},
    {kEngine, "IgnoreClamp", KeyKind::Flag, &R::ignoreClamp},
    {kEngine, "AlwaysCycleVacSequencer", KeyKind::Flag, &R::alwaysCycleVacSequencer},
    {kEngine, "AlwaysCycleClamp", KeyKind::Flag, &R::alwaysCycleClamp},
    {kEngine, "PlateTypeID", KeyKind::Whole, &R::plateTypeId},
    {kEngine, "ExtraScrubDistance", KeyKind::Decimal, &R::extraScrubDistance},
    {kEngine, "IgnoreUserPlateLoad", KeyKind::Flag, &R::ignoreUserPlateLoad},
    {kEngine, "NoLoadPlate", KeyKind::Flag, &R::noLoadPlate},
    {kEngine, "NoUnloadPlate", KeyKind::Flag, &R::noUnloadPlate},
    {kEngine, "NoNewPlate", KeyKind::Flag, &R::noNewPlate},
    {kLayout, "NoLoadPlate", KeyKind::AlsoFlag, &R::noLoadPlate},
    {kLayout, "NoUnloadPlate", KeyKind::AlsoFlag, &R::noUnloadPlate},
    {kLayout, "NoNewPlate", KeyKind::AlsoFlag, &R::noNewPlate},
    {kLayout, "laserpower", KeyKind::Decimal, &R::laserPower},
    {kLayout, "plate", KeyKind::Letters, {}, SetPolarity},
    {kLayout, "platethickness", KeyKind::Decimal, &R::plateThickness},
    {kLayout, "platesizeF", KeyKind::Decimal, &R::plateSizeF},
    {kLayout, "platesizeS", KeyKind::Decimal, &R::plateSizeS},
    {kLayout, "windowStartF", KeyKind::Decimal, &R::windowStartF},
    {kLayout, "windowStartS", KeyKind::Decimal, &R::windowStartS},
    {kLayout, "windowEndF", KeyKind::Decimal, &R::windowEndF},
    {kLayout, "windowEndS", KeyKind::Decimal, &R::windowEndS},
    {kLayout, "exposeStartF", KeyKind::Decimal, &R::exposeStartF},
    {kLayout, "exposeStartS", KeyKind::Decimal, &R::exposeStartS},
    {kLayout, "exposeEndF", KeyKind::Decimal, &R::exposeEndF},
    {kLayout, "exposeEndS", KeyKind::Decimal, &R::exposeEndS},
    {kLayout, "align", KeyKind::Letters, {}, SetAlignment},
    {kLayout, "autocentre", KeyKind::Letters, {}, SetCentring},
    {kLayout, "TrueRightMargin", KeyKind::Flag, &R::trueRightMargin},
    {kLayout, "NoFlyBack", KeyKind::Flag, &R::noFlyBack},
    {kLayout, "layoutname", KeyKind::Text, &R::layoutName},
    {kLayout, "platename", KeyKind::Text, &R::plateName},
};

// T must be the width the field really holds, because std::get throws otherwise; ReadKey tests for
// that before it calls.
template <class T> void SetFlag(ControlRecordT& r, const Field& field, long value, bool onlySet) {
    T& target = r.*std::get<T ControlRecordT::*>(field);
    const T flag = value == 1 ? 1 : 0;
    // With onlySet the new flag is merged in. If the engine section gave NoLoadPlate=1 and the
    // layout says 0 or nothing, 1 | 0 keeps 1; an engine 0 with a layout 1 becomes 1. Without
    // onlySet the old value is overwritten.
    target = onlySet ? static_cast<T>(target | flag) : flag;
}

// Reads one row and stores it by its kind. The section comes in separately because the row's own
// may be the null placeholder.
void ReadKey(const KeyRow& row, const char* section, const char* path, ControlRecordT& r) {
    char text[kTextLimit + 1] = {};
    switch (row.kind) {
    case KeyKind::Whole:
        if (const long v = ReadLong(path, section, row.key, kIntDefault); v != kIntDefault)
            r.*std::get<int32_t R::*>(row.field) = static_cast<int32_t>(v);
        return;
    case KeyKind::Flag:
    case KeyKind::AlsoFlag: {
        // The fallback 0 makes an absent key clear a Flag field, while for AlsoFlag it adds
        // nothing and leaves the field as it was.
        const long v = ReadLong(path, section, row.key, 0);
        const bool onlySet = row.kind == KeyKind::AlsoFlag;
        // The record keeps some switches as int32_t and others as uint8_t, so the width is taken
        // from the row's member pointer.
        if (std::holds_alternative<uint8_t R::*>(row.field))
            SetFlag<uint8_t>(r, row.field, v, onlySet);
        else
            SetFlag<int32_t>(r, row.field, v, onlySet);
        return;
    }
    case KeyKind::Decimal: {
        char value[260];
        // Text that does not start with a number is stored as 0, since atof reports no failure;
        // "0.15 mm" gives 0.15. Only an absent key keeps the earlier value.
        if (ReadString(path, section, row.key, value, sizeof value))
            r.*std::get<double R::*>(row.field) = std::atof(value);
        return;
    }
    case KeyKind::Text:
        if (ReadString(path, section, row.key, text, sizeof text)) {
            char* target = r.*std::get<NameField>(row.field);
            // The size of layoutName holds for plateName too, because NameField admits only arrays
            // of that one size. The target is larger than the text buffer, so no further cut
            // happens.
            std::snprintf(target, sizeof r.layoutName, "%s", text);
        }
        return;
    case KeyKind::Letters:
        // ReadString leaves "error" in the buffer for an absent key, and its letter r would make
        // SetAlignment set alignRight. Emptying the text first lets the setter clear its fields.
        if (!ReadString(path, section, row.key, text, sizeof text)) text[0] = 0;
        row.setter(r, text);
        return;
    }
}

// How a line of the parameter dump shows its field.
enum class Shown { Whole, YesNo, Decimal, Text };

// One line of the parameter dump: the label (after "<engine section>->"
// when inEngine), how the field is shown, and the field.
struct DumpRow {
    // The engine section's name is known only at run time, so these labels get their prefix in
    // DumpLine; the others carry theirs in full.
    bool inEngine;
    const char* label;
    Shown shown;
    // Whole and YesNo need an integer member of either width, Decimal a double and Text a name
    // array; another combination throws when the line is written.
    Field field;
};

// The dump's lines in their order, the labels as the log has always named
// them.
const DumpRow kDump[] = {
    {false, "Target->DeviceID", Shown::Whole, &R::deviceId},
    {false, "Options->PackLastByte", Shown::Whole, &R::packLastByte},
    {false, "Margins->MarginColour", Shown::YesNo, &R::marginColour},
    {true, "NoArmClamp", Shown::YesNo, &R::NoArmClamp},
    {true, "NoAutoUnloader", Shown::YesNo, &R::NoAutoUnloader},
    {true, "NoBallScrew", Shown::YesNo, &R::NoBallScrew},
    {true, "NoBridge", Shown::YesNo, &R::NoBridge},
    {true, "AlwaysCycleClamp", Shown::YesNo, &R::alwaysCycleClamp},
    {true, "NoCrossBar", Shown::YesNo, &R::NoCrossBar},
    {true, "NoLaser", Shown::YesNo, &R::NoLaser},
    {true, "NoOffsetTimer", Shown::YesNo, &R::NoOffsetTimer},
    {true, "NoPlateHandler", Shown::YesNo, &R::NoPlateHandler},
    {true, "NoRoller", Shown::YesNo, &R::NoRoller},
    {true, "NoPws", Shown::YesNo, &R::NoPws},
    {true, "NoShutter", Shown::YesNo, &R::NoShutter},
    {true, "NoSpinner", Shown::YesNo, &R::NoSpinner},
    {true, "NoTiltTable", Shown::YesNo, &R::NoTiltTable},
    {true, "NoVacuum", Shown::YesNo, &R::NoVacuum},
    {true, "NoVacuumSequencer", Shown::YesNo, &R::NoVacuumSequencer},
    {true, "bAlwaysCycleVacSequencer", Shown::YesNo, &R::alwaysCycleVacSequencer},
    {true, "PlateTypeID", Shown::Whole, &R::plateTypeId},
    {true, "ExtraScrubDistance", Shown::Decimal, &R::extraScrubDistance},
    {true, "NoLoadPlate", Shown::YesNo, &R::noLoadPlate},
    {true, "NoUnloadPlate", Shown::YesNo, &R::noUnloadPlate},
    {true, "NoNewPlate", Shown::YesNo, &R::noNewPlate},
    {true, "IgnoreUserPlateLoad", Shown::YesNo, &R::ignoreUserPlateLoad},
    {true, "bForceMarginColour", Shown::YesNo, &R::forceMarginColour},
    {true, "bInvertImage", Shown::YesNo, &R::invertImage},
    {true, "bIgnoreUnknownLimits", Shown::YesNo, &R::ignoreUnknownLimits},
    {true, "bIgnoreSizeChecking", Shown::YesNo, &R::ignoreSizeChecking},
    {true, "bIgnoreSpuriousExposeErrors", Shown::YesNo, &R::ignoreSpuriousExposeErrors},
    {false, "ZadLayout->LaserPower", Shown::Decimal, &R::laserPower},
    {false, "ZadLayout->PosPlate", Shown::YesNo, &R::positivePlate},
    {false, "ZadLayout->PlateThickness", Shown::Decimal, &R::plateThickness},
    {false, "ZadLayout->PlateSizeF", Shown::Decimal, &R::plateSizeF},
    {false, "ZadLayout->PlateSizeS", Shown::Decimal, &R::plateSizeS},
    {false, "ZadLayout->WindowStartF", Shown::Decimal, &R::windowStartF},
    {false, "ZadLayout->WindowStartS", Shown::Decimal, &R::windowStartS},
    {false, "ZadLayout->WindowEndF", Shown::Decimal, &R::windowEndF},
    {false, "ZadLayout->WindowEndS", Shown::Decimal, &R::windowEndS},
    {false, "ZadLayout->ExposeStartF", Shown::Decimal, &R::exposeStartF},
    {false, "ZadLayout->ExposeStartS", Shown::Decimal, &R::exposeStartS},
    {false, "ZadLayout->ExposeEndF", Shown::Decimal, &R::exposeEndF},
    {false, "ZadLayout->ExposeEndS", Shown::Decimal, &R::exposeEndS},
    {false, "ZadLayout->CentreWindowF", Shown::YesNo, &R::centreWindowF},
    {false, "ZadLayout->CentreWindowS", Shown::YesNo, &R::centreWindowS},
    {false, "ZadLayout->TrueRightMargin", Shown::YesNo, &R::trueRightMargin},
    {false, "ZadLayout->NoFlyBack", Shown::YesNo, &R::noFlyBack},
    {false, "ZadLayout->layoutname", Shown::Text, &R::layoutName},
    {false, "ZadLayout->platename", Shown::Text, &R::plateName},
};

// A whole-number field's value, whichever width it is stored in.
long WholeValue(const ControlRecordT& r, const Field& field) {
    // The narrow width is tested first and anything else is taken as int32_t, so a double or name
    // field would throw here.
    if (std::holds_alternative<uint8_t R::*>(field)) return r.*std::get<uint8_t R::*>(field);
    return r.*std::get<int32_t R::*>(field);
}

void DumpLine(const DumpRow& row, const char* engineSection, const ControlRecordT& r) {
    // A long engine section name is cut to fit the 96 bytes, which affects the log line but not
    // the reading of keys.
    char label[96];
    if (row.inEngine)
        std::snprintf(label, sizeof label, "%s->%s", engineSection, row.label);
    else
        std::snprintf(label, sizeof label, "%s", row.label);
    switch (row.shown) {
    case Shown::Whole:
        // The label is padded on the right to 33 characters: "Target->DeviceID" has 16 and gets 17
        // blanks before the equals sign. The cast matches the long result to %d.
        Log("%-33s= %d", label, static_cast<int>(WholeValue(r, row.field)));
        return;
    case Shown::YesNo:
        // Any value other than 0 shows as True, so the number itself is not visible in the log.
        Log("%-33s= %s", label, WholeValue(r, row.field) ? "True" : "False");
        return;
    case Shown::Decimal:
        Log("%-33s= %f", label, r.*std::get<double R::*>(row.field));
        return;
    case Shown::Text:
        Log("%-33s= %s", label, r.*std::get<NameField>(row.field));
        return;
    }
}

} // namespace

// Updates the record in place without resetting it first, so a reused record carries over whole
// numbers, decimals and texts whose keys are absent. The flags outside the layout's adding rows,
// the polarity, the alignment and the centring are rewritten on every call. The record must not be
// null, while debugLevel may be.
int32_t ReadICFKeys(const char* eng, const char* path, ControlRecordT* r, uint32_t* debugLevel) {
    // Mends a crash: a caller that takes no debug level passes none, which
    // the dump below already allows for.
    if (const long v = ReadLong(path, "Debug", "DebugLevel", kIntDefault);
        debugLevel && v != kIntDefault)
        *debugLevel = static_cast<uint32_t>(v);
    // The table's order is the reading order, which matters where two rows share a field: a plain
    // flag row placed after an adding row would overwrite what that one had set.
    for (const KeyRow& row : kKeys)
        ReadKey(row, row.section ? row.section : eng, path, *r);

    // Parameter dump, the "=" signs lined up.
    Log("%-33s= %u", "Debug->DebugLevel", debugLevel ? *debugLevel : 0u);
    // Runs after the last key is stored, so it shows the values in force, including those kept
    // from before the call. A new key in kKeys needs its own row in kDump to appear; the alignment
    // fields, for instance, have none.
    for (const DumpRow& row : kDump)
        DumpLine(row, eng, *r);
    // The result does not tell whether the file or its keys were found; a caller that needs to
    // know has to check for itself.
    return 0;
}
