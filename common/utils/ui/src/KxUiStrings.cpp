/*
 * Turns string ids into the English texts of the interface, from a table built on the first call
 * and only read afterwards.
 */
#include "KxUiStrings.h"

#include <map>

KxCString KxLoadString(UINT id) {
    static const std::map<UINT, const char*> table = {
        {IDS_KX_CHOOSE_FOLDER, "Choose Folder:"},
        {IDS_KX_CHOOSE_PRINTER, "Choose Printer:"},
        {IDS_KX_CHOOSE_FILE, "Choose File:"},
        {IDS_KX_CHOOSE_COMPUTER, "Choose Computer:"},
        {IDS_KX_NO_STATUS_DETAIL, "There is no detail for this status."},
        {IDS_KX_INVALID_PLATE, "Invalid Plate"},
        {IDS_KX_WIDTH, "Width"},
        {IDS_KX_HEIGHT, "Height"},
        {IDS_KX_THICKNESS, "Thickness"},
        {IDS_KX_TYPE, "Type"},
        {IDS_KX_POSITIVE, "Positive"},
        {IDS_KX_NEGATIVE, "Negative"},
        {IDS_KX_POWER, "Power "},
        {IDS_KX_ENERGY_UNITS, "uJ cm^2"},
        {IDS_KX_PERCENT, "%"},
        {IDS_KX_CASSETTE, "Cassette"},
        {IDS_KX_MIN, "min"},
        {IDS_KX_MAX, "max"},
        {IDS_KX_VALUE, "Value"},
    };
    auto it = table.find(id);
    // An unknown id gives an empty string, not an error, so a missing entry shows up only as blank
    // text in the interface.
    return it == table.end() ? KxCString() : KxCString(it->second);
}
