#pragma once
// What the preferences and user dialogs do, without a window: the fields
// they show, the checks on OK and what is stored. The Qt dialogs of
// spoolcfg_ui show these forms and forward input; tests drive them
// directly. Message boxes go through the platform's notifier.
#include <string>
#include <vector>

#include "spool/users.h"
#include "spoolcfg/dataset.h"

namespace spoolcfg {

// The General Preferences dialog.
class GeneralPrefsForm {
public:
    explicit GeneralPrefsForm(DataSet& data);

    // Re-reads "Preferences.cfg" and fills the fields.
    void Open();
    // The line under "Interpreting File Names".
    std::string RipText() const;
    // Reads the port field after a change.
    void PortChanged();
    // The program path cut out of the plate search field (for the chooser).
    std::string PlateSearchProgram() const;
    // The chooser's result, written back in double quotes.
    void SetPlateSearchProgram(const std::string& path);
    // Checks the three numbers (settle time 1..1200, truncation 10..1000000,
    // kept lines 1..truncation-1), takes the texts and writes the file.
    // False (dialog stays open) on the first failed check; `failedField` is
    // then 0, 1 or 2.
    bool Accept(int* failedField = nullptr);

    std::string settle;
    std::string maxLog;
    std::string minLog;
    std::string recipients;
    std::string plateSearch;
    std::string port;
    bool honourSubdirs = true;

private:
    DataSet& data_;
};

// The File Naming Convention dialog.
class JobNamesForm {
public:
    // `caption` is the program's, for the boxes of the mask checks.
    JobNamesForm(SpoolerGlobals& globals, std::string caption);

    void SetAutomatic(bool automatic);
    // Choosing a RIP row fills the mask fields.
    void ChooseRow(int row);
    // Checks and stores the masks in the settings record; false with a stop
    // box when a mask is shorter than 3 or longer than 64 characters.
    bool Accept();

    static const char* HelpText();

    bool automatic = true;
    int row = 0;
    std::string jobMask;
    std::string colourMask;

private:
    SpoolerGlobals& globals_;
    std::string caption_;
};

// The Administration dialog: the user table and the log-in switch.
class AdministrationForm {
public:
    explicit AdministrationForm(DataSet& data);

    void Open();
    std::vector<std::string> Names() const;
    // Removes the users at these list positions.
    void Delete(std::vector<int> selected);
    // Writes the users file and then the log-in switch (off while there
    // are no users); false, with the switch left as it was, when the users
    // could not be written.
    bool Accept();

    std::vector<spool::UserEntry> users;
    bool requireLogin = false;

private:
    DataSet& data_;
};

// The User dialog for a new user (index -1) or an existing one. The stored
// password is a hash and cannot be shown: while `keepPassword` is set (an
// existing user whose password fields were not edited) the password stays;
// once edited, the fields give the new password, empty included.
class UserForm {
public:
    UserForm(std::vector<spool::UserEntry>& users, int index);

    std::string Caption() const;
    // Letters and digits only, cut to 32 characters (33 in the password
    // fields).
    static std::string CleanName(const std::string& text);
    static std::string CleanPassword(const std::string& text);
    // The checks of OK; on success the user is stored (hashed) in the table.
    // A failure shows its box captioned "Error"; a mismatch empties both
    // password fields and sets `mismatched`.
    bool Accept();

    std::string name;
    std::string password;
    std::string confirm;
    bool keepPassword = false;
    bool mismatched = false; // the last Accept failed on the confirmation

private:
    std::vector<spool::UserEntry>& users_;
    int index_;
};

} // namespace spoolcfg
