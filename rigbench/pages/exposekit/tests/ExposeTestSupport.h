#pragma once
// What the tests of the exposing pages share: a page stand-in that records
// every report, a host with the fixture plate and the stand-in imager, and
// readers of the imager's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "KxErrorC.h"
#include "KxPrefs.h"
#include "exposekit/ImagerExposure.h"
#include "platform/sync.h"
#include "rigbench/RigbenchParams.h"

namespace exposetest {

inline std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline bool WaitFor(const std::function<bool()>& condition, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One job as the stand-in imager recorded it.
struct RecordedJob {
    std::string line;                        // the job file's line
    std::map<std::string, std::string> keys; // the control file's keys
};

inline std::vector<RecordedJob> Jobs(const std::string& record) {
    std::vector<RecordedJob> jobs;
    for (const std::string& line : Lines(record)) {
        if (line.rfind("jobline:", 0) == 0) {
            jobs.push_back({line.substr(8), {}});
        } else if (line.rfind("control:", 0) == 0 && !jobs.empty()) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                jobs.back().keys[line.substr(8, eq - 8)] = line.substr(eq + 1);
        }
    }
    return jobs;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The text of the whole error stack (oldest first).
inline std::string StackText() {
    KxErrorC* top = KxErrorC::GetStack();
    if (KxErrorC::IsEmpty(top)) return std::string();
    char* text = top->ToString(false, false);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

struct Report {
    char kind; // 'S' status, 'A' alert, 'E' error, 'P' progress, 'L' log, 'T' page progress text
    unsigned id;
    std::string text;
};

// The page as the exposures see it: reports recorded, the end event its own.
template <class Interface> class FakePage : public Interface {
public:
    void Status(unsigned id, const char* text) override { Add('S', id, text); }
    void AlertStatus(unsigned id, const char* text) override { Add('A', id, text); }
    void ErrorStatus(unsigned id, const char* text) override { Add('E', id, text); }
    void Progress(int percent) override { Add('P', unsigned(percent), nullptr); }
    void EndTest() override { m_End.set(); }
    bool IsTestEnded() override { return m_End.is_set(); }
    unsigned long WaitOnTest(plat::Waitable* object, unsigned long ms) override {
        if (!object) return plat::kWaitFailed;
        plat::Waitable* objects[2] = {object, &m_End};
        return plat::wait_multiple(std::span<plat::Waitable* const>(objects, 2), false,
                                   uint32_t(ms));
    }
    void Log(unsigned level, const char* kind, const char* where,
             const std::string& text) override {
        if (level >= m_DebugLevel) return;
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Log.push_back(std::string(kind) + where + text);
        m_LogLevels.push_back(level);
    }
    unsigned GetDebugLevel() override { return m_DebugLevel; }
    const char* GetTestName() override { return m_Name.c_str(); }

    void Add(char kind, unsigned id, const char* text) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reports.push_back({kind, id, text ? text : ""});
        if (m_OnReport) m_OnReport(m_Reports.back());
    }
    std::vector<Report> Reports(char kind) {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<Report> out;
        for (const Report& r : m_Reports)
            if (r.kind == kind) out.push_back(r);
        return out;
    }
    std::vector<unsigned> Ids(char kind) {
        std::vector<unsigned> ids;
        for (const Report& r : Reports(kind))
            ids.push_back(r.id);
        return ids;
    }
    std::vector<std::string> Texts(char kind) {
        std::vector<std::string> texts;
        for (const Report& r : Reports(kind))
            texts.push_back(r.text);
        return texts;
    }
    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Log;
    }
    // The level of the first log line holding `part` (-1: none).
    int LogLevelOf(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (std::size_t i = 0; i < m_Log.size(); ++i)
            if (m_Log[i].find(part) != std::string::npos) return int(m_LogLevels[i]);
        return -1;
    }

    plat::Event m_End{true, false};
    unsigned m_DebugLevel = 20;
    std::string m_Name = "CalStrip";
    std::mutex m_Lock;
    std::vector<Report> m_Reports;
    std::vector<std::string> m_Log;
    std::vector<unsigned> m_LogLevels;
    // Called (under the lock) with each report as it comes.
    std::function<void(const Report&)> m_OnReport;
};

// The fixture plate: 1030 mm fast scan by 800 mm slow scan, 0.30 mm,
// negative working.
inline std::string FixturePlateFile() {
    const std::string k = "1";
    return "VERSION 1\r\nPLATE_NAME_1 Fixture\r\nPLATE_HEIGHT_1 80000\r\nPLATE_WIDTH_1 103000\r\n"
           "PLATE_TYPE_1 NEGATIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 30\r\n"
           "PLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\n";
}

// A host (the program folder is the test's own copy) with the fixture plate
// and the stand-in imager, recording into `record`, scripted by `script`.
class Host {
public:
    Host(const std::string& folder, const std::string& record, const std::string& script,
         const char* plateType = "NEGATIVE") {
        setenv("PLATE_SIM_IMAGER_RECORD", record.c_str(), 1);
        if (script.empty())
            unsetenv("PLATE_SIM_IMAGER_SCRIPT");
        else
            setenv("PLATE_SIM_IMAGER_SCRIPT", script.c_str(), 1);
        std::string plates = FixturePlateFile();
        plates.replace(plates.find("NEGATIVE"), 8, plateType);
        std::ofstream(folder + "/plotter.dat", std::ios::binary) << plates;
        CKxPrefs* prefs = host.GetHostPrefs();
        EXPECT_EQ(prefs->SaveAppParam("ImagerProgram", SIM_IMAGER_PROGRAM), 0);
        EXPECT_EQ(host.GetPlateParams(&plate), 0);
        plate->SetPlotterDatPath((folder + "/plotter.dat").c_str());
        EXPECT_EQ(plate->Load(1), 0);
        EXPECT_EQ(plate->SetCurrentPlate("Fixture"), 0);
        EXPECT_EQ(host.GetStripParams(&strips), 0);
        EXPECT_EQ(host.GetBannerParams(&banner), 0);
        KxErrorC::ClearStack();
    }
    ~Host() {
        plate->StopUpdateMonitor();
        unsetenv("PLATE_SIM_IMAGER_SCRIPT");
    }
    CRigbenchParams host;
    CPlateParams* plate = nullptr;
    CStripParams* strips = nullptr;
    CBannerParams* banner = nullptr;
};

} // namespace exposetest
