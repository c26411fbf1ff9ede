// The imager client that the host hands to pages, against the stand-in
// imager (sim/imager).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KxImagerControl.h"
#include "KxPrefs.h"
#include "platetest/bin_dir.h"
#include "platetest/temp.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "rigbench/Rigbench.h"
#include "wait_helpers.h"

using KxErrors::KxErrorT;

namespace {

using platetest::BinDir;

// A file that cannot be opened gives an empty vector, because the first getline fails at once. A
// missing record therefore shows up as a failed search in the test, not as a crash.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Records what the imager client reports. The callbacks can come while the test thread is blocked
// in its wait, so the mutex guards both lists, and the client pointer is atomic because it is read
// without the lock.
class Listener : public RigbenchImagerUserC::ImagerListenerC {
public:
    KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& p) override {
        std::lock_guard<std::mutex> lock(m);
        heard.emplace_back(p.nClass, p.nCode);
        // Code 133 of class 0 releases the waiting test. It is signalled after the entry is
        // stored, so a test that wakes up finds 133 in the list.
        if (p.nClass == 0 && p.nCode == 133) done.set();
        return KxErrors::e_NoError;
    }
    KxErrorT NotifyImagerDied(const char* reason) override {
        std::lock_guard<std::mutex> lock(m);
        // A std::string must not be built from a null pointer, so a missing reason is kept as an
        // empty text.
        died.emplace_back(reason ? reason : "");
        return KxErrors::e_NoError;
    }
    // Takes the client on attaching and a null pointer after Detach; the test reads the field to
    // check both.
    KxErrorT SetImagerUser(RigbenchImagerUserC* imager) override {
        user = imager;
        return KxErrors::e_NoError;
    }
    std::vector<std::pair<int, int>> Heard() {
        std::lock_guard<std::mutex> lock(m);
        return heard;
    }
    std::mutex m;
    std::vector<std::pair<int, int>> heard;
    std::vector<std::string> died;
    std::atomic<RigbenchImagerUserC*> user{nullptr};
    plat::Event done{true, false};
};

} // namespace

TEST(RigbenchImager, GetImagerExposesAndDetachStopsTheImager) {
    platetest::TempDir dir("imager");
    const std::string record = dir.file("record.txt");
    setenv("PLATE_SIM_IMAGER_RECORD", record.c_str(), 1);
    CRigbenchParams host;
    CKxPrefs* prefs = host.GetHostPrefs();
    ASSERT_EQ(prefs->SaveAppParam("ImagerProgram", (BinDir() + "/sim_imager").c_str()), 0);
    ASSERT_EQ(prefs->SaveAppParam("ImageControlFolder", dir.file("control").c_str()), 0);

    Listener page, other;
    RigbenchImagerUserC* client = nullptr;
    ASSERT_EQ(host.GetImager(&client, &page, 0, "Strip"), 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(page.user.load(), client);
    EXPECT_EQ(client->IsRunning(), 1);
    // The default control template was written beside the control files.
    EXPECT_TRUE(CKxAppUtils::FileExists(dir.file("control/plate.icf").c_str()));

    ICFC::ExposeInfoC job;
    const std::string image = dir.file("strip.tif");
    job.m_pImagePath = image.c_str();
    job.m_JobId = 4;
    std::ostringstream controlName, jobName;
    ASSERT_EQ(client->StartExpose(job, controlName, jobName), 0);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the control file lies in the control folder. Going through c_str() drops anything after an
    // embedded null character.
    EXPECT_EQ(std::string(controlName.str().c_str()).rfind(dir.file("control/"), 0), 0u);
    // An ASSERT, because without 133 the order check below has nothing to compare.
    ASSERT_EQ(plat::wait(page.done, 20000), plat::kWaitObject0);
    // One copy is taken under the lock, so both iterators belong to the same vector and comparing
    // them compares the order of arrival.
    const auto heard = page.Heard();
    const auto at131 = std::find(heard.begin(), heard.end(), std::make_pair(0, 131));
    const auto at133 = std::find(heard.begin(), heard.end(), std::make_pair(0, 133));
    ASSERT_NE(at131, heard.end());
    ASSERT_NE(at133, heard.end());
    EXPECT_LT(at131, at133);

    // A second page shares the running imager.
    RigbenchImagerUserC* shared = nullptr;
    // The different name starts no second imager: the same client comes back, and the record still
    // holds the name given by the first caller, Strip.
    ASSERT_EQ(host.GetImager(&shared, &other, 0, "Slur"), 0);
    EXPECT_EQ(shared, client);
    EXPECT_EQ(client->GetListenerCount(), 2);
    EXPECT_EQ(client->Detach(&other), 0);
    EXPECT_EQ(other.user.load(), nullptr);
    EXPECT_EQ(client->IsRunning(), 1);

    // The last page's Detach stops the imager.
    EXPECT_EQ(client->Detach(&page), 0);
    EXPECT_EQ(page.user.load(), nullptr);
    EXPECT_EQ(client->IsRunning(), 0);
    // The listener has already been removed, so a repeated Detach is an error and not a silent
    // success.
    EXPECT_EQ(client->Detach(&page), KxErrors::e_NullObjectProvided);
    // Read after the last Detach, since the quit line is written only when the imager is told to
    // stop.
    const auto lines = Lines(record);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "whoami:Strip_0_sim_imager"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "quit"), lines.end());
    // An orderly stop must not be reported to the listener as a death.
    EXPECT_TRUE(page.died.empty());
    unsetenv("PLATE_SIM_IMAGER_RECORD");
}

TEST(RigbenchImager, AnImagerThatCannotStartIsReported) {
    platetest::TempDir dir("imager");
    CRigbenchParams host;
    CKxPrefs* prefs = host.GetHostPrefs();
    ASSERT_EQ(prefs->SaveAppParam("ImagerProgram", dir.file("no-such-imager").c_str()), 0);
    ASSERT_EQ(prefs->SaveAppParam("ImageControlFolder", dir.file("control").c_str()), 0);
    Listener page;
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
    // failed GetImager overwrites the caller's pointer.
    RigbenchImagerUserC* client = reinterpret_cast<RigbenchImagerUserC*>(1);
    EXPECT_NE(host.GetImager(&client, &page, 0, "Strip"), 0);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(page.user.load(), nullptr);
    EXPECT_EQ(host.GetImager(&client, nullptr, 0, "Strip"), KxErrors::e_NullObjectProvided);
}
