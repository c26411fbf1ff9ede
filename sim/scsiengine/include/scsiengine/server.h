#pragma once
// Serves one engine on a Unix stream socket: one thread per connection, each
// reading a request, asking the engine and writing the reply. Peers that do
// not run as the same user are refused.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "scsiengine/engine.h"

namespace scsisim {

class Server {
public:
    explicit Server(Engine& engine);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `path` (mode 0600). A stale socket file is replaced; a live
    // engine on it, or another kind of file, is an error.
    bool listen(const std::string& path, std::string& error);
    // Accepts and serves until `stop_fd` becomes readable; then closes every
    // connection, waits for their threads and removes the socket file.
    void run(int stop_fd);

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve(Connection& c);
    void reap(bool all);

    Engine& engine_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace scsisim
