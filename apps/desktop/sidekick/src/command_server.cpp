/*
 * Takes text commands from one local client at a time and carries them out. Serve accepts a
 * connection, checks its owner and hands it to ServeClient, which reads lines through a
 * LineReader, logs them and passes them trimmed to Dispatcher::Handle. Handle picks a handler by
 * the leading word; the handlers work through the settings, ProcessControl, the mail sink and the
 * browser sink. Answers go out through a send function that is set only while a client is
 * connected. Quit just sets a flag, which Serve looks at once the client has gone.
 */
#include "sidekick/command_server.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/socket_owner.h"
#include "sidekick/log.h"
#include "sidekick/process_control.h"
#include "sidekick/settings.h"

namespace sidekick {
namespace {

// The size of one receive, not a limit on a line: longer lines are gathered over several receives.
constexpr std::size_t kBufferSize = 1024;

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string TrimWhite(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsWhite(s[b]))
        ++b;
    while (e > b && IsWhite(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
// A folder counts as missing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

} // namespace

LineReader::LineReader(Receive receive, std::size_t max_line)
    : receive_(std::move(receive)), buffer_(kBufferSize), max_(max_line) {}

// Returns one line with its feed. Bytes after the feed stay in the buffer for the next call, so a
// single receive of "A\nB\n" serves two calls. At the end of the stream the rest is returned
// without a feed, and after that each call returns an empty line, which callers take as the end.
std::string LineReader::ReadLine() {
    std::string line;
    std::size_t length = 0;
    refused_ = false;
    while (true) {
        const char* from = buffer_.data() + begin_;
        const void* feed = std::memchr(from, '\n', end_ - begin_);
        const std::size_t take =
            feed ? std::size_t(static_cast<const char*>(feed) - from) + 1 : end_ - begin_;
        // A line past the bound is refused: only its first bytes are kept
        // (for the log) and the rest is read and dropped, so that one client
        // cannot make the helper hold a line of any length.
        length += take;
        // The length counts dropped bytes too, while the kept text stops at the bound. A line of
        // exactly max_ bytes, feed included, still passes.
        if (length > max_) refused_ = true;
        if (line.size() < max_) line.append(from, std::min(take, max_ - line.size()));
        begin_ += take;
        // Must come before the buffer is reset below, or commands received together with this one
        // would be lost.
        if (feed) return line;
        begin_ = end_ = 0;
        if (!open_) return line;
        const long n = receive_(buffer_.data(), buffer_.size());
        if (n <= 0) {
            // An error ends the stream just as a closed connection does, and no further receive is
            // tried.
            open_ = false;
            return line;
        }
        end_ = std::min(static_cast<std::size_t>(n), buffer_.size());
    }
}

// Keeps a received or sent text on one log line. Backslashes are doubled so that an escape written
// here can be told from the same characters in the text.
std::string Printable(const std::string& line) {
    std::string out;
    for (const char c : line) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += c;
        } else {
            char buf[16];
            // The number is decimal and signed: a carriage return shows as \x13, byte 0xFF as
            // \x-1.
            std::snprintf(buf, sizeof buf, "\\x%02d",
                          static_cast<int>(static_cast<signed char>(c)));
            out += buf;
        }
    }
    return out;
}

// Takes the next word, or the text between double quotes, which may hold blanks or be empty. A
// missing closing quote lets the token run to the end, and there is no escape for a quote. After
// "a b"c the next token is c. On false, the token is left as it was.
bool ArgumentText::Token(std::string& token) {
    while (at_ < text_.size() && IsWhite(text_[at_]))
        ++at_;
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '"') {
        const std::size_t close = text_.find('"', at_ + 1);
        const std::size_t end = close == std::string::npos ? text_.size() : close;
        token = text_.substr(at_ + 1, end - at_ - 1);
        at_ = close == std::string::npos ? text_.size() : close + 1;
        return true;
    }
    const std::size_t from = at_;
    while (at_ < text_.size() && !IsWhite(text_[at_]))
        ++at_;
    token = text_.substr(from, at_ - from);
    return true;
}

// Reads digits only, so a sign makes it fail. It stops at the first other character: "10,20" gives
// 10, and the next call fails at the comma.
bool ArgumentText::Number(int& number) {
    while (at_ < text_.size() && IsWhite(text_[at_]))
        ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    long long value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        // Capped at each digit, so the product stays far inside long long however many digits are
        // sent.
        value = std::min<long long>(value * 10 + (text_[at_] - '0'), INT_MAX);
        ++at_;
    }
    number = static_cast<int>(value);
    return true;
}

// The word must end where the command ends: "Quitter" is not Quit, but "quit" is. The arguments
// keep the blank that separates them from the word.
bool MatchCommand(const std::string& line, const std::string& word, std::string& arguments) {
    if (!StartsWithNoCase(line, word)) return false;
    if (line.size() > word.size() && IsWordChar(line[word.size()])) return false;
    arguments = line.substr(word.size());
    return true;
}

Dispatcher::Dispatcher(CPrefsFile& settings, Log& log, ProcessControl& processes,
                       BrowserSink* browser, MailSink* mail, std::string program_folder,
                       double bring_to_front_delay, Send send)
    : settings_(settings), log_(log), processes_(processes), browser_(browser), mail_(mail),
      folder_(std::move(program_folder)), delay_(bring_to_front_delay), send_(std::move(send)) {}

// The text carries its own line feed, which Printable turns into a visible \n in the log.
void Dispatcher::Reply(const std::string& text, int level) {
    if (send_) send_(text);
    log_.WriteAt(level, "Sent %s.", Printable(text).c_str());
}

// The result is dropped, so a handler goes on even when loading fails. Only StartApplication and
// the two mail commands call this; the others use the settings as last loaded.
void Dispatcher::Reload() {
    (void)settings_.Load("", CPrefsFile::kKeepFlags, "");
}

// Builds the key from the name the client sent: "viewer" and "path" read application.viewer.path.
std::string Dispatcher::Setting(const std::string& name, const char* field) const {
    return settings_.GetValue("application." + name + "." + field);
}

// A line that matches no row is ignored without an answer, so a client must not wait for one after
// a mistyped command.
void Dispatcher::Handle(const std::string& line) {
    using Handler = void (Dispatcher::*)(ArgumentText);
    static const struct {
        const char* word;
        Handler handler;
    } table[] = {
        {"StartApplication", &Dispatcher::StartApplication},
        {"QuitApplication", &Dispatcher::QuitApplication},
        {"ShowPicture", &Dispatcher::ShowPicture},
        {"EmailLogFile", nullptr},
        {"EmailZippedLogs", nullptr},
        {"BringWindowToFront", &Dispatcher::BringWindowToFront},
        {"Quit", nullptr},
        {"IsApplicationRunning", &Dispatcher::IsApplicationRunning},
        {"ChangeBarcodeJobFolder", &Dispatcher::ChangeBarcodeJobFolder},
        {"SetBrowserPosition", &Dispatcher::SetBrowserPosition},
        {"SetBrowserVisible", &Dispatcher::SetBrowserVisible},
        {"SetBrowserURL", &Dispatcher::SetBrowserUrl},
    };
    for (const auto& row : table) {
        std::string args;
        if (!MatchCommand(line, row.word, args)) continue;
        const std::string word = row.word;
        // Rows with a null handler must be caught here by name, as the last branch would call
        // through the null pointer. The mail commands take the whole rest of the line instead of
        // tokens, and Quit takes nothing.
        if (word == "EmailLogFile")
            EmailLogFile(args);
        else if (word == "EmailZippedLogs")
            EmailZippedLogs(args);
        else if (word == "Quit")
            Quit();
        else
            (this->*row.handler)(ArgumentText(args));
        return;
    }
}

// Without a name nothing is answered. Otherwise the client gets Success when the program already
// runs or was started, and Failure when the start returns -1.
void Dispatcher::StartApplication(ArgumentText args) {
    std::string name;
    if (!args.Token(name)) return;
    log_.WriteAt(1, "Reloading the preferences.");
    Reload();
    const std::string path = Setting(name, "path");
    if (processes_.IsRunning(path) && !path.empty()) {
        log_.WriteAt(1, "Application %s already running.", path.c_str());
        Reply("Success\n", 1);
        return;
    }
    const int pid = processes_.StartApplicationWithArguments(
        path, Setting(name, "args"), AutostartMode(Setting(name, "autostart")),
        Setting(name, "priority"), false);
    Reply(pid != -1 ? "Success\n" : "Failure\n", 1);
}

void Dispatcher::QuitApplication(ArgumentText args) {
    std::string name;
    if (!args.Token(name)) return;
    processes_.QuitApplication(Setting(name, "path"), "");
}

void Dispatcher::ShowPicture(ArgumentText args) {
    std::string image;
    if (!args.Token(image)) return;
    log_.WriteAt(1, "Viewing %s.", image.c_str());
    const std::string viewer = Setting("viewer", "path");
    // Started as StartApplicationWithArguments starts a program, with its
    // two lines, but with the image path as one argument: a double quote in
    // the file name would otherwise split it.
    const std::string priority = Setting("viewer", "priority");
    // Built for the log lines and the command line text only; the program itself gets the image
    // path without these quotes.
    const std::string quoted = "\"" + image + "\"";
    log_.WriteAt(1,
                 "StartApplicationWithArguments called with Path = %s, Arguments = %s, Autostart "
                 "= %s, Priority = %s, Wait = %s.",
                 viewer.c_str(), quoted.c_str(), "yes", priority.c_str(), "false");
    log_.WriteAt(1, "Calling StartApplicationWithCommandLine.");
    (void)processes_.StartApplicationWithArgv("\"" + viewer + "\" " + quoted, {viewer, image},
                                              "yes", priority, false);
    // The window title to look for is the viewer's file name without its last extension:
    // "/opt/view/Show.2.exe" gives "Show.2".
    std::string title = FileNameOf(viewer);
    if (const std::size_t dot = title.rfind('.'); dot != std::string::npos) title.resize(dot);
    processes_.BringToFrontDelayed(viewer, title, delay_);
}

// Missing files are logged and left out, but the mail is still asked for, even with an empty list.
// An empty path counts as missing, as when EmailZippedLogs passes a single file.
void Dispatcher::MailFiles(const std::string& recipients, const std::string& first,
                           const std::string& second) {
    if (!mail_) {
        log_.Write("Unable to set up mail application.");
        return;
    }
    log_.WriteAt(1, "SendFilesViaEmail called with EmailAddress = %s, Path1 = %s, Path2 = %s.",
                 recipients.c_str(), first.c_str(), second.c_str());
    std::vector<std::string> files;
    if (FileExists(first))
        files.push_back(first);
    else
        log_.Write("Spooler logfile doesn't exist.");
    if (FileExists(second))
        files.push_back(second);
    else
        log_.Write("GUI logfile doesn't exist.");
    log_.WriteAt(1, "Starting SendFilesViaEmailThread.");
    if (!mail_->SendFiles(recipients, files)) log_.Write("Unable to set up mail application.");
}

void Dispatcher::EmailLogFile(const std::string& recipients) {
    Reload();
    log_.WriteAt(1, "Email address is %s.", recipients.c_str());
    if (recipients.empty()) return;
    const std::string ostrel = settings_.GetValue("application.ostrel.path");
    log_.WriteAt(1, "Ostrel controller path is %s.", ostrel.c_str());
    if (ostrel.empty()) return;
    // Indexed by tm_wday, which counts from Sunday as 0, so the order matters.
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // Goes up two levels from the program file: for "/srv/ostrel/bin/run" the home is
    // "/srv/ostrel", and on a Monday the log is "/srv/ostrel/logs/Engine_MON.log". The second file
    // mailed is the helper's own log.
    const std::string home = FolderOf(FolderOf(ostrel));
    const std::string spoolLog =
        JoinPath(JoinPath(home, "logs"), std::string("Engine_") + kDays[t.tm_wday % 7] + ".log");
    log_.WriteAt(1, "Ostrel log path is %s.", spoolLog.c_str());
    MailFiles(recipients, spoolLog, log_.Path());
}

// Mails a Logs.zip already present in the program folder; it is not made here.
void Dispatcher::EmailZippedLogs(const std::string& recipients) {
    Reload();
    log_.WriteAt(1, "Email address is %s.", recipients.c_str());
    if (recipients.empty()) return;
    const std::string zipped = JoinPath(folder_, "Logs.zip");
    log_.WriteAt(1, "Zipped logs path is %s.", zipped.c_str());
    MailFiles(recipients, zipped, "");
}

void Dispatcher::BringWindowToFront(ArgumentText args) {
    std::string name;
    if (!args.Token(name)) return;
    processes_.BringToFrontDelayed(Setting(name, "path"), Setting(name, "title"), delay_);
}

// The answer goes out after the autostarted programs have been asked to quit. The connection stays
// open, and further commands are still handled until the client disconnects.
void Dispatcher::Quit() {
    processes_.QuitAutostartedApplications();
    quit_ = true;
    Reply("OK\n");
}

void Dispatcher::IsApplicationRunning(ArgumentText args) {
    std::string name;
    if (!args.Token(name)) return;
    const std::string path = Setting(name, "path");
    log_.WriteAt(1, "Application path is %s.", path.c_str());
    // An empty path answers No without a process search.
    const bool running = !path.empty() && processes_.IsRunning(path);
    log_.WriteAt(1, running ? "Application is running." : "Application isn't running.");
    Reply(running ? "Yes\n" : "No\n");
}

void Dispatcher::ChangeBarcodeJobFolder(ArgumentText args) {
    std::string job, folder;
    // A quoted empty argument is a token too, hence the extra tests for empty text.
    const bool tokens = args.Token(job) && args.Token(folder) && !job.empty() && !folder.empty();
    const std::string path = Setting("barcodeadd", "path");
    const std::string programArgs = Setting("barcodeadd", "args");
    if (!tokens || path.empty() || programArgs.empty()) {
        Reply("Failed\n");
        return;
    }
    // The arguments are split before the placeholders are replaced, so a
    // path holding blanks or quotes stays one argument.
    (void)processes_.StartApplicationWithArguments(path, programArgs, "yes",
                                                   Setting("barcodeadd", "priority"), true,
                                                   {{"<job path>", job}, {"<new folder>", folder}});
    // Says that the command was carried through, not that the program started: the returned
    // process id is dropped.
    Reply("OK\n");
}

void Dispatcher::SetBrowserPosition(ArgumentText args) {
    int left = 0, top = 0, width = 0, height = 0;
    // All four numbers are needed, in this order; one that is missing or negative drops the whole
    // command.
    if (!args.Number(left) || !args.Number(top) || !args.Number(width) || !args.Number(height))
        return;
    if (browser_) browser_->SetPosition(left, top, width, height);
}

void Dispatcher::SetBrowserVisible(ArgumentText args) {
    int flag = 0;
    if (!args.Number(flag)) return;
    if (browser_) browser_->SetVisible(flag != 0);
}

void Dispatcher::SetBrowserUrl(ArgumentText args) {
    std::string url;
    if (!args.Token(url)) return;
    if (browser_) browser_->SetUrl(url);
}

CommandServer::CommandServer(Log& log, Dispatcher& dispatcher)
    : log_(log), dispatcher_(dispatcher) {}

CommandServer::~CommandServer() {
    Close();
}

// May be called again: an earlier listener is closed first, and after a failure none is left open.
bool CommandServer::Bind(uint16_t port) {
    Close();
    listener_ = plat::socket_tcp();
    if (listener_ == plat::kInvalidSocket) return false;
    // Connections this side closed first (refused clients) linger in
    // TIME_WAIT; they must not keep the next helper off the port.
    (void)plat::socket_set_reuse_address(listener_, true);
    // Bound to the loopback address, so other machines cannot connect.
    if (!plat::socket_bind(listener_, "127.0.0.1", port) || !plat::socket_listen(listener_, 1)) {
        Close();
        return false;
    }
    return true;
}

// Gives 0 when nothing is bound or the port cannot be read.
uint16_t CommandServer::Port() const {
    uint16_t port = 0;
    return listener_ != plat::kInvalidSocket && plat::socket_local_port(listener_, port) ? port : 0;
}

void CommandServer::Close() {
    if (listener_ != plat::kInvalidSocket) plat::socket_close(listener_);
    listener_ = plat::kInvalidSocket;
}

// Runs on the calling thread and serves clients one after another. It returns after the client
// that sent Quit has gone, or at once when Bind has not succeeded.
void CommandServer::Serve() {
    while (listener_ != plat::kInvalidSocket) {
        log_.Write("Listening for client.");
        const plat::Socket client = plat::socket_accept(listener_);
        if (client == plat::kInvalidSocket) {
            // A failed accept (a connection aborted before it was taken, no
            // descriptor free) gives a closed connection: it reads as a
            // client that has gone, and the server goes back to accepting.
            log_.Write("Connected to client.");
            log_.Write("Received .");
            log_.Write("Disconnected from client.");
            if (dispatcher_.QuitReceived()) return;
            // The pause keeps a failure that lasts (descriptors used up)
            // from spinning and filling the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        uint32_t owner = 0;
        // Each user of this machine can reach the loopback port, so the peer's user is compared
        // before a byte is read. An owner that cannot be found is refused as well.
        if (!plat::socket_peer_owner(client, owner) || owner != plat::current_user_id()) {
            log_.Write("Refused a client that does not run as this user.");
            plat::socket_close(client);
            continue;
        }
        log_.Write("Connected to client.");
        ServeClient(client);
        plat::socket_close(client);
        if (dispatcher_.QuitReceived()) return;
    }
}

// Each client gets a new reader, so bytes left over from one connection never reach the next.
void CommandServer::ServeClient(plat::Socket client) {
    LineReader reader(
        [client](char* data, std::size_t size) { return plat::socket_recv(client, data, size); });
    dispatcher_.SetSend([client](const std::string& text) {
        (void)plat::socket_send(client, text.data(), text.size());
    });
    while (true) {
        const std::string line = reader.ReadLine();
        if (reader.Refused()) {
            log_.Write("Refused a command line of more than %zu bytes.", kMaxCommandLine);
            // The rest of the long line has already been read and dropped, so the next command
            // starts cleanly. If the stream ended inside it, the next read returns an empty line
            // and ends the loop.
            continue;
        }
        log_.Write("Received %s.", Printable(line).c_str());
        // Tested before trimming: a blank line still holds its feed and must not pass for a
        // disconnection.
        if (line.empty()) {
            log_.Write("Disconnected from client.");
            break;
        }
        dispatcher_.Handle(TrimWhite(line));
    }
    // Cleared before Serve closes the socket, so that no later answer is sent to a closed or
    // reused descriptor.
    dispatcher_.SetSend({});
}

} // namespace sidekick
