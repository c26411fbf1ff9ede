/*
 * Keeps the console's users: parses and formats the users file, hashes and verifies passwords, and
 * answers log-in checks. ParseUsers and FormatUsers deal only in text, while LoadUsers and
 * SaveUsers join them to the file functions. A stored password passes through unchanged until
 * SaveUsers turns older entries into hashes, so every check has to handle both forms, which
 * VerifyPassword does. CheckLogIn reads the file afresh each time, so a saved change counts from
 * the next log-in.
 */
#include "spool/users.h"

#include <crypt.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "spool/fields.h"
#include "spool/textfile.h"

namespace spool {
namespace {

// Longest words kept from a file: a name of the dialog's size, an older
// entry of 32 characters (2 + 64 hexadecimal digits) and a crypt string.
constexpr std::size_t kMaxLegacyWord = 2 + 2 * kMaxUserText;
// CRYPT_OUTPUT_SIZE counts the closing NUL, which a word from the file does not have.
constexpr std::size_t kMaxHashWord = CRYPT_OUTPUT_SIZE - 1;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Line ends are blanks like any other here, so words are paired by their order and not by the line
// they stand on.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && Blank(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !Blank(text[i]))
            ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Every byte is compared even after a difference, so the time taken does not tell how much of a
// password or hash was right. Only a difference in length ends it early.
bool SameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

namespace {

// The characters of a run of hexadecimal digit pairs; nothing when a digit is
// not hexadecimal or the last pair is incomplete.
std::optional<std::string> HexCharacters(std::string_view digits) {
    // "4142" gives "AB", while "414" gives nothing because its last pair is incomplete.
    std::string text;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]);
        const int low = i + 1 < digits.size() ? HexDigit(digits[i + 1]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

} // namespace

std::optional<std::string> DecodeLegacyPassword(std::string_view word) {
    // Two length digits (hexadecimal, their value not used), then one pair
    // of digits per character to the end of the word.
    if (word.size() < 2 || HexDigit(word[0]) < 0 || HexDigit(word[1]) < 0) return std::nullopt;
    // For "024142" the "02" is passed over and "4142" decodes to "AB".
    return HexCharacters(word.substr(2));
}

// "$" is not a hexadecimal digit, so no decodable older entry can be taken for a hash. Any crypt
// method passes, not only the "$y$" that new hashes use.
bool IsHashed(std::string_view stored) {
    return stored.size() > 1 && stored[0] == '$';
}

std::string HashPassword(std::string_view password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 asks for the method's default cost, and null random bytes make the library draw
    // the salt from the system, so the same password hashes differently each time.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return {};
    // crypt_data is large, so it lives on the heap and not on the stack; crypt_r requires it to be
    // zeroed before its first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const std::string phrase(password);
    const char* hash = crypt_r(phrase.c_str(), setting, data.get());
    // On failure crypt_r may return a text beginning with "*" instead of null, so the first
    // character is tested too. Without that, the failure mark would be stored as a password.
    if (!hash || hash[0] != '$') return {};
    return hash;
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
    if (IsHashed(stored)) {
        if (stored.size() > kMaxHashWord) return false;
        auto data = std::make_unique<crypt_data>();
        std::memset(data.get(), 0, sizeof(crypt_data));
        const std::string phrase(password);
        // The stored hash doubles as the setting: it begins with the method, cost and salt, and
        // hashing the right password with them gives the same string again.
        const std::string setting(stored);
        const char* hash = crypt_r(phrase.c_str(), setting.c_str(), data.get());
        return hash && hash[0] == '$' && SameBytes(hash, stored);
    }
    const auto decoded = DecodeLegacyPassword(stored);
    return decoded && SameBytes(*decoded, password);
}

UsersFile ParseUsers(std::string_view text) {
    UsersFile file;
    const auto words = Words(text);
    std::size_t i = 0;
    // Words are taken two at a time, and a skipped entry still advances by both of its words, so
    // the pairs after it stay in step.
    for (; i + 1 < words.size(); i += 2) {
        const std::string_view name = words[i];
        const std::string_view stored = words[i + 1];
        if (name.size() > kMaxUserText) {
            file.skipped.push_back("user name longer than 32 characters: \"" +
                                   std::string(name.substr(0, kMaxUserText)) + "...\"");
            continue;
        }
        if (IsHashed(stored)) {
            // Checked by form because the limits differ: an older entry may have 66 characters, 2
            // for the length and 64 for 32 characters, while a hash may be longer.
            if (stored.size() > kMaxHashWord) {
                file.skipped.push_back("password hash too long for user \"" + std::string(name) +
                                       "\"");
                continue;
            }
        } else if (stored.size() > kMaxLegacyWord) {
            file.skipped.push_back("password too long for user \"" + std::string(name) + "\"");
            continue;
        } else if (!DecodeLegacyPassword(stored)) {
            file.skipped.push_back("password of user \"" + std::string(name) +
                                   "\" does not decode");
            continue;
        }
        file.users.push_back({std::string(name), std::string(stored)});
    }
    // Reached with a word left over only when their number is odd: with five words the loop uses
    // four and the fifth is a name alone.
    if (i < words.size())
        file.skipped.push_back("user \"" + std::string(words[i].substr(0, kMaxUserText)) +
                               "\" has no password");
    return file;
}

std::string FormatUsers(const std::vector<UserEntry>& users) {
    std::string text;
    for (const UserEntry& user : users)
        text += user.name + " " + user.stored + "\r\n";
    return text;
}

// Dropped characters do not count towards the limit: "a-b-c" with a limit of 2 gives "ab".
std::string CleanUserText(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// The first match wins when names differ only in letter case. The index holds only until the list
// is changed.
int FindUser(const std::vector<UserEntry>& users, std::string_view name) {
    for (std::size_t i = 0; i < users.size(); ++i)
        if (EqualsNoCase(users[i].name, name)) return static_cast<int>(i);
    return -1;
}

bool LoadUsers(const std::string& path, UsersFile& out) {
    out = {};
    const auto text = ReadWholeFile(path);
    if (!text) return false;
    out = ParseUsers(*text);
    return true;
}

bool NeedsRehash(const std::vector<UserEntry>& users) {
    for (const UserEntry& user : users)
        if (!IsHashed(user.stored)) return true;
    return false;
}

// The hashing is done on a copy, and the caller's list takes it over only after the file is
// written. On any failure both the list and its older entries stay as they were.
uint32_t SaveUsers(const std::string& path, std::vector<UserEntry>& users) {
    std::vector<UserEntry> written = users;
    for (UserEntry& user : written) {
        if (IsHashed(user.stored)) continue;
        const auto password = DecodeLegacyPassword(user.stored);
        std::string hash = HashPassword(password.value_or(""));
        if (hash.empty()) return 1; // crypt failed: keep the file as it is
        user.stored = std::move(hash);
    }
    ReplaceOptions options;
    options.mode = 0600;
    // Without this an existing file would keep its own mode, and one that others can read would
    // stay so after the hashes are written.
    options.force_mode = true;
    const uint32_t rc = ReplaceFile(path, FormatUsers(written), options);
    if (rc == 0) users = std::move(written);
    return rc;
}

// The typed texts go through the same cleaning and length limit as names and passwords are held
// to. An unreadable file lets nobody in, and neither does an entry that ParseUsers skipped.
bool CheckLogIn(const std::string& path, std::string_view name, std::string_view password) {
    UsersFile file;
    if (!LoadUsers(path, file)) return false;
    const std::string cleanName = CleanUserText(name);
    const std::string cleanPassword = CleanUserText(password);
    // A name match with a wrong password does not end the search, so when a name occurs twice
    // either entry's password is accepted.
    for (const UserEntry& user : file.users)
        if (EqualsNoCase(user.name, cleanName) && VerifyPassword(user.stored, cleanPassword))
            return true;
    return false;
}

} // namespace spool
