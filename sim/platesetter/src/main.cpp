// platesetter: the simulated controller board as its own process.
//
//   platesetter --socket PATH [--eeprom FILE] [--speed X]
//               [--serial TEXT | --serial-units U,U,...]
//               [--capture FILE] [--knob NAME=VALUE ...]
//
// Listens on PATH (the USB wire) and PATH.ctl (the control channel) until
// SIGTERM, SIGINT or "quit" on the control channel. See README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platesetter/board.h"
#include "platesetter/server.h"

namespace {

// Lets the signal handler find the running server. main sets it before installing the handlers and
// clears it once run() returns, so a late signal finds null and does nothing.
psim::Server* g_server = nullptr;

// Runs in signal context, so it only calls request_stop(), which writes one byte to a pipe. The
// real shutdown happens later in the loop of run().
void on_signal(int) {
    if (g_server) g_server->request_stop();
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "platesetter: %s\n"
                 "usage: platesetter --socket PATH [--eeprom FILE] [--speed X]\n"
                 "                   [--serial TEXT | --serial-units U,U,...]\n"
                 "                   [--capture FILE] [--knob NAME=VALUE ...]\n",
                 why);
    // Exit status 2 marks a bad command line or knob. Failures to open the EEPROM file or to
    // listen return 1 instead.
    return 2;
}

// Ten UTF-16 code units in hexadecimal, separated by commas.
bool parse_units(const std::string& text, std::u16string& units) {
    units.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        // The piece between commas; without a further comma it runs to the end of the text.
        const std::string unit =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        const unsigned long value = std::strtoul(unit.c_str(), &end, 16);
        // An empty piece fails, so "50,,53" and a trailing comma are both rejected, as is a value
        // such as 10000, which does not fit in 16 bits.
        if (unit.empty() || *end || value > 0xFFFF) return false;
        units.push_back(static_cast<char16_t>(value));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return units.size() == 10;
}

} // namespace

int main(int argc, char** argv) {
    std::string socket_path, eeprom_path, capture;
    std::u16string serial;
    double speed = 1.0;
    std::vector<std::pair<std::string, std::string>> knobs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option given last, without its value, matches no branch below and ends in the
        // "incomplete argument" message.
        bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value) {
            socket_path = argv[++i];
        } else if (arg == "--eeprom" && has_value) {
            eeprom_path = argv[++i];
        } else if (arg == "--capture" && has_value) {
            capture = argv[++i];
        } else if (arg == "--serial" && has_value) {
            const std::string text = argv[++i];
            if (text.size() != 10) return usage("--serial takes ten characters");
            for (char c : text)
                if (c < 0x20 || c > 0x7E) return usage("--serial takes printable ASCII");
            // Each ASCII character becomes one UTF-16 unit of the same value. --serial-units fills
            // the same variable, so the later of the two options wins.
            serial.assign(text.begin(), text.end());
        } else if (arg == "--serial-units" && has_value) {
            if (!parse_units(argv[++i], serial))
                return usage("--serial-units takes ten hexadecimal UTF-16 units, "
                             "separated by commas");
        } else if (arg == "--speed" && has_value) {
            char* end = nullptr;
            speed = std::strtod(argv[++i], &end);
            // Written as !(speed > 0) so that NaN is rejected too. An empty text converts to 0 and
            // fails here as well.
            if (*end || !(speed > 0)) return usage("--speed takes a number above 0");
        } else if (arg == "--knob" && has_value) {
            std::string text = argv[++i];
            auto eq = text.find('=');
            if (eq == std::string::npos) return usage("--knob takes NAME=VALUE");
            // Knobs are only collected here, because the board they act on does not exist yet. The
            // split is at the first '=', so a second one would land in the value.
            knobs.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        } else {
            return usage(("unknown or incomplete argument " + arg).c_str());
        }
    }
    if (socket_path.empty()) return usage("--socket is required");

    psim::Board board;
    std::string error = board.set_speed(speed);
    if (!error.empty()) return usage(error.c_str());
    // Without a serial option the chip keeps the serial it was built with.
    if (!serial.empty()) board.chip().set_serial(serial);
    board.video().set_capture(capture);
    // The EEPROM file first: knobs that write the EEPROM (eeprom_image,
    // register_bars_calibrated) write into it.
    if (!eeprom_path.empty() && !board.open_eeprom(eeprom_path, error)) {
        std::fprintf(stderr, "platesetter: %s\n", error.c_str());
        return 1;
    }
    for (auto& [name, value] : knobs) {
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal: 0x10 is 16 and 010 is 8.
        long long number = std::strtoll(value.c_str(), &end, 0);
        if (value.empty() || *end) return usage(("knob value is not a number: " + value).c_str());
        error = board.set_knob(name, number);
        if (!error.empty()) return usage(error.c_str());
    }

    psim::Server server(board, socket_path);
    if (!server.start(error)) {
        std::fprintf(stderr, "platesetter: %s\n", error.c_str());
        return 1;
    }
    // The pointer must be set before the handlers go in; otherwise an early SIGTERM would be
    // swallowed without stopping anything.
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A write to a peer that has gone away then returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    server.run();
    g_server = nullptr;
    return 0;
}
