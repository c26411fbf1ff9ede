#include "logpad/compress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ctime>

#include "platform/mail.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace logpad {

long FindToken(const std::string& text, const std::string& name, std::size_t from) {
    if (name.empty()) return -1;
    for (std::size_t at = text.find(name, from); at != std::string::npos;
         at = text.find(name, at + name.size())) {
        const std::size_t after = at + name.size();
        if (after >= text.size() || !std::isalnum(static_cast<unsigned char>(text[after])))
            return long(at);
    }
    return -1;
}

std::string ReplaceToken(const std::string& text, const std::string& name,
                         const std::string& value) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const long at = FindToken(text, name, pos);
        if (at < 0) break;
        out.append(text, pos, std::size_t(at) - pos);
        out += value;
        pos = std::size_t(at) + name.size();
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

std::string ExpandPlaceholders(const std::string& text, const Placeholders& v) {
    std::string out = ReplaceToken(text, "$EXE", v.exe);
    out = ReplaceToken(out, "$FILENAME", v.fileName);
    out = ReplaceToken(out, "$PATH", v.path);
    return ReplaceToken(out, "$FILE", v.file);
}

std::vector<std::string> CompressorArguments(const std::string& cmd, const Placeholders& v) {
    std::vector<std::string> argv;
    for (const std::string& a : plat::split_arguments(cmd))
        argv.push_back(ExpandPlaceholders(a, v));
    return argv;
}

Placeholders PlaceholdersFor(const LogFileSource& doc, const std::string& exe,
                             const std::string& fileName) {
    Placeholders v;
    v.exe = exe;
    v.fileName = fileName;
    const std::size_t slash = doc.path.rfind('/');
    if (slash != std::string::npos) v.path = doc.path.substr(0, slash + 1);
    const std::size_t dot = doc.title.rfind('.');
    v.file = dot == std::string::npos ? doc.title : doc.title.substr(0, dot);
    return v;
}

int Compress(const LogFileSource& doc, std::string* archive, bool* started) {
    if (started) *started = false;
    const CompressSettings s = LoadCompressSettings();
    if (s.exe.empty() || s.cmd.empty() || s.archive.empty()) {
        if (archive) archive->clear();
        return -1;
    }
    std::string fileName = doc.path.empty() ? doc.title : doc.path;
    bool copied = false;
    if (doc.modified) {
        if (!doc.makeTempCopy || !doc.makeTempCopy(fileName)) return 0;
        copied = true;
    }
    auto removeCopy = [&] {
        if (copied && doc.removeTempCopy) doc.removeTempCopy(fileName);
    };
    const Placeholders values = PlaceholdersFor(doc, s.exe, fileName);
    if (ExpandPlaceholders(s.cmd, values).empty()) {
        removeCopy();
        return 0;
    }
    plat::ProcessOptions options;
    options.null_input = true;
    int result = 0;
    // An archive of that name that was there before, and that the compressor
    // did not remake, is the user's own: it is not counted as this call's.
    const std::string archivePath = ExpandPlaceholders(s.archive, values);
    struct stat before {};
    const bool existedBefore = !archivePath.empty() && ::stat(archivePath.c_str(), &before) == 0;
    bool ran = false;
    if (auto child = plat::start_program(s.exe, CompressorArguments(s.cmd, values), options)) {
        ran = true;
        plat::wait(*child, plat::kInfinite);
        // A compressor that ended with a failure status is no success: the
        // mail then attaches the log itself rather than a broken archive.
        result = child->exit_code() == 0 ? 1 : 0;
    }
    removeCopy();
    struct stat st {};
    const bool there = !archivePath.empty() && ::stat(archivePath.c_str(), &st) == 0;
    // An archive the compressor did not make (none there, or the older one
    // left exactly as it was) is not offered for attaching: the mail would go
    // out without its log.
    const bool unchanged =
        existedBefore && there && st.st_ino == before.st_ino && st.st_size == before.st_size &&
        st.st_mtim.tv_sec == before.st_mtim.tv_sec && st.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    if (unchanged) result = 0;
    if (started) *started = ran && (!existedBefore || result == 1);
    if (archive) {
        *archive = archivePath;
        if (!there || !S_ISREG(st.st_mode)) result = 0;
    }
    return result;
}

std::string TodayForReport() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900);
    return text;
}

std::string BugReportText(const BugReport& r) {
    return "          Logpad Bug Report\r\n          ==================\r\n\r\n"
           "        Date : " +
           r.date + "\r\n Service Ref.: " + r.serviceRef + " \r\nInstallation : " + r.installation +
           " \r\n     Contact : " + r.contact + " \r\n        Name : " + r.name +
           "\r\n Description :\r\n\r\n" + r.description + " \r\n";
}

namespace {

// The document's text as a file to attach; `temporary` is set when a copy
// was made for it (to delete after sending).
bool AttachableFile(const LogFileSource& doc, std::string& file, bool& temporary) {
    temporary = false;
    if (!doc.path.empty() && !doc.modified) {
        file = doc.path;
        return true;
    }
    // A new file "afx..." in the system's temporary folder; a copy that
    // cannot be made stops the mail without a message.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return false;
    std::string name = (folder / "afxXXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::close(fd);
    if (!doc.saveCopyTo || !doc.saveCopyTo(name)) {
        ::unlink(name.c_str());
        return false;
    }
    file = name;
    temporary = true;
    return true;
}

} // namespace

MailOutcome SendLogMail(const LogFileSource& doc, const std::string& note) {
    MailSettings m = LoadMailSettings(false);
    if (m.recipient.empty() && m.address.empty()) {
        m = LoadMailSettings(true);
        m.autoSend = false;
    }
    // No receipt is asked for: the mail program here takes no receipt flag.
    plat::MailMessage message;
    message.subject = m.subject;
    message.text = note;
    bool compose = !m.autoSend;
    const std::string name = m.recipient.empty() ? m.address : m.recipient;
    if (!name.empty())
        message.recipients.push_back({name, m.address});
    else
        compose = true;

    std::string archive;
    bool haveArchive = false;
    // Only an archive that this send's compressor made is deleted: when the
    // compressor never started, or failed while a file of the archive's name
    // was already there, that file is one the user already had (an older
    // archive beside the log), and it is kept.
    bool compressorStarted = false;
    if (m.compress) {
        const int r = Compress(doc, &archive, &compressorStarted);
        if (r == 1) {
            haveArchive = true;
        } else if (r == 0) {
            compose = true;
        }
    }
    plat::MailAttachment attachment;
    bool temporary = false;
    if (haveArchive) {
        attachment.path = archive;
        const std::size_t slash = archive.rfind('/');
        attachment.name = slash == std::string::npos ? archive : archive.substr(slash + 1);
    } else {
        if (!AttachableFile(doc, attachment.path, temporary)) {
            if (compressorStarted && !archive.empty()) ::unlink(archive.c_str());
            return MailOutcome::NoFile;
        }
        attachment.name = doc.title;
    }
    message.attachments.push_back(attachment);

    MailOutcome outcome = MailOutcome::Failed;
    switch (plat::send_mail(message, compose)) {
    case plat::MailResult::sent:
        outcome = MailOutcome::Sent;
        break;
    case plat::MailResult::cancelled:
    case plat::MailResult::logon_failed:
        outcome = MailOutcome::Cancelled;
        break;
    case plat::MailResult::not_available:
        outcome = MailOutcome::NotAvailable;
        plat::message_box("The mail system could not be loaded.", "Logpad",
                          plat::kMbOk | plat::kMbIconError);
        break;
    default: {
        // The reason the mail program gave goes with the message: without
        // it the user cannot tell a wrong address from a missing server.
        const std::string why = plat::last_mail_error();
        plat::message_box(why.empty() ? "The mail message could not be sent."
                                      : "The mail message could not be sent.\n" + why,
                          "Logpad", plat::kMbOk | plat::kMbIconError);
        break;
    }
    }
    if (temporary) ::unlink(attachment.path.c_str());
    if (m.compress && compressorStarted && !archive.empty()) ::unlink(archive.c_str());
    return outcome;
}

} // namespace logpad
