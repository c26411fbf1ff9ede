#pragma once
// One application profile of the spool home ("<home>/Profile/<name>"):
// the identity texts of its profile file, an icon and, when asked for, a
// splash bitmap (KxCustomise.h). Texts a profile does not give are reported
// absent so that each program keeps its own defaults.
#include <QIcon>
#include <cstdint>
#include <string>

#include "KxCustomise.h"

namespace spoolprofile {

class AppProfile {
public:
    explicit AppProfile(bool want_splash = false);
    ~AppProfile();
    AppProfile(const AppProfile&) = delete;
    AppProfile& operator=(const AppProfile&) = delete;

    // Loads the profile folder; false with the reason in Error() when it
    // cannot be used (the texts are then all absent).
    bool Load(const std::string& folder);
    const std::string& Error() const { return error_; }

    // The texts of the profile file; "" when absent.
    std::string SystemName() const;
    std::string ProductName() const;
    std::string AbbreviatedName() const;
    std::string VersionNumber() const;
    std::string CompanyName() const;
    bool HasSystemName() const { return record_.systemNamePresent != 0; }
    bool HasProductName() const { return record_.productNamePresent != 0; }
    bool HasAbbreviatedName() const { return record_.abbreviatedNamePresent != 0; }
    bool HasOwnIcon() const { return record_.iconLoaded != 0; }
    bool HasSplash() const { return record_.splashLoaded != 0; }

    // The profile's icon, else the picture of the program file when Qt reads
    // one, else the default program image.
    QIcon Icon(const std::string& program_file) const;
    // Shows the splash bitmap for `ms`; false when the profile has none.
    bool ShowSplash(uint32_t ms) const;

private:
    void Reset();

    bool want_splash_;
    kxsup::KxCustomisation record_;
    std::string error_;
};

} // namespace spoolprofile
