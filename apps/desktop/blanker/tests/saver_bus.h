/*
 * Starts a dbus-daemon as a child process, learns its address through a pipe, and runs a small
 * service on that bus in a thread of its own. The bus comes first, since the service needs its
 * address; callers check for an empty address and for ok() before relying on either. Once the
 * constructor has set the connection up, only the service thread uses it until the destructor has
 * joined that thread. Tests look at the service's records through copies taken under the mutex.
 */
#pragma once
// A private session bus (dbus-daemon) for a test, and a stand-in desktop
// screen-saver service on it: it owns org.freedesktop.ScreenSaver, grants
// Inhibit with cookies, takes them back on UnInhibit, and drops a caller's
// inhibitions when the caller's connection leaves the bus, as desktop
// services do. Written against the bus protocol only, apart from the code
// under test.
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace blanker_test {

class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder) {
        int fds[2];
        // Without a pipe no child is started: pid_ stays -1 and the address empty.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon prints its address on descriptor 1, which now leads into the pipe.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string listen = "--address=unix:dir=" + folder;
            // With --nofork the daemon keeps the pid that fork returned, so the destructor's kill
            // and waitpid reach it.
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=1", listen.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would never see the end of the
        // pipe if the child dies early.
        close(fds[1]);
        char c;
        // Stops at the newline, because the running daemon may keep the pipe open and an end of
        // file might not come.
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        close(fds[0]);
    }
    ~PrivateBus() {
        // The check matters: kill with -1 would signal every process it may reach.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

class SaverService {
public:
    struct Inhibition {
        std::string sender, application, reason;
    };

    explicit SaverService(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection belongs to this object alone, so the destructor may close it;
        // libdbus forbids that for shared ones.
        c_ = dbus_connection_open_private(address.c_str(), &error);
        // Registering has to come before the name request. DO_NOT_QUEUE makes a name already taken
        // fail at once instead of waiting in line for it.
        if (c_ && dbus_bus_register(c_, &error) &&
            dbus_bus_request_name(c_, "org.freedesktop.ScreenSaver", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_bus_add_match(c_,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "member='NameOwnerChanged'",
                               &error);
            ok_ = !dbus_error_is_set(&error);
        }
        dbus_error_free(&error);
        // Started last, so that the blocking calls above do not compete with Serve for incoming
        // messages.
        if (ok_) thread_ = std::thread([this] { Serve(); });
    }
    ~SaverService() {
        stop_ = true;
        // Serve sees the flag after at most one 50 ms wait for traffic; the connection is closed
        // only after it has returned.
        if (thread_.joinable()) thread_.join();
        if (c_) {
            dbus_connection_close(c_);
            dbus_connection_unref(c_);
        }
    }
    bool ok() const { return ok_; }
    std::map<uint32_t, Inhibition> Active() {
        std::lock_guard lock(mutex_);
        return active_;
    }
    std::vector<uint32_t> Released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    void Serve() {
        while (!stop_ && dbus_connection_read_write(c_, 50)) {
            // One read can bring in several messages, so the queue is emptied before waiting
            // again. Each popped message is owned here and must be released.
            while (DBusMessage* m = dbus_connection_pop_message(c_)) {
                Handle(m);
                dbus_message_unref(m);
            }
        }
    }
    void Handle(DBusMessage* m) {
        DBusError error;
        dbus_error_init(&error);
        const char* iface = "org.freedesktop.ScreenSaver";
        if (dbus_message_is_method_call(m, iface, "Inhibit")) {
            const char* app = nullptr;
            const char* reason = nullptr;
            if (dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &reason,
                                      DBUS_TYPE_INVALID)) {
                dbus_uint32_t cookie;
                {
                    // The entry is stored before the reply goes out, so a caller that has its
                    // cookie is already in Active. Cookies count up from 1.
                    std::lock_guard lock(mutex_);
                    cookie = next_++;
                    active_[cookie] = {dbus_message_get_sender(m), app, reason};
                }
                DBusMessage* reply = dbus_message_new_method_return(m);
                dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
                dbus_connection_send(c_, reply, nullptr);
                dbus_message_unref(reply);
            }
        } else if (dbus_message_is_method_call(m, iface, "UnInhibit")) {
            dbus_uint32_t cookie = 0;
            if (dbus_message_get_args(m, &error, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
                std::lock_guard lock(mutex_);
                // An unknown cookie erases nothing but is still recorded as released.
                active_.erase(cookie);
                released_.push_back(cookie);
            }
            DBusMessage* reply = dbus_message_new_method_return(m);
            dbus_connection_send(c_, reply, nullptr);
            dbus_message_unref(reply);
        } else if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char *name = nullptr, *from = nullptr, *to = nullptr;
            if (dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from,
                                      DBUS_TYPE_STRING, &to, DBUS_TYPE_INVALID) &&
                *to == '\0') {
                std::lock_guard lock(mutex_);
                // An empty new owner means the name has left the bus. One sender may hold several
                // cookies, so the whole map is walked, and erase returns the next valid position.
                for (auto it = active_.begin(); it != active_.end();)
                    it = it->second.sender == name ? active_.erase(it) : std::next(it);
            }
        }
        // Sending only queues a reply; this writes it out.
        dbus_connection_flush(c_);
        dbus_error_free(&error);
    }

    DBusConnection* c_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    uint32_t next_ = 1;
    std::map<uint32_t, Inhibition> active_;
    std::vector<uint32_t> released_;
};

} // namespace blanker_test
