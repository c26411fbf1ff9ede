// The test-only plug-ins of the loader's tests, one source built once per
// kind (TESTPAGE_<KIND>):
//
//   GOOD        a scripted test: each pass runs the lines of the control file
//               that RIGBENCH_GOODPAGE_CONTROL names ("status TEXT", "alert
//               TEXT", "statusid ID TEXT" (a status of that string id),
//               "progress N", "log TEXT", "error CODE TEXT" to fail
//               the pass, "wait" to wait until cancelled); no file: passes
//               that succeed. Its button "Start Here" (id 9001) asks the
//               host for a start with the poke flag, as the stock pages'
//               own buttons do; a poke logs "GoodPage::DoPokeDevice()",
//               every start "GoodPage::RunTest(): poke " and the record's
//               poke flag, EnableButtons "GoodPage::EnableButtons(): " and
//               its argument.
//   HUNG        a test whose thread ignores the cancel request: it runs
//               until the file RIGBENCH_HUNGPAGE_RELEASE names exists.
//   WRONGTAG    reports the tag RIGBENCH_WRONGTAG_TAG (hexadecimal, default
//               0x0BADBADBADBADBAD); sub-system "unknown" gives 9411.
//   NOTAG       no KxGetMagic of its own (the base library it links has one).
//   NULLTEST    GetTest gives no object.
//   NOGETTEST   no GetTest.
//
// Every page notes its deletion in the environment variable
// RIGBENCH_TESTPAGES_DELETED (its name and ";"), which outlives the library.
// The environment is read on the window thread only, at construction.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <QPushButton>

#include "KxErrorC.h"
#include "platform/clock.h"
#include "rigbench/ComponentTest.h"

namespace {

class TestPage : public CComponentTest {
public:
    TestPage(const char* name, QWidget* parent) : CComponentTest(9000, name, parent) {
        SetString(kStrScript, "Script:");
        if (const char* control = std::getenv("RIGBENCH_GOODPAGE_CONTROL")) m_Control = control;
        if (const char* release = std::getenv("RIGBENCH_HUNGPAGE_RELEASE")) m_Release = release;
    }
    ~TestPage() override {
        (void)StopTest();
        std::string deleted;
        if (const char* before = std::getenv("RIGBENCH_TESTPAGES_DELETED")) deleted = before;
        deleted += GetTestName();
        deleted += ";";
        setenv("RIGBENCH_TESTPAGES_DELETED", deleted.c_str(), 1);
    }

protected:
    static constexpr UINT kStrScript = 1;
    std::string m_Control;
    std::string m_Release;
};

} // namespace

#if defined(TESTPAGE_GOOD)
class GoodPage : public TestPage {
public:
    explicit GoodPage(QWidget* parent) : TestPage("Good Page", parent) {
        auto* start = new QPushButton("Start Here", this);
        SetDlgItem(start, 9001);
        QObject::connect(start, &QPushButton::clicked, this, [this] { PressStartTest(1); });
    }

    void EnableButtons(int enable) override {
        LogLine(0, " INFO: ", "GoodPage::EnableButtons(): ", std::to_string(enable).c_str());
    }

    int RunTest(CComponentStart* start) override {
        const std::string poke = "poke " + std::to_string(start ? start->m_bPoke : 0);
        LogLine(0, " INFO: ", "GoodPage::RunTest(): ", poke.c_str());
        return TestPage::RunTest(start);
    }

    KxErrors::KxErrorT DoPokeDevice() override {
        LogLine(0, " INFO: ", "GoodPage::DoPokeDevice(): ", "poked");
        return KxErrors::e_NoError;
    }

    KxErrors::KxErrorT DoRunTest() override {
        if (m_Control.empty()) return KxErrors::e_NoError;
        std::ifstream in(m_Control);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t blank = line.find(' ');
            const std::string word = line.substr(0, blank);
            const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (word == "status") {
                Status(kStrScript, rest.c_str());
            } else if (word == "statusid") {
                const std::size_t space = rest.find(' ');
                const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
                Status(static_cast<UINT>(std::atoi(rest.c_str())), text.c_str());
            } else if (word == "alert") {
                AlertStatus(kStrScript, rest.c_str());
            } else if (word == "progress") {
                Progress(std::atoi(rest.c_str()));
            } else if (word == "log") {
                LogLine(0, " INFO: ", "GoodPage::DoRunTest(): ", rest.c_str());
            } else if (word == "error") {
                const std::size_t space = rest.find(' ');
                const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
                const auto code = static_cast<KxErrors::KxErrorT>(std::atoi(rest.c_str()));
                KxErrorC::Stack("GoodPage::DoRunTest(): ", code, text.c_str());
                ErrorStatus(kStrScript, text.c_str());
                return code;
            } else if (word == "wait") {
                while (!IsEndEventSignalled())
                    (void)Sleep(1000);
                return KxErrors::e_NoError;
            }
        }
        return KxErrors::e_NoError;
    }
};
RIGBENCH_DECLARE_TEST(GoodPage)

#elif defined(TESTPAGE_HUNG)
class HungPage : public TestPage {
public:
    explicit HungPage(QWidget* parent) : TestPage("Hung Page", parent) {}

    KxErrors::KxErrorT DoRunTest() override {
        // Deaf to the cancel request; a bound keeps a failed test from
        // leaving the thread behind for ever.
        const uint64_t started = plat::tick_count64();
        struct stat st {};
        while (m_Release.empty() || ::stat(m_Release.c_str(), &st) != 0) {
            if (plat::tick_count64() - started > 120000) break;
            plat::sleep_ms(10);
        }
        return KxErrors::e_NoError;
    }
};
RIGBENCH_DECLARE_TEST(HungPage)

#elif defined(TESTPAGE_WRONGTAG)
class WrongTagPage : public TestPage {
public:
    explicit WrongTagPage(QWidget* parent) : TestPage("Wrong Tag Page", parent) {}
};
RIGBENCH_EXPORT CComponentTest* GetTest(QWidget* parent) {
    return new WrongTagPage(parent);
}
RIGBENCH_EXPORT KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    if (subsystemId && std::strcmp(subsystemId, "unknown") == 0)
        return KxErrors::e_InvalidSubSystemId;
    const char* text = std::getenv("RIGBENCH_WRONGTAG_TAG");
    *tag = text && *text ? std::strtoull(text, nullptr, 16) : 0x0BADBADBADBADBADULL;
    return KxErrors::e_NoError;
}

#elif defined(TESTPAGE_NOTAG)
class NoTagPage : public TestPage {
public:
    explicit NoTagPage(QWidget* parent) : TestPage("No Tag Page", parent) {}
};
RIGBENCH_EXPORT CComponentTest* GetTest(QWidget* parent) {
    return new NoTagPage(parent);
}

#elif defined(TESTPAGE_NULLTEST)
RIGBENCH_EXPORT CComponentTest* GetTest(QWidget*) {
    return nullptr;
}
RIGBENCH_EXPORT KxErrors::KxErrorT KxGetMagic(const char*, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kTestPlugin;
    return KxErrors::e_NoError;
}

#elif defined(TESTPAGE_NOGETTEST)
RIGBENCH_EXPORT KxErrors::KxErrorT KxGetMagic(const char*, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kTestPlugin;
    return KxErrors::e_NoError;
}
#endif
