#pragma once
// The users file ("Users.cfg" in the spool home): who may log in to the
// console and with which password.
//
// One user a line: the name, one blank and the stored password. Passwords
// are stored as salted hashes in the system's crypt form ("$y$..."); older
// files hold the password as hexadecimal text (two digits of length, then
// two per character; some without the length), which still verifies and is replaced by a hash the
// next time the file is written. The file is private to its owner (0600).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

// Names and passwords hold letters and digits only, at most 32 of them.
constexpr std::size_t kMaxUserText = 32;

struct UserEntry {
    std::string name;
    std::string stored; // "$y$..." or the older hexadecimal form
};

struct UsersFile {
    std::vector<UserEntry> users;
    // One text for each entry that was skipped (bad encoding, over-long word,
    // a name without a password).
    std::vector<std::string> skipped;
};

// Parses the file's text. Never fails; what cannot be used is skipped.
UsersFile ParseUsers(std::string_view text);
// The text written for the users: "name stored" lines with CR LF.
std::string FormatUsers(const std::vector<UserEntry>& users);

// The password of an older hexadecimal entry, or nothing when the word does
// not decode: its first two characters must be hexadecimal digits (their
// value is not used), and each further pair of digits is one character.
std::optional<std::string> DecodeLegacyPassword(std::string_view word);
// True for a stored password in the crypt form.
bool IsHashed(std::string_view stored);
// A new salted hash of the password; empty when hashing failed.
std::string HashPassword(std::string_view password);
// True when the password matches the stored form (hash or older form).
bool VerifyPassword(std::string_view stored, std::string_view password);

// Keeps letters and digits, at most `limit` of them.
std::string CleanUserText(std::string_view text, std::size_t limit = kMaxUserText);

// Index of the user with that name, letter case ignored; -1 when absent.
int FindUser(const std::vector<UserEntry>& users, std::string_view name);

// Reads the file; false when it cannot be read (the result is then empty).
bool LoadUsers(const std::string& path, UsersFile& out);
// Writes the users, hashing every entry that is still in the older form.
// Returns 0 or the system's error number.
uint32_t SaveUsers(const std::string& path, std::vector<UserEntry>& users);
// True when any entry is in the older form.
bool NeedsRehash(const std::vector<UserEntry>& users);

// The console's log-in check: true when the file holds the name (any case)
// with this password (exact).
bool CheckLogIn(const std::string& path, std::string_view name, std::string_view password);

} // namespace spool
