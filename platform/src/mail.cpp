// Building MIME messages and handing them to a sendmail-compatible program.
#include "platform/mail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/profile.h"
#include "platform/runtime.h"

// Passed to posix_spawn, so the mail program runs with this process's environment.
extern char** environ;

namespace plat {
namespace {

// Exit status that send_mail reports as logon_failed rather than as a general failure.
constexpr int kExitNoPermission = 77;
constexpr std::size_t kBase64Line = 76;
constexpr std::size_t kQpLine = 76;

// Guards the handler kept in compose_handler().
std::mutex g_compose_lock;
// A static inside the function, so it is constructed on first use, even if that comes from another
// file's static initialiser.
MailComposeHandler& compose_handler() {
    static MailComposeHandler handler;
    return handler;
}

// The regular-file test is needed because X_OK also succeeds for a folder that may be entered.
bool is_executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Looks a program up as a shell does: a name with a slash is taken as a path, any other is tried
// in each PATH folder in order. Returns "" when nothing fits.
std::string find_in_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return is_executable(program) ? program : "";
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // The comparison includes the end, so that a trailing colon yields one last empty entry.
    while (at <= folders.size()) {
        const std::size_t end = folders.find(':', at);
        std::string folder = folders.substr(at, end == std::string::npos ? end : end - at);
        // An empty entry in PATH stands for the current folder.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        if (is_executable(candidate)) return candidate;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four characters of six bits. A remainder of one or two bytes is
// padded with "=": "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) |
                           (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < data.size()) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < data.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Cuts the encoded text into lines of 76 characters, each ended by a line break. Empty data gives
// no line at all.
std::string base64_lines(const std::string& data) {
    const std::string encoded = base64(data);
    std::string out;
    for (std::size_t at = 0; at < encoded.size(); at += kBase64Line)
        out += encoded.substr(at, kBase64Line) + "\n";
    return out;
}

// Gives the quoted-printable form, such as "=3D" for "="; file_name_parameter drops the "=" and
// puts "%" there.
std::string hex_byte(unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    return std::string{'=', hex[c >> 4], hex[c & 15]};
}

// Quoted-printable with hard line breaks where the text has them (LF, CR LF
// or CR) and soft breaks that keep every line within 76 characters. A dot
// that begins a line is encoded, so no line is a lone ".".
std::string quoted_printable(const std::string& text) {
    std::string out;
    std::string line;
    // A soft break ends the line with "=", which the reader removes together with the line break,
    // so the text is joined again.
    auto flush_line = [&](bool hard) {
        out += line;
        out += hard ? "\n" : "=\n";
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break, so its LF is skipped.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            flush_line(true);
            continue;
        }
        // Blanks at the end of a line may be lost on the way, so there they are encoded; elsewhere
        // they stay readable.
        const bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
        std::string piece;
        if ((c == ' ' || c == '\t') && !at_line_end)
            piece = std::string(1, static_cast<char>(c));
        else if (c >= 33 && c <= 126 && c != '=' && !(c == '.' && line.empty()))
            piece = std::string(1, static_cast<char>(c));
        else
            piece = hex_byte(c);
        // One column is kept free for the "=" of a soft break. With 73 characters in the line,
        // "=3D" would make 76, more than 75, so the line is broken first and an encoded byte is
        // never split.
        if (line.size() + piece.size() > kQpLine - 1) flush_line(false);
        line += piece;
    }
    // The line break before the next boundary ends the last line.
    return out + line;
}

// True for printable ASCII and for empty text. A tab or line break makes it false, so such text is
// encoded and cannot start a new header line.
bool plain_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Unlike plain_ascii, this lets bytes from 0x80 up pass, so UTF-8 names are accepted.
bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// RFC 2047 encoded words of whole characters, joined by folding white space.
std::string encoded_words(const std::string& text) {
    // 39 bytes give 52 characters; with the 10 before and 2 after them a word has 64, within the
    // 75 that RFC 2047 allows.
    constexpr std::size_t kChunk = 39; // 52 base64 characters a word
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size()) {
            const std::size_t len = utf8_length(static_cast<unsigned char>(text[end]));
            // Stops before a character that would not fit whole, since each word must decode by
            // itself. The test on `end` lets every word take at least one character, so the loop
            // always moves on.
            if (end + len - at > kChunk && end > at) break;
            end = std::min(text.size(), end + len);
        }
        if (!out.empty()) out += "\n ";
        out += "=?utf-8?B?" + base64(text.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

// Plain text goes out as it is unless it nears the 998 characters a mail line may have; encoding
// then allows it to be folded.
std::string header_text(const std::string& text) {
    if (plain_ascii(text) && text.size() < 900) return text;
    return encoded_words(text);
}

// Plain names are quoted, with a backslash before quotes and backslashes, so a comma in "Doe,
// Jane" does not split the recipient in two. Other names become encoded words, which must not
// stand inside quotes.
std::string display_name(const std::string& name) {
    if (!plain_ascii(name)) return encoded_words(name);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A recipient without the blanks around it, as a mail program resolves it.
std::string without_blanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Refuses characters that have a meaning in an address list, so one entry cannot name a second
// recipient or add a header line. It does not check that the address has an "@" or exists.
bool valid_address(const std::string& address) {
    if (address.empty() || has_control(address)) return false;
    return address.find_first_of(" \t<>,;\"()\\") == std::string::npos;
}

// The shown file name of an attachment as a header parameter.
std::string file_name_parameter(const char* key, const std::string& name) {
    bool simple = plain_ascii(name);
    for (char c : name)
        if (c == '"' || c == '\\') simple = false;
    // The simple form is used when nothing needs escaping. Otherwise the extended form writes
    // bytes as %XX: "ä.txt" in UTF-8 under the key "name" becomes name*=utf-8''%C3%A4.txt.
    if (simple) return std::string(key) + "=\"" + name + "\"";
    std::string out = std::string(key) + "*=utf-8''";
    for (unsigned char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex_byte(c).substr(1);
        }
    }
    return out;
}

// Cuts at either kind of slash, so paths written in the Windows manner work too.
std::string base_name(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The date in the form RFC 5322 asks for, independent of the locale.
std::string mail_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    // Minutes east of UTC. The sign is printed apart from the digits: -210 gives "-0330", from 210
    // / 60 = 3 and 210 % 60 = 30.
    const long offset = t.tm_gmtoff / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  days[t.tm_wday % 7], t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return text;
}

// The text begins with "=_", which neither encoder can produce: quoted-printable follows "=" with
// a hex digit or a line break, and base64 has no "_". A part's encoded body therefore cannot
// contain the boundary.
std::string make_boundary() {
    std::random_device device;
    std::mt19937_64 random(device());
    char text[64];
    std::snprintf(text, sizeof text, "=_plate_%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
}

// Runs the program with the message on its standard input; its exit status,
// or -1 (last error set) when it could not be started.
thread_local std::string g_last_mail_error;

// What the program wrote to its error stream, its last line first cut to a
// readable size; "" when it wrote nothing.
std::string ReadBack(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    // The program wrote through a copy of this descriptor that shares its position, so reading has
    // to begin with the rewind above.
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 16);)
        text.append(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // Keeps the end of the text, where a program usually states its final error.
    if (text.size() > 1024) text = text.substr(text.size() - 1024);
    return text;
}

// The message is written to a memory file before the program starts. With a pipe, both sides could
// block if the program stopped reading; here it simply finds a complete input.
int run_program(const std::string& program, const std::string& message) {
    const int input = ::memfd_create("mail", MFD_CLOEXEC);
    if (input < 0) {
        set_last_error_from_errno();
        return -1;
    }
    std::size_t done = 0;
    while (done < message.size()) {
        const ssize_t n = ::write(input, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_last_error_from_errno();
            ::close(input);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::lseek(input, 0, SEEK_SET);
    // The program's error stream is kept, so that a failed send can say why.
    const int errors = ::memfd_create("mail-errors", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by adddup2 lose the close-on-exec flag, so the program keeps them while the
    // originals vanish.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    // Without the memory file for errors the mail is still sent; the program then writes to our
    // own error stream.
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, 2);
    // "-t" makes the program take the recipients from the To header, and "-i" keeps a line with a
    // single dot from ending the message.
    std::string arg0 = program, arg1 = "-t", arg2 = "-i";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input);
    if (rc != 0) {
        if (errors >= 0) ::close(errors);
        g_last_mail_error =
            "the mail program " + program + " could not be started: " + std::strerror(rc);
        // posix_spawn returns its error rather than setting errno.
        set_last_error_from_errno(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            set_last_error_from_errno();
            if (errors >= 0) ::close(errors);
            return -1;
        }
    }
    // A program killed by a signal gives 128 plus its number, as in a shell: signal 9 gives 137.
    // The code is never negative, so it cannot be mistaken for the -1 of a failed start.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status)
                                       : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (code != 0) {
        const std::string said = errors >= 0 ? ReadBack(errors) : std::string();
        g_last_mail_error =
            said.empty() ? "the mail program ended with status " + std::to_string(code) : said;
    }
    if (errors >= 0) ::close(errors);
    return code;
}

} // namespace

// The text belongs to the calling thread's latest send_mail. It is empty after success or a
// cancelled message, and also when a system call failed before or after the start; then only the
// last error tells.
std::string last_mail_error() {
    return g_last_mail_error;
}

// The environment variable wins over the user's configuration folder, and an empty value counts as
// unset.
std::string mail_settings_file() {
    if (const char* file = std::getenv("PLATE_MAIL_SETTINGS"); file && *file) return file;
    return user_config_dir() + "/plate/mail.ini";
}

// The settings are read anew on each call, so a change takes effect without a restart. The result
// is "" both when no program is named and when the named one cannot be found or run.
std::string mail_program() {
    char program[4096] = "";
    const std::string file = mail_settings_file();
    get_private_profile_string("MAIL", "Program", "", program, sizeof program, file.c_str());
    return program[0] ? find_in_path(program) : std::string();
}

bool mail_available() {
    return !mail_program().empty();
}

// Writes the headers, the text part and one part for each attachment into `out`. Recipients are
// checked before anything is written, and a failure leaves `out` empty with the reason in `error`.
// Attachments are held in memory whole, together with their encoded form.
bool build_mime_message(const MailMessage& message, std::string& out, std::string& error) {
    out.clear();
    error.clear();
    std::string to;
    for (const MailRecipient& r : message.recipients) {
        // Mends refused sends: a list such as "a@x; b@x", or a command's
        // argument text, names its recipients with blanks around them.
        const std::string address = without_blanks(r.address.empty() ? r.name : r.address);
        // Blank entries, such as those left by a trailing separator in a list, are passed over
        // rather than refused.
        if (address.empty()) continue;
        if (!valid_address(address) || has_control(r.name)) {
            error = "The recipient \"" + r.name + "\" <" + r.address + "> cannot be addressed";
            return false;
        }
        // Each further recipient goes on a line of its own; the leading blank marks it as a
        // continuation of the To header.
        if (!to.empty()) to += ",\n ";
        const std::string name = without_blanks(r.name);
        // Without a separate address, the name has already served as the address and is not shown
        // a second time.
        to +=
            r.address.empty() || name.empty() ? address : display_name(name) + " <" + address + ">";
    }
    if (to.empty()) {
        error = "The message has no recipients";
        return false;
    }
    const std::string boundary = make_boundary();
    out += "To: " + to + "\n";
    out += "Subject: " + header_text(message.subject) + "\n";
    out += "Date: " + mail_date() + "\n";
    out += "MIME-Version: 1.0\n";
    out += "Content-Type: multipart/mixed;\n boundary=\"" + boundary + "\"\n\n";
    out += "This is a message in MIME format.\n";
    out += "--" + boundary + "\n";
    out += "Content-Type: text/plain; charset=utf-8\n";
    out += "Content-Transfer-Encoding: quoted-printable\n\n";
    out += quoted_printable(message.text);
    for (const MailAttachment& a : message.attachments) {
        std::ifstream in(a.path, std::ios::binary);
        if (!in) {
            error = "The attachment \"" + a.path + "\" cannot be read";
            out.clear();
            return false;
        }
        // Read in pieces: a file that opens but cannot be read (a folder)
        // then leaves the stream bad, where reading through its buffer
        // directly threw out of the call.
        std::string data;
        char chunk[8192];
        // The last short piece makes read fail but still leaves a count, which is why gcount is
        // tested as well.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            data.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Reaching the end sets only the eof and fail bits; bad means a real read error.
        if (in.bad()) {
            error = "The attachment \"" + a.path + "\" cannot be read";
            out.clear();
            return false;
        }
        const std::string shown = a.name.empty() ? base_name(a.path) : a.name;
        // The line break before the dashes belongs to the boundary, not to the part above it.
        out += "\n--" + boundary + "\n";
        out +=
            "Content-Type: application/octet-stream; " + file_name_parameter("name", shown) + "\n";
        out += "Content-Transfer-Encoding: base64\n";
        out +=
            "Content-Disposition: attachment; " + file_name_parameter("filename", shown) + "\n\n";
        out += base64_lines(data);
    }
    out += "\n--" + boundary + "--\n";
    return true;
}

// Returns the former handler so that the caller can put it back. An empty handler makes send_mail
// skip the compose step.
MailComposeHandler set_mail_compose_handler(MailComposeHandler handler) {
    std::lock_guard<std::mutex> guard(g_compose_lock);
    MailComposeHandler previous = std::move(compose_handler());
    compose_handler() = std::move(handler);
    return previous;
}

// Finds the program, lets the compose handler edit or cancel a copy of the message, builds the
// text and runs the program. The program is looked up first, so the user is not asked to compose a
// message that cannot be sent.
MailResult send_mail(const MailMessage& message, bool compose) {
    g_last_mail_error.clear();
    const std::string program = mail_program();
    if (program.empty()) {
        g_last_mail_error = "no mail program is configured";
        set_last_error(kErrFileNotFound);
        return MailResult::not_available;
    }
    // The handler works on this copy; the caller's message stays as it was.
    MailMessage composed = message;
    if (compose) {
        MailComposeHandler handler;
        {
            std::lock_guard<std::mutex> guard(g_compose_lock);
            // Copied under the lock but called outside it, so a handler that stays open for long
            // does not block other threads and may itself set a new handler.
            handler = compose_handler();
        }
        if (handler && !handler(composed)) {
            set_last_error(kErrCancelled);
            return MailResult::cancelled;
        }
    }
    std::string text, error;
    if (!build_mime_message(composed, text, error)) {
        g_last_mail_error = error;
        set_last_error(kErrInvalidParameter);
        return MailResult::bad_message;
    }
    const int status = run_program(program, text);
    // run_program has already set the last error. A positive status means that the program ran and
    // refused the message.
    if (status < 0) return MailResult::start_failed;
    if (status == 0) return MailResult::sent;
    return status == kExitNoPermission ? MailResult::logon_failed : MailResult::failed;
}

} // namespace plat
