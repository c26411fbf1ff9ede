/*
 * Lists the libraries that are to be checked and turns a failed check into text for the user. Each
 * table is built anew and returned by value, so a check can write into the rows of one copy
 * without touching another. CheckLibraries passes such rows to KxDLLTestMagic, then reads the
 * result code of each row and adds a line of text for each one that is not 0.
 */
#include "rigbenchcore/LibraryTables.h"

#include "KxMagic.h"
#include "platform/module.h"

namespace RigbenchTables {

namespace {

// The tag is the number the library has to report. The fourth value is 0 here and 1 in Untagged,
// whose rows carry 0 in place of a tag.
constexpr LIBRARY_CHECK_ST Tagged(const char* name, uint64_t tag) {
    return {name, nullptr, tag, 0, 0, 0, 0, 0, 0};
}
constexpr LIBRARY_CHECK_ST Untagged(const char* name) {
    return {name, nullptr, 0, 1, 0, 0, 0, 0, 0};
}
constexpr LIBRARY_CHECK_ST Page(const char* name) {
    return Tagged(name, KxMagic::kTestPlugin);
}

} // namespace

// kStartupRows has to match the list: a row too many does not compile, while a row too few leaves
// an empty row at the end.
std::array<LIBRARY_CHECK_ST, kStartupRows> StartupTable() {
    return {{
        Tagged("groundwork.dll", KxMagic::kGroundwork),
        Tagged("setterstatus.dll", KxMagic::kSetterStatus),
        Tagged("enginelink.dll", KxMagic::kEngineLink),
        Tagged("rigbench.dll", KxMagic::kRigBench),
        Tagged("platedefs.dll", KxMagic::kPlateDefs),
        Untagged("squeeze2.dll"),
        Untagged("dibkit.dll"),
        Untagged("pixio1.dll"),
        Untagged(kWidgetsLibrary),
        Untagged(kRuntimeLibrary),
    }};
}

// Rows of test libraries that this system does not deliver keep their
// places: a library of that name that turns up is checked like the others.
std::array<LIBRARY_CHECK_ST, kComponentTestRows> ComponentTestTable() {
    return {{
        Page("calpage.dll"),     Page("laserpage.dll"),     Page("spinnerpage.dll"),
        Page("shutterpage.dll"), Page("screwpage.dll"),     Page("vacuumpage.dll"),
        Page("clamppage.dll"),   Page("coverpage.dll"),     Page("eeprompage.dll"),
        Page("fifopage.dll"),    Page("videopage.dll"),     Page("registerpage.dll"),
        Page("thermopage.dll"),  Page("lamppage.dll"),      Page("rollerpage.dll"),
        Page("loaderpage.dll"),  Page("punchpage.dll"),     Page("bridgepage.dll"),
        Page("usbpage.dll"),     Untagged(kWidgetsLibrary), Untagged(kRuntimeLibrary),
    }};
}

std::array<LIBRARY_CHECK_ST, kSystemTestRows> SystemTestTable() {
    return {{
        Page("archivepage.dll"),
        Page("strippage.dll"),
        Page("diskpage.dll"),
        Page("networkpage.dll"),
        Page("modepage.dll"),
        Page("soundpage.dll"),
        Page("statuspage.dll"),
        Untagged(kWidgetsLibrary),
        Untagged(kRuntimeLibrary),
    }};
}

// On success the message is empty and no row is read. Otherwise rows with result 0 are passed
// over, so one bad row among ten gives one line, and two give two.
KxErrors::KxErrorT CheckLibraries(LIBRARY_CHECK_ST* rows, int count, const char* folder,
                                  std::string& message) {
    message.clear();
    const KxErrors::KxErrorT result = KxDLLTestMagic(folder, rows, count);
    if (result == KxErrors::e_NoError) return result;
    for (int i = 0; i < count; ++i) {
        const LIBRARY_CHECK_ST& row = rows[i];
        switch (row.result) {
        case 0:
            continue;
        case KxErrors::e_UnableToOpenLibrary:
            message += "Failed to load the Dynamic Linked Library: ";
            break;
        case 2034:
            message += "Failed to locate the procedure entry point in:  ";
            break;
        case KxErrors::e_BadMagicNumber:
            message += "The library is out of date or incompatible: ";
            break;
        default:
            message += "There was an error loading: ";
            break;
        }
        message += " ";
        // The file the folder holds (and the engineer looks for), not the
        // table's name of it.
        message += plat::module_file_name(row.fileName ? row.fileName : "");
        message += "\r\n";
    }
    return result;
}

KxErrors::KxErrorT CheckStartupLibraries(const char* folder, std::string& message) {
    // The table lives for this call alone, so the caller learns of the single rows through the
    // message.
    auto table = StartupTable();
    return CheckLibraries(table.data(), kStartupRows, folder, message);
}

} // namespace RigbenchTables
