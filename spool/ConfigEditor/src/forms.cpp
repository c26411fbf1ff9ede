#include "spoolcfg/forms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/notify.h"
#include "spool/fields.h"
#include "spoolcfg/field_check.h"

namespace spoolcfg {

// ---- General Preferences -------------------------------------------------

GeneralPrefsForm::GeneralPrefsForm(DataSet& data) : data_(data) {}

void GeneralPrefsForm::Open() {
    data_.Get_SpoolerGlobals();
    // Mends a lost setting: the log-in switch Administration's OK chose
    // reaches Preferences.cfg only with the next write of the preferences;
    // until then this re-read of the file would drop it and that write would
    // store the old switch.
    if (data_.requireLoginChosen) data_.globals.requireLogin = *data_.requireLoginChosen;
    const SpoolerGlobals& g = data_.globals;
    settle = std::to_string(g.settleTime);
    maxLog = std::to_string(g.maxLogSize);
    minLog = std::to_string(g.minLogSize);
    recipients = g.logfileAddress;
    plateSearch = g.plateSearchApp;
    honourSubdirs = g.honourSubdirs;
    if (g.commsPort < 0) {
        port.clear();
    } else {
        char text[32];
        std::snprintf(text, sizeof text, g.commsPortHex ? "0x%X" : "%d", g.commsPort);
        port = text;
    }
}

std::string GeneralPrefsForm::RipText() const {
    const SpoolerGlobals& g = data_.globals;
    if (g.ripRow >= 0 && g.ripRow < static_cast<int>(kRipRows.size()))
        return std::string("My separation files are created and named automatically by ") +
               kRipRows[g.ripRow].name + ".";
    return "I have defined my own string masks for extracting the job name and separation colour "
           "from a separation's filename.";
}

void GeneralPrefsForm::PortChanged() {
    SpoolerGlobals& g = data_.globals;
    const std::size_t start = port.find_first_not_of(' ');
    if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(port[start]))) {
        g.commsPort = -1;
        return;
    }
    const std::string text = port.substr(start);
    unsigned hex = 0;
    int dec = 0;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x' &&
        std::sscanf(text.c_str() + 2, "%8X", &hex) == 1 && hex <= 0x7FFFFFFF) {
        g.commsPort = static_cast<int>(hex);
        g.commsPortHex = true;
    } else if (std::sscanf(text.c_str(), "%d", &dec) == 1) {
        g.commsPort = dec;
        g.commsPortHex = false;
    } else {
        g.commsPort = -1;
    }
}

std::string GeneralPrefsForm::PlateSearchProgram() const {
    std::size_t i = plateSearch.find_first_not_of(' ');
    if (i == std::string::npos) return {};
    if (plateSearch[i] == '"') {
        const std::size_t close = plateSearch.find('"', i + 1);
        return plateSearch.substr(i + 1,
                                  close == std::string::npos ? std::string::npos : close - i - 1);
    }
    return plateSearch.substr(i, plateSearch.find(' ', i) - i);
}

void GeneralPrefsForm::SetPlateSearchProgram(const std::string& path) {
    plateSearch = "\"" + path + "\"";
}

bool GeneralPrefsForm::Accept(int* failedField) {
    SpoolerGlobals& g = data_.globals;
    const std::string& caption = data_.Options().caption;
    auto fail = [&](int field) {
        if (failedField) *failedField = field;
        return false;
    };
    if (!CheckFieldValue(settle, &g.settleTime, 1, 1200, caption).taken) return fail(0);
    if (!CheckFieldValue(maxLog, &g.maxLogSize, 10, 1000000, caption).taken) return fail(1);
    if (!CheckFieldValue(minLog, &g.minLogSize, 1, g.maxLogSize - 1, caption).taken) return fail(2);
    std::string address = recipients;
    CheckFieldValue(address, &g.logfileAddress, 0, 260, caption);
    g.plateSearchApp =
        plateSearch.find_first_not_of(' ') == std::string::npos ? std::string() : plateSearch;
    g.honourSubdirs = honourSubdirs;
    PortChanged();
    data_.Store_SpoolerGlobals();
    return true;
}

// ---- File Naming Convention ----------------------------------------------

JobNamesForm::JobNamesForm(SpoolerGlobals& globals, std::string caption)
    : globals_(globals), caption_(std::move(caption)) {
    automatic = globals.ripRow >= 0;
    row = automatic ? globals.ripRow : 0;
    jobMask = globals.groupMask;
    colourMask = globals.sepIdMask;
}

void JobNamesForm::SetAutomatic(bool value) {
    automatic = value;
    if (automatic) ChooseRow(row);
}

void JobNamesForm::ChooseRow(int value) {
    if (value < 0 || value >= static_cast<int>(kRipRows.size())) return;
    row = value;
    jobMask = kRipRows[row].jobMask;
    colourMask = kRipRows[row].colourMask;
}

const char* JobNamesForm::HelpText() {
    return "Only attempt to create a string mask yourself if you are sure you know what you are "
           "doing.\r\n\r\nA mask is laid over the file name position by position: '1' takes the "
           "character at that position, '0' skips it, '>' repeats the previous mask character "
           "as often as needed to stretch the mask over the name, and any other character must "
           "occur at that position as written.\r\n\r\nWith the mask \"1>011.Tif\" the file "
           "\"RobbM22.Tif\" gives the job name \"Robb22\"; with the mask \"0>100.Tif\" it gives "
           "the colour letter \"M\".";
}

bool JobNamesForm::Accept() {
    std::string job = jobMask, colour = colourMask;
    if (automatic) {
        job = kRipRows[row].jobMask;
        colour = kRipRows[row].colourMask;
    }
    const char* problem = nullptr;
    if (job.size() < 3)
        problem = "The Job name mask is less than 3 characters long. Custom configured masks "
                  "should be a minimum of 3 characters.";
    else if (job.size() > 64)
        problem = "The Job name mask is longer than 64 characters. String masks are limited to 64 "
                  "characters.";
    else if (colour.size() < 3)
        problem = "The colour info mask is less than 3 characters long. Custom configured masks "
                  "should be a minimum of 3 characters.";
    else if (colour.size() > 64)
        problem = "The colour info mask is longer than 64 characters. String masks are limited to "
                  "64 characters.";
    if (problem) {
        plat::message_box(problem, caption_, plat::kMbIconError | plat::kMbTaskModal);
        return false;
    }
    globals_.groupMask = job;
    globals_.sepIdMask = colour;
    globals_.ripRow = automatic ? row : -1;
    return true;
}

// ---- Administration ------------------------------------------------------

AdministrationForm::AdministrationForm(DataSet& data) : data_(data) {}

void AdministrationForm::Open() {
    users = data_.LoadUserTable();
    requireLogin = data_.globals.requireLogin;
}

std::vector<std::string> AdministrationForm::Names() const {
    std::vector<std::string> names;
    for (const spool::UserEntry& user : users)
        names.push_back(user.name);
    return names;
}

void AdministrationForm::Delete(std::vector<int> selected) {
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    for (auto it = selected.rbegin(); it != selected.rend(); ++it)
        if (*it >= 0 && *it < static_cast<int>(users.size())) users.erase(users.begin() + *it);
}

bool AdministrationForm::Accept() {
    // The switch goes only with the users it needs: when the users file
    // cannot be written the switch stays as it was, or the console would ask
    // for a log-in that no user in the old file may pass.
    if (!data_.SaveUserTable(users)) return false;
    data_.globals.requireLogin = requireLogin && !users.empty();
    if (!users.empty()) {
        // The switch reaches Preferences.cfg with the next write of the
        // preferences; until then a re-read of the file keeps it.
        data_.requireLoginChosen = data_.globals.requireLogin;
        return true;
    }
    // Mends a lock-out. Users.cfg is written here at once, now empty; the
    // switch would reach Preferences.cfg only with the next write of the
    // preferences. Cancelling the configuration after this OK would leave
    // REQUIRE_LOGIN TRUE beside an empty Users.cfg: the console would ask for
    // a log-in that nobody can pass. So the switch an empty table forces off
    // is written at once as well; only when that write fails is it kept for
    // the next write of the preferences.
    if (data_.StoreRequireLogin(false))
        data_.requireLoginChosen.reset();
    else
        data_.requireLoginChosen = false;
    return true;
}

// ---- User ----------------------------------------------------------------

UserForm::UserForm(std::vector<spool::UserEntry>& users, int index) : users_(users), index_(index) {
    if (index_ >= 0 && index_ < static_cast<int>(users_.size()))
        name = users_[index_].name;
    else
        index_ = -1;
    keepPassword = index_ >= 0;
}

std::string UserForm::Caption() const {
    return index_ < 0 ? "Add user" : "Edit user";
}

std::string UserForm::CleanName(const std::string& text) {
    return spool::CleanUserText(text, spool::kMaxUserText);
}

std::string UserForm::CleanPassword(const std::string& text) {
    return spool::CleanUserText(text, spool::kMaxUserText + 1);
}

bool UserForm::Accept() {
    mismatched = false;
    const std::string userName = CleanName(name);
    const std::string pass = CleanName(password);
    const std::string again = CleanName(confirm);
    auto error = [](const char* text) {
        plat::message_box(text, "Error", plat::kMbOk | plat::kMbTaskModal);
        return false;
    };
    if (userName.empty()) return error("Please enter a username");
    for (std::size_t i = 0; i < users_.size(); ++i)
        if (static_cast<int>(i) != index_ && spool::EqualsNoCase(users_[i].name, userName))
            return error("The username already exists");
    const bool keep = index_ >= 0 && keepPassword;
    if (!keep && pass != again) {
        password.clear();
        confirm.clear();
        mismatched = true;
        return error("The confirmation doesn't match the password");
    }
    spool::UserEntry entry{userName, {}};
    if (keep) {
        entry.stored = users_[index_].stored;
    } else {
        entry.stored = spool::HashPassword(pass);
        if (entry.stored.empty()) return error("The password could not be stored");
    }
    if (index_ >= 0)
        users_[index_] = std::move(entry);
    else
        users_.push_back(std::move(entry));
    return true;
}

} // namespace spoolcfg
