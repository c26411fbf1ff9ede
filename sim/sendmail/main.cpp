// Stand-in for a sendmail-compatible mail program ("sendmail -t -i", msmtp).
// It reads one message from its standard input and stores it unchanged as
// "msg-<n>.eml" in the outbox folder named by SENDMAIL_OUTBOX, the first
// free n from 1 on.
//
// Like the real programs it takes the recipients from the message's headers
// (-t is required; -i is accepted) and refuses a message without a "To",
// "Cc" or "Bcc" header. Exit statuses follow sysexits: 0 delivered, 64 a
// wrong call, 65 no recipients, 73 the message could not be stored, 78 no
// outbox. Tests fault it with SENDMAIL_EXIT=<status>: the message is read and
// dropped, and the program ends with that status (77 is how msmtp reports a
// failed log-on).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kUsage = 64;
constexpr int kDataErr = 65;
constexpr int kCantCreate = 73;
constexpr int kConfig = 78;

// True when the header block names at least one recipient.
bool HasRecipients(const std::string& message) {
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break; // end of the headers
        for (const char* name : {"to:", "cc:", "bcc:"}) {
            const std::size_t n = std::strlen(name);
            if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 &&
                line.find_first_not_of(" \t", n) != std::string::npos)
                return true;
        }
    }
    return false;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool readRecipients = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-t") == 0) {
            readRecipients = true;
        } else if (std::strcmp(argv[i], "-i") != 0 && std::strcmp(argv[i], "-oi") != 0) {
            std::fprintf(stderr, "sendmail: unknown option %s\n", argv[i]);
            return kUsage;
        }
    }
    const std::string message((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    if (!readRecipients) {
        std::fprintf(stderr, "sendmail: recipients on the command line are not supported\n");
        return kUsage;
    }
    if (const char* fault = std::getenv("SENDMAIL_EXIT"); fault && *fault && std::atoi(fault))
        return std::atoi(fault);
    if (!HasRecipients(message)) {
        std::fprintf(stderr, "sendmail: no recipient addresses found in header\n");
        return kDataErr;
    }
    const char* outbox = std::getenv("SENDMAIL_OUTBOX");
    if (!outbox || !*outbox) {
        std::fprintf(stderr, "sendmail: SENDMAIL_OUTBOX is not set\n");
        return kConfig;
    }
    // Written under a private name first, then linked to the first free
    // message name, so a reader never sees half a message.
    const std::string temp = std::string(outbox) + "/.incoming-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, message) || ::close(fd) != 0) {
        std::fprintf(stderr, "sendmail: cannot write %s\n", temp.c_str());
        ::unlink(temp.c_str());
        return kCantCreate;
    }
    for (int n = 1; n < 100000; ++n) {
        const std::string name = std::string(outbox) + "/msg-" + std::to_string(n) + ".eml";
        if (::link(temp.c_str(), name.c_str()) == 0) {
            ::unlink(temp.c_str());
            return 0;
        }
        if (errno != EEXIST) break;
    }
    ::unlink(temp.c_str());
    std::fprintf(stderr, "sendmail: cannot store the message in %s\n", outbox);
    return kCantCreate;
}
