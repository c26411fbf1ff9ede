#pragma once
// The string table of groundwork_ui: titles, labels and messages of its
// controls and dialogs, by id.
#include "KxCString.h"
#include "KxUiTypes.h"

enum : UINT {
    IDS_KX_CHOOSE_FOLDER = 4096,
    IDS_KX_CHOOSE_PRINTER = 4097,
    IDS_KX_CHOOSE_FILE = 4098,
    IDS_KX_CHOOSE_COMPUTER = 4099,
    IDS_KX_NO_STATUS_DETAIL = 4103,
    IDS_KX_INVALID_PLATE = 4105,
    IDS_KX_WIDTH = 4106,
    IDS_KX_HEIGHT = 4107,
    IDS_KX_THICKNESS = 4108,
    IDS_KX_TYPE = 4109,
    IDS_KX_POSITIVE = 4110,
    IDS_KX_NEGATIVE = 4111,
    IDS_KX_POWER = 4112,
    IDS_KX_ENERGY_UNITS = 4113,
    IDS_KX_PERCENT = 4114,
    IDS_KX_CASSETTE = 4115,
    IDS_KX_MIN = 4116,
    IDS_KX_MAX = 4117,
    IDS_KX_VALUE = 4118,
    IDD_KX_WARNING = 149,
};

// The text of an id; empty for an id the table does not hold.
KxCString KxLoadString(UINT id);
