#pragma once
// Starts the simulated controller board for a test: its USB socket in a
// private temporary folder (which becomes the test's PLATE_USB_DIR), an
// EEPROM file beside it, and the text control channel at SOCKET.ctl.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "../../../sim/platesetter/include/platesetter/control_client.h"
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/usb.h"

class SimBoard {
public:
    static constexpr const char* kGuid = "f618a337-2b7a-4115-aeaf-578a16a66677";

    // `args`: further arguments of the board program (a serial number...).
    explicit SimBoard(const std::vector<std::string>& knobs = {},
                      const std::vector<std::string>& args = {}) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/engusb-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) return;
        m_Dir = name.data();
        setenv("PLATE_USB_DIR", m_Dir.c_str(), 1);
        plat::set_usb_request_timeout_ms(3000);
        m_Socket = m_Dir + "/" + kGuid + "-0.sock";
        std::vector<std::string> argv = {Program(), "--socket", m_Socket, "--eeprom",
                                         m_Dir + "/eeprom.bin"};
        for (const std::string& knob : knobs) {
            argv.push_back("--knob");
            argv.push_back(knob);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        m_Process = plat::start_process(argv);
        if (!m_Process) return;
        // Up when its control channel answers (at most 10 s).
        for (int i = 0; i < 1000 && !m_Up; ++i) {
            if (Control("ping").rfind("ok", 0) == 0)
                m_Up = true;
            else
                plat::sleep_ms(10);
        }
    }

    ~SimBoard() {
        if (m_Process && m_Process->running()) {
            Control("quit");
            if (plat::wait(*m_Process, 5000) != plat::kWaitObject0) m_Process->terminate(1);
        }
        std::error_code ec;
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir, ec);
    }

    bool Up() const { return m_Up; }
    const std::string& Dir() const { return m_Dir; }

    // One line to the control channel; its reply line ("" when unreachable).
    std::string Control(const std::string& line) const {
        return platesetter::ControlLine(m_Socket, line);
    }

    // "get NAME" without the "ok ".
    std::string Get(const std::string& name) const {
        const std::string reply = Control("get " + name);
        return reply.rfind("ok ", 0) == 0 ? reply.substr(3) : reply;
    }
    // Waits until the board logic has come out of reset, as an operator
    // waits for the engine's power-up before using it (at most 10 s).
    bool WaitReady() const {
        for (int i = 0; i < 1000; ++i) {
            if (Get("ready") == "1") return true;
            plat::sleep_ms(10);
        }
        return false;
    }
    bool Knob(const std::string& name, const std::string& value) const {
        return Control("knob " + name + " " + value).rfind("ok", 0) == 0;
    }
    // The bytes of the chip's RAM or EEPROM.
    std::vector<unsigned char> Dump(const char* memory, unsigned address, unsigned length) const {
        std::ostringstream line;
        line << "dump " << memory << " " << address << " " << length;
        const std::string reply = Control(line.str());
        std::vector<unsigned char> bytes;
        if (reply.rfind("ok", 0) != 0) return bytes;
        std::string hex;
        for (char c : reply.substr(2))
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

private:
    static std::string Program() {
        const char* bin = std::getenv("PLATE_BIN_DIR");
        return std::string(bin ? bin : ".") + "/platesetter";
    }

    std::string m_Dir;
    std::string m_Socket;
    std::shared_ptr<plat::ProcessHandle> m_Process;
    bool m_Up = false;
};
