#pragma once
// Application profiles: a folder that dresses a program for a customer with
// a splash bitmap ("*Splash.bmp"), an icon (the first image of a "*.ico"
// file) and identity strings ("*Profile.cfg": lines "SYSTEM_NAME = ...",
// "PRODUCT_NAME", "ABBREVIATED_SYSTEM_NAME", "VERSION_NUMBER",
// "COMPANY_NAME", found as the keyword look-ups of KxFileTools.h find them).
// Every part is optional; only a file that is there but cannot be used fails
// the load, with one composed message.
//
// The module keeps one store of what it loaded (process-wide, no lock:
// profiles are loaded one at a time on one thread). A record filled by
// LoadCustomisation shares the bitmap and icon handles with the store;
// either may release them (KxUiHandles.h).
#include <cstdint>

#include "KxUiHandles.h"

namespace kxsup {

constexpr int kKxProfileText = 261;  // 260 characters and the terminator
constexpr int kKxProfileError = 263; // the record's error text

struct KxCustomisation {
    // In: kKxBitmapNotWanted / kKxIconNotWanted when that part is not
    // wanted, anything else to load it. Out: the handle or null.
    HBITMAP splashBitmap;
    HICON applicationIcon;
    char companyName[kKxProfileText];
    char systemName[kKxProfileText];
    char abbreviatedName[kKxProfileText];
    char productName[kKxProfileText];
    char versionNumber[kKxProfileText];
    char errorText[kKxProfileError];
    int32_t splashLoaded;
    int32_t iconLoaded;
    int32_t companyNamePresent;
    int32_t systemNamePresent;
    int32_t abbreviatedNamePresent;
    int32_t productNamePresent;
    int32_t versionNumberPresent;
    int32_t filled; // always 1 after LoadCustomisation
};

// Loads the folder and fills the record; 1, or 0 with the message in the
// record's error text (cut to 262 characters).
int32_t LoadCustomisation(KxCustomisation* record, HINSTANCE instance, const char* folder);
// Releases the record's bitmap and icon when its flags say loaded.
void FreeCustomisation(KxCustomisation* record);
int32_t LoadProfileResources(HINSTANCE instance, const char* folder, int32_t splashWanted,
                             int32_t iconWanted);
// The store's message, null when empty.
const char* GetCustomisationError();
// A bitmap of the ".BMP" file, `text` emptied; null with "<path> does not
// contain a valid DIB" in `text` (of `size` bytes).
HBITMAP LoadDibSection(const char* path, char* text, uint32_t size);
void FreeProfileResources();

int32_t HaveSplashBitmap();
int32_t HaveApplicationIcon();
int32_t HaveCompanyName();
int32_t HaveProductName();
int32_t HaveSystemName();
int32_t HaveAbbreviatedName();
int32_t HaveVersionNumber();
HBITMAP GetSplashBitmap();
HICON GetApplicationIcon();
// The strings, null when empty.
const char* GetCompanyName();
const char* GetProductName();
const char* GetSystemName();
const char* GetAbbreviatedName();
const char* GetVersionNumber();

} // namespace kxsup
