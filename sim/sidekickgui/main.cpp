// The operator GUI and the helper's started programs, as a stand-in: see
// README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "/opt/x/Tool" gives "Tool"; a path without a slash comes back whole, and null gives an empty
// string.
std::string BaseName(const char* path) {
    const std::string p = path ? path : "";
    const std::size_t at = p.find_last_of('/');
    return at == std::string::npos ? p : p.substr(at + 1);
}

// Adds one block per run: the process id, each argument after the program name, then "end", which
// tells a reader that the block is complete. The text is built first and appended with a single
// write, so that blocks of programs started together do not mix.
void Record(const std::string& file, int argc, char** argv) {
    std::string text = "run " + std::to_string(getpid()) + "\n";
    for (int i = 1; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    text += "end\n";
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// Splits at the first equals sign, so "title=a=b" gives "a=b" for title. Lines without one are
// skipped, a repeated key keeps its last value, and a missing file gives an empty map.
std::map<std::string, std::string> ReadRole(const std::string& file) {
    std::map<std::string, std::string> role;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) role[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return role;
}

// Tries for about ten seconds, 200 times with 50 ms between, so the listener may start later than
// this program. Each try takes a new socket, because the state of one whose connect failed is
// unspecified. The caller must close the returned descriptor; -1 means no connection.
int Connect(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

void SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the process.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void RunScript(const std::map<std::string, std::string>& role) {
    const auto get = [&role](const char* key) {
        const auto it = role.find(key);
        return it == role.end() ? std::string() : it->second;
    };
    const std::string fault = get("fault");
    if (fault == "noconnect") return;
    std::ifstream in(get("script"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::string port = get("port");
    const int fd = Connect(port.empty() ? 18519 : std::atoi(port.c_str()));
    if (fd < 0) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "#await <file>" is not sent: the script holds until the file exists
        // (a minute at most), so that a program it had started has begun.
        if (lines[i].rfind("#await ", 0) == 0) {
            const std::string file = lines[i].substr(7);
            for (int t = 0; t < 1200 && access(file.c_str(), F_OK) != 0; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // With "drop", half of the last line goes out without a line end: of ten characters, five
        // are sent. The peer then sees its input end inside a message.
        if (fault == "drop" && i + 1 == lines.size()) {
            SendAll(fd, lines[i].substr(0, lines[i].size() / 2));
            break;
        }
        SendAll(fd, lines[i] + "\n");
    }
    // Closes only the sending side: the peer sees the end of input, while its replies can still be
    // read until it closes too.
    shutdown(fd, SHUT_WR);
    std::string replies;
    char buf[1024];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        replies.append(buf, static_cast<std::size_t>(n));
    close(fd);
    const std::string out = get("replies");
    if (out.empty()) return;
    { std::ofstream(out + ".part", std::ios::binary) << replies; }
    // The replies are written under another name first, so whoever waits for the final name never
    // finds a half-written file.
    std::rename((out + ".part").c_str(), out.c_str());
}

} // namespace

// Does nothing unless the record directory is set. Otherwise the run is recorded and the role file
// picks the behaviour: a title shows windows, "stay" without a title waits until the process is
// killed, and neither ends the program once its script is done.
int main(int argc, char** argv) {
    const char* dir = std::getenv("SIDEKICKGUI_RECORD");
    if (!dir || !*dir) return 0;
    // The name of the file it runs from (the name asked for may differ, as
    // "Name.exe" runs "Name").
    char self[4096];
    // readlink adds no terminating NUL, so the name is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string name =
        BaseName(n > 0 ? std::string(self, static_cast<std::size_t>(n)).c_str() : argv[0]);
    const std::string base = std::string(dir) + "/" + name;
    Record(base + ".args", argc, argv);
    const auto role = ReadRole(base + ".role");

    std::thread script;
    if (role.count("script")) script = std::thread(RunScript, role);

    int status = 0;
    if (role.count("title")) {
        QApplication app(argc, argv);
        std::vector<std::unique_ptr<QWidget>> windows;
        int x = 20;
        // A title of "A|B" opens two windows, at x = 20 and x = 80.
        for (const QString& title : QString::fromStdString(role.at("title")).split('|')) {
            auto w = std::make_unique<QWidget>();
            w->setWindowTitle(title);
            w->setGeometry(x, 40, 200, 120);
            w->show();
            windows.push_back(std::move(w));
            x += 60;
        }
        status = app.exec();
    } else if (role.count("stay")) {
        while (true)
            pause();
    }
    // Destroying a thread that is still joinable would terminate the program, and the script may
    // have replies left to collect after the windows are closed.
    if (script.joinable()) script.join();
    return status;
}
