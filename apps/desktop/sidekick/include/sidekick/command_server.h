#pragma once
// The helper's command server: one-line text commands from the GUI over TCP
// on 127.0.0.1, one client at a time, some answered with a one-line reply.
//
// Only clients that run as the helper's own user are served; a connection
// from anyone else is closed unread and logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrefsFile.h"
#include "platform/socket.h"

namespace sidekick {

class Log;
class ProcessControl;

constexpr uint16_t kServerPort = 18519;
// The longest command line a client may send, line feed included; a longer
// one is read to its end, logged as refused and not handled.
constexpr std::size_t kMaxCommandLine = std::size_t(64) << 10;

// Where the browser window's requests go; they are posted, never waited for.
class BrowserSink {
public:
    virtual ~BrowserSink() = default;
    virtual void SetPosition(int left, int top, int width, int height) = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual void SetUrl(const std::string& url) = 0;
};

// Sends log files by mail without blocking the caller.
class MailSink {
public:
    virtual ~MailSink() = default;
    // False when mail cannot be set up at all.
    virtual bool SendFiles(const std::string& recipients,
                           const std::vector<std::string>& files) = 0;
};

// Reads lines (each with its "\n") from a byte source through a 1024-byte
// buffer; lines may be longer than the buffer, up to `max_line` bytes.
class LineReader {
public:
    // `receive` returns the bytes read, 0 when the peer has gone, <0 on error.
    using Receive = std::function<long(char* data, std::size_t size)>;
    explicit LineReader(Receive receive, std::size_t max_line = kMaxCommandLine);
    // The next line; at the end the bytes gathered so far, "" when nothing is
    // left. A line longer than the bound is read to its end and comes back
    // cut to the bound, with Refused() true.
    std::string ReadLine();
    bool Open() const { return open_; }
    bool Refused() const { return refused_; }

private:
    Receive receive_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t max_;
    bool open_ = true;
    bool refused_ = false;
};

// The line as the log shows it: "\n" for a line feed, "\\" for a backslash,
// "\x%02d" (signed decimal) for other bytes that are not printable.
std::string Printable(const std::string& line);

// Pulls arguments off the front of a command's argument text.
class ArgumentText {
public:
    explicit ArgumentText(std::string text) : text_(std::move(text)) {}
    // A word up to white space, or a part in double quotes (without them).
    bool Token(std::string& token);
    // A run of decimal digits (no sign).
    bool Number(int& number);

private:
    std::string text_;
    std::size_t at_ = 0;
};

// The command word at the front of `line` (any case, followed by the end or
// a character that is not a letter, digit or '_'); the rest in `arguments`.
bool MatchCommand(const std::string& line, const std::string& word, std::string& arguments);

// Handles one trimmed command line; replies go through `send`.
class Dispatcher {
public:
    using Send = std::function<void(const std::string&)>;
    Dispatcher(CPrefsFile& settings, Log& log, ProcessControl& processes, BrowserSink* browser,
               MailSink* mail, std::string program_folder, double bring_to_front_delay, Send send);

    void Handle(const std::string& line);
    bool QuitReceived() const { return quit_; }
    void SetSend(Send send) { send_ = std::move(send); }

private:
    void Reply(const std::string& text, int level = 0);
    void Reload();
    std::string Setting(const std::string& name, const char* field) const;
    void MailFiles(const std::string& recipients, const std::string& first,
                   const std::string& second);

    void StartApplication(ArgumentText args);
    void QuitApplication(ArgumentText args);
    void ShowPicture(ArgumentText args);
    void EmailLogFile(const std::string& recipients);
    void EmailZippedLogs(const std::string& recipients);
    void BringWindowToFront(ArgumentText args);
    void Quit();
    void IsApplicationRunning(ArgumentText args);
    void ChangeBarcodeJobFolder(ArgumentText args);
    void SetBrowserPosition(ArgumentText args);
    void SetBrowserVisible(ArgumentText args);
    void SetBrowserUrl(ArgumentText args);

    CPrefsFile& settings_;
    Log& log_;
    ProcessControl& processes_;
    BrowserSink* browser_;
    MailSink* mail_;
    std::string folder_;
    double delay_;
    Send send_;
    bool quit_ = false;
};

// Accepts clients one after the other and hands their lines to a
// dispatcher, until a client that sent Quit has gone.
class CommandServer {
public:
    CommandServer(Log& log, Dispatcher& dispatcher);
    ~CommandServer();
    // Binds 127.0.0.1:`port` (0: any free port) and listens with backlog 1.
    bool Bind(uint16_t port);
    uint16_t Port() const;
    void Serve();
    void Close();

private:
    void ServeClient(plat::Socket client);

    Log& log_;
    Dispatcher& dispatcher_;
    plat::Socket listener_ = plat::kInvalidSocket;
};

} // namespace sidekick
