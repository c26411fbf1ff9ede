#pragma once
// Helpers of the dialog-control tests: a window without a display, the
// recording back ends for sounds and flashes, and a parent that counts the
// notices it gets.
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxQtWindow.h"
#include "KxUiTypes.h"
#include "platform/sound.h"

// A window that keeps its text, tip, timers and notices in memory. Timers
// fire when the test says so; posted notices are delivered by Pump().
class FakeWindow : public KxWindowI {
public:
    KxControlI* control = nullptr;
    std::string text;
    std::string tip;
    std::map<UINT, unsigned long> timers;
    std::vector<UINT> posted;
    std::vector<UINT> parentNotices;
    int flashes = 0;
    int caretMoves = 0;
    int32_t textColour = -1, backColour = -1;
    UINT id = 1000;

    KxCString GetWindowText() const override { return KxCString(text.c_str()); }
    void SetWindowText(const char* t) override {
        text = t ? t : "";
        Deliver(KX_EN_CHANGE);
    }
    UINT GetDlgCtrlID() const override { return id; }
    void SetToolTipText(const char* t) override { tip = t ? t : ""; }
    void SetCaretToEnd() override { ++caretMoves; }
    UINT SetTimer(UINT timer, unsigned long ms) override {
        timers[timer] = ms;
        return timer;
    }
    void KillTimer(UINT timer) override { timers.erase(timer); }
    void PostNotify(UINT code) override { posted.push_back(code); }
    void Invalidate() override {}
    void FlashWindow() override { ++flashes; }
    void SetColours(int32_t t, int32_t b) override {
        textColour = t;
        backColour = b;
    }
    KxControlI* GetControl() const override { return control; }

    // The operator types: the text changes and the control hears of it.
    void Type(const std::string& t) {
        text = t;
        Deliver(KX_EN_CHANGE);
    }
    void FireTimer(UINT timer) {
        if (timers.count(timer) && control) control->OnTimer(timer);
    }
    void Pump() {
        std::vector<UINT> now;
        now.swap(posted);
        for (UINT code : now)
            Deliver(code);
    }
    void Deliver(UINT code) {
        if (!control || !control->OnReflect(code)) parentNotices.push_back(code);
    }
    int Notices(UINT code) const {
        int n = 0;
        for (UINT c : parentNotices)
            n += c == code;
        return n;
    }
};

// Installs the recording sound back end and a flash recorder for one test.
class FeedbackRecorder {
public:
    FeedbackRecorder() {
        previous_ = plat::set_sound_backend(sound);
        previousFlash_ = KxSetFlashHook([this](QWidget* w) {
            ++flashes;
            lastFlashed = w;
        });
    }
    ~FeedbackRecorder() {
        plat::set_sound_backend(previous_);
        KxSetFlashHook(previousFlash_);
    }
    std::size_t Beeps() const { return sound->count(plat::RecordingSoundBackend::Kind::Alert); }

    std::shared_ptr<plat::RecordingSoundBackend> sound =
        std::make_shared<plat::RecordingSoundBackend>();
    int flashes = 0;
    QWidget* lastFlashed = nullptr;

private:
    std::shared_ptr<plat::SoundBackend> previous_;
    KxFlashHookT previousFlash_;
};

// A dialog that counts the notices of its controls.
class CountingDialog : public QWidget, public KxCommandTargetI {
public:
    void OnControlNotify(UINT id, UINT code) override { notices.push_back({id, code}); }
    int Count(UINT id, UINT code) const {
        int n = 0;
        for (const auto& [i, c] : notices)
            n += i == id && c == code;
        return n;
    }
    std::vector<std::pair<UINT, UINT>> notices;
};
