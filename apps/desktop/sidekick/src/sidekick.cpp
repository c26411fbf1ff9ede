#include "sidekick/sidekick.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "KxMapi.h"
#include "platform/error.h"
#include "platform/presence.h"
#include "platform/socket.h"
#include "sidekick/process_control.h"
#include "sidekick/settings.h"

namespace sidekick {
namespace {

constexpr const char* kPresenceName = "sidekickRunning";

std::time_t FileTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

bool IsPlainFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The system's foreground lock time-out: this desktop keeps none, so it
// reads 0 and nothing is stored or changed.
double ForegroundLockTimeoutSeconds() {
    return 0;
}

class KxMapiMail : public MailSink {
public:
    explicit KxMapiMail(Log& log) : log_(log) {}
    ~KxMapiMail() override {
        // Joined without the lock: a thread takes it once more as it ends.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    bool SendFiles(const std::string& recipients, const std::vector<std::string>& files) override {
        std::lock_guard lock(mutex_);
        if (!mapi_) mapi_ = std::make_unique<kxsup::CKxMapi>();
        // Each mail is sent by a thread of its own: those that have ended
        // are joined here, so a helper that mails again and again does not
        // keep every finished thread (and its stack) until it quits.
        JoinEndedThreads(threads_, ended_);
        threads_.emplace_back([this, recipients, files] {
            Send(recipients, files);
            std::lock_guard ended(mutex_);
            ended_.push_back(std::this_thread::get_id());
        });
        return true;
    }

private:
    void Send(const std::string& recipients, const std::vector<std::string>& files) {
        log_.WriteAt(1, "SendFilesViaEmailThread started.");
        std::vector<const char*> paths;
        for (const auto& f : files)
            paths.push_back(f.c_str());
        kxsup::KxMailDescEx desc{};
        desc.names = recipients.c_str();
        desc.addresses = nullptr;
        desc.attachmentName = nullptr;
        desc.subject = "Ostrel Logfile";
        desc.text = nullptr;
        desc.attachmentCount = static_cast<int32_t>(paths.size());
        desc.attachmentPaths = paths.empty() ? nullptr : paths.data();
        desc.dialog = 1;
        const int32_t rc = mapi_->SendMailEx(&desc, !paths.empty());
        log_.WriteAt(1, "SendMailEx returned %d.", rc);
    }

    Log& log_;
    std::mutex mutex_;
    std::unique_ptr<kxsup::CKxMapi> mapi_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_; // threads that have sent, not yet joined
};

} // namespace

std::unique_ptr<MailSink> MakeKxMapiMail(Log& log) {
    return std::make_unique<KxMapiMail>(log);
}

Sidekick::Sidekick(Options options, plat::DesktopWindows& windows, BrowserSink* browser)
    : options_(std::move(options)), windows_(windows), browser_(browser) {}

Sidekick::~Sidekick() = default;

void Sidekick::MergeUpdate() {
    const std::string ini = JoinPath(options_.folder, kSettingsFile);
    const std::string update = JoinPath(options_.folder, kUpdateFile);
    if (!IsPlainFile(update)) return;
    log_.Write("Update the preferences from %s and %s.", ini.c_str(), update.c_str());
    if (!settings_.Load(update, 0, "=")) {
        settings_.Clear();
        return;
    }
    // The update replaces the settings file only when that was merged in, or
    // when there is none yet; an old file that does not read stays, and so
    // does the update, for the next start.
    std::error_code ec;
    if (MergeOldValues(settings_, ini)) {
        // Mends a lost update: the update file goes only after the merged
        // settings were saved; when the save fails it stays for the next start.
        if (settings_.Save(ini, CPrefsFile::kKeepFlags, "")) std::filesystem::remove(update, ec);
    } else if (!std::filesystem::exists(std::filesystem::symlink_status(ini, ec))) {
        (void)settings_.Save(ini, CPrefsFile::kKeepFlags, "");
    }
}

void Sidekick::SaveSettings() {
    if (settings_readable_) (void)settings_.Save("", CPrefsFile::kKeepFlags, "");
}

void Sidekick::StartGui(ProcessControl& processes) {
    log_.Write("The .jar files are in %s.", options_.folder.c_str());
    const std::vector<std::string> argv =
        GuiArguments(options_.folder, settings_.GetValue("gui.maxmemory"));
    // The line as the program would be started from it: the heap option,
    // the class path in quotes, then the main class.
    std::string line = argv.front();
    for (std::size_t i = 1; i + 3 < argv.size(); ++i)
        line += " " + argv[i];
    line += " -cp \"" + argv[argv.size() - 2] + "\" " + argv.back();
    log_.WriteAt(1, "The Java command line is %s.", line.c_str());
    // The GUI inherits the helper's current folder (its class path holds
    // bare file names).
    const int pid = processes.StartApplicationWithArgv(
        line, argv, "yes", settings_.GetValue("gui.priority"), false, {}, kGuiMainClass);
    if (pid != -1) processes.StartGuiWindowThread(pid, options_.gui_time_of_day);
}

int Sidekick::Run() {
    plat::SocketsVersion granted;
    (void)plat::sockets_startup(2, 2, granted);

    const std::string logs = JoinPath(options_.folder, "Logs");
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    log_.SetPath(JoinPath(logs, "sidekick.log"));

    // Mends a lost log: the single instance is claimed before the log is
    // deleted, so a second helper keeps the running helper's log (it only
    // adds its lines). It
    // still merges, loads, saves and autostarts, and quits below.
    const auto presence = plat::Presence::announce(kPresenceName, "", {});
    const bool another = !presence && plat::last_error() == 183;

    if (!another) log_.Delete();
    const std::string version = HeaderVersion(kVersion);
    if (!version.empty()) log_.WriteHeader(version, FileTime(options_.program_file));

    MergeUpdate();
    const std::string ini = JoinPath(options_.folder, kSettingsFile);
    log_.Write("Load the preferences from %s.", ini.c_str());
    if (!settings_.Load(ini, 0, "=")) {
        log_.Write("Failed to load the preferences.");
        // A settings file that is there but does not read is never written
        // over; a missing one is made.
        std::error_code ec;
        settings_readable_ = !std::filesystem::exists(std::filesystem::symlink_status(ini, ec));
    }
    if (const std::string level = settings_.GetValue("debuglevel"); !level.empty())
        log_.SetLevel(std::atoi(level.c_str()));
    SaveSettings();

    ProcessControl processes(settings_, log_, windows_);
    processes.Autostart();
    if (InsertBarcodeBlock(settings_)) SaveSettings();

    if (another) {
        log_.Write("There's another sidekick already running; quitting.");
        return 0;
    }

    if (const double timeout = ForegroundLockTimeoutSeconds(); timeout != 0) {
        log_.Write("The ForegroundLockTimeout is currently %.3fs; saving in the preferences file.",
                   timeout);
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", timeout);
        settings_.SetValue("foregroundlocktimeout", text);
        SaveSettings();
        // This desktop keeps no such time-out to set: the value read is
        // always 0, so this is never reached here.
        log_.Write("Setting the ForegroundLockTimeout to 0s.");
    }
    log_.WriteAt(1, "Viewer is at %s.", settings_.GetValue("application.viewer.path").c_str());
    const double delay = BringToFrontDelay(settings_.GetValue("bringtofrontdelay"));
    log_.WriteAt(1, "BringToFrontDelay is %.3fs.", delay);

    StartGui(processes);

    const auto mail = MakeKxMapiMail(log_);
    Dispatcher dispatcher(settings_, log_, processes, browser_, mail.get(), options_.folder, delay,
                          {});
    CommandServer server(log_, dispatcher);
    // A port that cannot be listened on ends the command server here: with
    // no socket, serving would spin on accepts that fail at once.
    if (server.Bind(options_.port))
        server.Serve();
    else
        log_.Write("Unable to listen on port %u.", static_cast<unsigned>(options_.port));
    server.Close();
    return 0;
}

} // namespace sidekick
