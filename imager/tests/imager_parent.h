#pragma once
// The imager's parent in a test: the imager started from a folder of its own
// (settings, logs and modules beside it) with the test as its parent over
// the message queue, everything it reports collected in an inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platetest/child_messages.h"
#include "imager_test_support.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace imagertest {

namespace fs = std::filesystem;

constexpr int kParent = 7;
constexpr int kChild = 64; // a multiple of 32: job ids are its low five bits

using Msg = platetest::ChildMessage;

// Everything the imager tells its parent, collected by a thread of the test.
class Inbox {
public:
    void Add(Msg m) {
        std::lock_guard<std::mutex> g(lock_);
        all_.push_back(std::move(m));
        changed_.notify_all();
    }
    bool WaitFor(const std::function<bool(const Msg&)>& match, int ms = 60000) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms),
                                 [&] { return std::any_of(all_.begin(), all_.end(), match); });
    }
    bool Has(int cls, int code) {
        std::lock_guard<std::mutex> g(lock_);
        return std::any_of(all_.begin(), all_.end(),
                           [&](const Msg& m) { return m.cls == cls && m.code == code; });
    }
    std::vector<Msg> All() {
        std::lock_guard<std::mutex> g(lock_);
        return all_;
    }
    int Count(int cls, int code) {
        return CountIf([&](const Msg& m) { return m.cls == cls && m.code == code; });
    }
    int CountIf(const std::function<bool(const Msg&)>& match) {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<int>(std::count_if(all_.begin(), all_.end(), match));
    }
    // Waits until `done` holds for everything received so far, looking
    // again whenever a message arrives.
    bool WaitUntil(const std::function<bool(const std::vector<Msg>&)>& done, int ms = 60000) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(all_); });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Msg> all_;
};

inline std::function<bool(const Msg&)> Is(int cls, int code) {
    return [=](const Msg& m) { return m.cls == cls && m.code == code; };
}

inline std::string FindFile(const std::string& root, const std::string& name) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name) return it->path().string();
    return {};
}

class ImagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("imgp");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
        out_ = tmp_ + "/out";
        fs::create_directories(out_);
        setenv("PLATE_TESTPERSONA_DIR", out_.c_str(), 1);
        unsetenv("PLATE_TESTPERSONA_DELAY_MS");
        unsetenv("PLATE_TESTPERSONA_FAIL");
        unsetenv("PLATE_TESTPERSONA_PROVIDER_KB");
        folder_ = tmp_ + "/prog";
        plat::set_message_box_handler({});
    }
    void TearDown() override {
        unsetenv("PLATE_TESTPERSONA_DIR");
        unsetenv("PLATE_TESTPERSONA_DELAY_MS");
        unsetenv("PLATE_TESTPERSONA_FAIL");
        unsetenv("PLATE_TESTPERSONA_PROVIDER_KB");
        unsetenv("PLATE_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    // A 1-bit page and its control file, sized to fit.
    std::string Page(const std::string& name, TiffLayout layout = {}) {
        const std::string image = tmp_ + "/" + name + ".tif";
        WriteTiff(image, layout);
        return image;
    }
    std::string Control(const std::string& name, const std::string& extra = {}) {
        const std::string path = tmp_ + "/" + name + ".icf";
        Write(path, ControlFile(200, 200, extra));
        return path;
    }
    std::string Calls() { return Read(out_ + "/calls.log"); }

    std::string tmp_, out_, folder_;
};

// The test is the imager's parent: it owns comms id kParent.
class ImagerParent : public ImagerFixture {
protected:
    void TearDown() override {
        if (proc_ && proc_->running()) {
            Send(3, 134, 0, "");
            if (plat::wait(*proc_, 10000) != plat::kWaitObject0) proc_->terminate(9);
        }
        stop_ = true;
        if (receiver_.joinable()) receiver_.join();
        VdCloseComms();
        ImagerFixture::TearDown();
    }
    void Start(const std::vector<std::string>& args, const std::string& settings = "tofile 1\n") {
        imager_ = road_ ? MakeRoadFolder(folder_, settings) : MakeImagerFolder(folder_, settings);
        const std::string& imager = imager_;
        if (filePersonality_)
            fs::copy_file(BinDir() + "/VuVUZI.so", folder_ + "/VuVUZI.so",
                          fs::copy_options::overwrite_existing);
        ASSERT_EQ(VdOpenComms(kParent), 0);
        receiver_ = std::thread([this] {
            while (!stop_) {
                Msg m;
                if (platetest::ReceiveChildMessage(m, 100)) inbox_.Add(m);
            }
        });
        std::vector<std::string> argv{imager};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = plat::start_process(argv);
        ASSERT_TRUE(proc_);
    }
    // Another imager from the same folder, once the one before it has ended.
    void StartAgain(const std::vector<std::string>& args) {
        std::vector<std::string> argv{imager_};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = plat::start_process(argv);
        ASSERT_TRUE(proc_);
    }
    void Send(int cls, int code, int value, const std::string& text, int sender = kParent) {
        ASSERT_TRUE(platetest::SendToChild(kChild, cls, code, sender, value, text));
    }
    // A job file for a process-job command, and the command. A job that
    // finds every entry of the imager taken (the entry of the job before it
    // is released only after that job has reported its end) is refused with
    // "Failed to store job details"; as a parent does, the test then waits
    // for room and sends the job again. Any message from the job means it
    // was taken.
    void SendJob(const std::string& image, const std::string& control, int jobId) {
        const std::string job = tmp_ + "/job" + std::to_string(jobId) + ".txt";
        Write(job, "-jobid " + std::to_string(jobId) + " -fl \"" + image + "\" -pr \"" + control +
                       "\"\r\n");
        const auto refusal = [](const Msg& m) {
            return m.cls == 2 && m.code == 2001 && m.text == "Failed to store job details";
        };
        const auto fromJob = [jobId](const Msg& m) { return m.sender == kChild + jobId; };
        for (int attempt = 0;; ++attempt) {
            const int refused = inbox_.CountIf(refusal);
            const int heard = inbox_.CountIf(fromJob);
            Send(3, 135, kChild + jobId, job);
            bool wasRefused = false;
            inbox_.WaitUntil([&](const std::vector<Msg>& all) {
                wasRefused = std::count_if(all.begin(), all.end(), refusal) > refused;
                return wasRefused || std::count_if(all.begin(), all.end(), fromJob) > heard;
            });
            if (!wasRefused || attempt == 600) return;
            plat::sleep_ms(100);
        }
    }
    uint32_t WaitExit() {
        if (plat::wait(*proc_, 30000) != plat::kWaitObject0) return 0xDEAD;
        return proc_->exit_code();
    }
    std::vector<std::string> Resident() {
        return {"-pid", std::to_string(kParent), "-id", std::to_string(kChild), "-nip"};
    }
    // Copy information for every job that asks.
    void AnswerCopyInfo(int jobId, int copies = 1) {
        ASSERT_TRUE(inbox_.WaitFor([&](const Msg& m) {
            return m.cls == 0 && m.code == 144 && m.sender == kChild + jobId;
        }));
        ASSERT_TRUE(platetest::AnswerCopies(kChild, kParent, kChild + jobId, copies));
    }
    // Asks the imager to end, expects it to end cleanly, and returns its
    // log `name` from below its Logs folder.
    std::string QuitAndReadLog(const std::string& name) {
        Send(3, 134, 0, "");
        EXPECT_EQ(WaitExit(), 0u);
        return Read(FindFile(folder_ + "/Logs", name));
    }
    // Sends the job `name` (a page of `layout` and its control file) and
    // answers its question for the copy count.
    void RunJob(const std::string& name, const TiffLayout& layout, int jobId, int copies = 1) {
        SendJob(Page(name, layout), Control(name), jobId);
        AnswerCopyInfo(jobId, copies);
    }

    // A resident imager that writes files a record at a time, each record
    // slowed by the test personality, running `big` as job 1 (and `queued`,
    // when named, waiting behind it as job 2); returns once the output shows
    // progress.
    void RunSlowJob(const std::string& name, const TiffLayout& big, int maxActive,
                    const std::string& queued = "") {
        setenv("PLATE_TESTPERSONA_DELAY_MS", "40", 1);
        Start(Resident(),
              "tofile 1\ntransferbuffersize 1\nmaxactivejobs " + std::to_string(maxActive) + "\n");
        ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
        RunJob(name, big, 1);
        if (!queued.empty()) SendJob(Page(queued, TiffLayout{}), Control(queued), 2);
        ASSERT_TRUE(inbox_.WaitFor([](const Msg& m) {
            return m.cls == 0 && m.code == 132 && m.value > 0 && m.text == "Imaging ...";
        }));
    }

    Inbox inbox_;
    bool filePersonality_ = false; // the real file-output personality, not the test one
    bool road_ = false;            // the suite's own modules: setterdrive on the engine
    std::shared_ptr<plat::ProcessHandle> proc_;
    std::string imager_;
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

} // namespace imagertest
