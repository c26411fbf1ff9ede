/*
 * Holds the page's texts in one constant table keyed by number and gives access by single lookup
 * or by a walk over the whole table. CalString() and ForEachCalString() both go through Table(),
 * so they see the same entries and the same pointers. The texts are handed out raw: filling in
 * placeholders is left to the caller, as Format() in CalRun.cpp does for "%s". Nothing changes
 * after the table has been built, so callers need no lock and release nothing.
 */
#include "CalStrings.h"

#include <map>

namespace calpage {
namespace {

// The map is built on the first call rather than at program start, so code that runs during static
// initialisation can already ask for a text. The language guarantees that this happens once, even
// when two threads make the first call together, which matters because the run and the window can
// be on different threads.
const std::map<unsigned, const char*>& Table() {
    // The order of entries here is free, since the map sorts by number, but numbers must be
    // unique: of two entries with the same number only one is kept, without an error. Placeholders
    // are part of the contract with callers; text 33 filled with text 34 reads "A problem was
    // encountered loading from the following boards:". Text 17 uses "%0.2f", which Format() would
    // not fill. Texts 1 and 30 share step 5, and 10 goes on at step 6 where 9 stops, so step
    // numbers must be edited in pairs.
    static const std::map<unsigned, const char*> table = {
        {2, "There was an error loading calibrations."},
        {13, "Loading calibrations please wait..."},
        {14, "Saving calibrations please wait..."},
        {15, "There was an error saving calibrations."},
        {19,
         "The GUID in the calibration does not match the GUID stored in the engine.\n \nThis is "
         "not neccessarily an error but may indicate one of the following:\n \n1)    You are "
         "saving a calibration to the engine for the first time.\n \n2)    The hardware in "
         "the engine has been replaced and you are restoring a previously archived "
         "calibration.\n \n3)    You may be attempting to install a calibration from another "
         "engine,\n      which may not neccessarily be compatible with this engine.\n \n \n"
         "Continue saving this calibration to the engine?"},
        {20, "The calibrations were successfully retrieved from file.\n \nDo you wish to save "
             "these to the engine?"},
        {21, "The calibrations loaded OK."},
        {22, "The calibrations saved OK."},
        {23, "The calibration save was cancelled."},
        {24, "The calibration is the wrong type."},
        {25, "The version of calibration you are saving does not match the version of the "
             "calibration on the engine.\nThis is not neccessarily an error but may indicate one "
             "of the following:\n \n1)    You are using a newer version of rigbench which stores "
             "additional information in your engine.\n \n2)    You are restoring an old version "
             "of software, and the engine calibration had been updated by the new software.\n \n"
             "In either case you are advised to ensure that the calibration values are correct "
             "after saving this calibration to the engine.\n \nContinue saving this calibration "
             "to the engine?"},
        {26, "WARNING: You are close to or have exceeded the number of times the engine EEprom "
             "can be safely written to.\nThis may mean data is improperly saved to the engine.\n "
             "\nYou are advised to contact your OEM.\n \nContinue Saving calibration to the "
             "engine?"},
        {27, "The calibration you are saving is not to the latest version.\n \nIt is advisable "
             "to transform this to the latest version but you may wish to archive a copy of this "
             "calibration first, especially if you wish to revert to an older copy of engine "
             "software.\n \nClick 'Yes' to transform this calibration and continue saving.\n \n"
             "Click 'No' to continue saving this calibration in its current format.\n \nClick "
             "cancel to abort the save."},
        {28, "There was an error transforming the calibration."},
        {29, "The calibration you loaded from the engine is not the latest version.\n \nIt is "
             "advisable to transform this to the latest version but you may wish to archive a "
             "copy of this calibration first, especially if you wish to revert to an older copy "
             "of engine software.\n \nDo you wish to transform this calibration and save back to "
             "the engine?"},
        {31, "At least one GUID is invalid or out of date on these boards: %s"},
        {33, "A problem was encountered %s the following boards:\n \n"},
        {34, "loading from"},
        {35, "saving to"},
        {36, "\n \n(All other calibrations were saved OK)"},
        {37, "\n \n(All other calibrations were loaded OK)"},
        {38, "Click on these arrows to switch to next or previous page."},
        {117, "Error:"},
        {119, "You are about to save default values to the engine.\n \nChoosing this option will "
              "save default values for ALL calibration settings, which may cause damage to the "
              "machine. DO NOT select this option if in doubt.\n \nContinue saving calibrations "
              "to engine?"},
        {1, "1)   Expose the Scaling Test Image with no Margins.\n     Ensuring you have properly "
            "registered the plate in the clamp.\n\n2)   Ensure you have selected the correct "
            "plate thickness on the plate parameters page.\n\n3)   If the image ruler begins "
            "exactly on the plate edge you do not need to apply any\n     correction so you can "
            "click on the cancel button.\n\n4)   If the horizontal image ruler falls off the "
            "plate read the ruler measurement where\n     it is at the plate edge. Click the 'I "
            "am using the image ruler' button and enter\n     the measurement in the reading "
            "box. After a short delay the software will re-calculate a\n     new value for the "
            "RHS Reference.\n\n5)   If the image ruler begins inside the plate take a measure "
            "using an accurate (steel)\n     ruler of the distance from the plate edge to the "
            "zero tick of the image ruler. Click the\n     'I am using my own ruler' button and "
            "enter the measurement in the reading box."},
        {30, "     After a short delay the software will re-calculate a new value for the RHS "
             "Reference.\n\n6)   When you are happy click on 'Finish'.\n"},
        {9, "1)   Expose the Scaling Test Image with no Margins.\n     Ensuring you have properly "
            "registered the plate in the clamp.\n\n2)   Ensure you have selected the correct "
            "plate thickness on the plate parameters page.\n\n3)   The Drum Reference is %s "
            "from the register plate edge.\n\n4)   If the vertical image ruler begins exactly on "
            "the Drum Reference you do not need to\n     apply any correction so you can click "
            "on the cancel button.\n\n5)   If the vertical image ruler begins above the Drum "
            "Reference read the ruler measurement\n     where it crosses the Drum Reference then "
            "click the 'I am using the image ruler' button\n     and enter the measurement in "
            "the reading box. After a short delay the software will\n     re-calculate the "
            "value for the Drum Start Angle."},
        {10, "\n6)   If the vertical image ruler begins below the drum reference, using an "
             "accurate (steel)\n     ruler, measure from the edge of the plate to the zero tick "
             "on the image ruler. Click\n     'I am using my own ruler' and enter the measurement "
             "in the reading box. After a short\n     delay the software will re-calculate the "
             "value for the Drum Start Angle.\n\n7)   When you are happy click on 'Finish' to "
             "accept the result.\n"},
        {11, "1)   Expose the Scaling Test Image with no Margins.\n     Ensuring you have "
             "properly registered the plate in the clamp.\n\n2)   Ensure you have correctly "
             "selected the plate thickness on the\n     Plate Parameters Tab.\n\n3)   Using an "
             "accurate (steel) rule measure the vertical image ruler, over as large\n     a "
             "distance as possible. The larger the distance you use the more accurate\n     the "
             "results.\n\n4)   Enter your measurements in the 'Image Ruler', and 'My own Rule' "
             "boxes. After a\n     short delay the software will re-calculate a new value for "
             "the Nominal Drum Radius.\n\n5)   When you are happy click on 'Finish'.\n"},
        {12, "Check either: 'Image Ruler' or 'My Own Ruler'."},
        {4, "Failed to get plate parameters."},
        {16, "The measurement is too small."},
        {17, "The value: %0.2f is less than the Plate In Clamp length: %0.2f"},
        {18, "WARNING: You have changed your Drum Start Angle by more than 10 degrees. This may "
             "not be an error but you are advised to check that you have specified the correct "
             "ruler and your value entered for the reading.\n \nClick OK to continue saving "
             "changes, or Cancel to return to the calculator."},
        {128, "Failed loading side%s bar parameters"},
        {129, "No Register Bar side selected."},
        {132, "Unimageable Plate In Clamp: %s"},
        {133, "Failed to read calibrations"},
        {134, "Select a register bar side.\n \nYou only need to perform this engine calibration "
              "using one side of the register bar.\n \nIt is recommended that you use the same "
              "side of the bar while making changes to the Drum Start Angle during any %s "
              "session."},
        {135, "Invalid unimageable plate in clamp."},
    };
    // Returning a reference avoids copying the map, and stays valid because the map has static
    // storage. The texts are string literals, so their pointers remain valid for the whole
    // program.
    return table;
}

} // namespace

// The result is never null. An unknown number such as 3 gives "", while 21 gives "The calibrations
// loaded OK." Callers rely on this: Format() reads the pattern up to its terminating zero without
// checking the pointer, and a std::string cannot be made from a null pointer.
const char* CalString(unsigned id) {
    const auto& table = Table();
    // Uses find() because it leaves the map untouched, whereas operator[] would insert an entry
    // for an unknown number and is not available on a const map.
    const auto it = table.find(id);
    // A missing entry is silent: a message box asked for with a wrong number appears without text,
    // so a new number needs its table entry as well.
    return it == table.end() ? "" : it->second;
}

// Visits the entries in ascending number, not in the order written above, and passes each text
// with its placeholders unfilled. The calls are made before this function returns. An empty fn
// throws std::bad_function_call at the first entry, and an exception from fn ends the walk.
void ForEachCalString(const std::function<void(unsigned id, const char* text)>& fn) {
    // The bindings refer to the map's own entries, so nothing is copied, and fn may keep the text
    // pointer after it returns.
    for (const auto& [id, text] : Table())
        fn(id, text);
}

} // namespace calpage
