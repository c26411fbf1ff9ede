/*
 * Plays a timed script of what a person does at the board: moving the cover, setting the pins,
 * pressing the switch and waiting in between. start() turns the text into a list of steps, and
 * advance() carries them out as simulated time passes, acting on the board logic through its
 * knobs. The two share the step list, the index of the next step and the time at which the script
 * may go on. A script that does not parse leaves the one in progress untouched.
 */
#include "platesetter/operator.h"

#include <cstdlib>
#include <sstream>

#include "platesetter/board_logic.h"
#include "platesetter/clock.h"

namespace psim {

namespace {
// How long a bare "press" holds the switch down.
constexpr long long kPressMs = 400;
}

bool Operator::start(const std::string& script, std::string& error) {
    if (script == "stop") {
        steps_.clear();
        next_ = 0;
        return true;
    }
    // "load" and "unload" are shorthands expanded into ordinary step text. With a step of 100 ms,
    // "load" becomes cover=0,wait=100,press,wait=100,pins=7,wait=100,cover=1.
    std::string text = script;
    const std::string s = std::to_string(step_ms_), s2 = std::to_string(2 * step_ms_);
    if (script == "load")
        text = "cover=0,wait=" + s + ",press,wait=" + s + ",pins=7,wait=" + s + ",cover=1";
    else if (script == "unload")
        text = "cover=0,wait=" + s2 + ",pins=0,wait=" + s + ",cover=1";
    std::vector<Step> steps;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Without '=' eq is npos, and substr(0, eq) then yields the whole item.
        auto eq = item.find('=');
        if (item.substr(0, eq) == "press") {
            // A hand on the switch: down long enough for a reader that looks
            // a few times a second to see it (press=MS holds it that long).
            long long hold = kPressMs;
            if (eq != std::string::npos) {
                char* end = nullptr;
                hold = std::strtoll(item.c_str() + eq + 1, &end, 10);
                if (eq + 1 == item.size() || !end || *end || hold < 1 || hold > 60000) {
                    error = "operator step not understood: " + item;
                    return false;
                }
            }
            // One press becomes three steps, so operator.step moves by three for it.
            steps.push_back({Step::Switch, 1});
            steps.push_back({Step::Wait, hold});
            steps.push_back({Step::Switch, 0});
            continue;
        }
        std::string key = item.substr(0, eq);
        char* end = nullptr;
        long long value =
            eq == std::string::npos ? -1 : std::strtoll(item.c_str() + eq + 1, &end, 10);
        // True only if there is at least one character after '=' and strtoll consumed all of it.
        bool number = eq != std::string::npos && eq + 1 < item.size() && end && *end == 0;
        Step step{Step::Wait, value};
        if (key == "cover" && number && (value == 0 || value == 1))
            step.kind = Step::Cover;
        else if (key == "pins" && number && value >= 0 && value <= 63)
            step.kind = Step::Pins;
        else if (key == "switch" && number && (value == 0 || value == 1))
            step.kind = Step::Switch;
        else if (key == "wait" && number && value >= 0 && value <= 3600000)
            step.kind = Step::Wait;
        else {
            error = "operator step not understood: " + item;
            return false;
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        error = "operator script is empty";
        return false;
    }
    // Reached only when the whole text parsed. The script starts from the time of the last
    // advance(), so its first step runs on the next call.
    steps_ = std::move(steps);
    next_ = 0;
    resume_ns_ = now_ns_;
    script_ = text;
    return true;
}

void Operator::advance(uint64_t now_ns, uint64_t) {
    now_ns_ = now_ns;
    // Steps with no wait between them run in the same call. A wait moves resume_ns_ ahead, which
    // ends the loop until simulated time reaches it; wait=0 lets it carry on at once.
    while (next_ < steps_.size() && now_ns >= resume_ns_) {
        const Step& step = steps_[next_++];
        std::string ignored;
        switch (step.kind) {
        case Step::Cover:
            logic_.set_knob("cover_closed", step.value, ignored);
            break;
        case Step::Pins:
            logic_.set_knob("register_pins", step.value, ignored);
            break;
        case Step::Switch:
            logic_.set_knob("vacuum_switch", step.value, ignored);
            break;
        case Step::Wait:
            // Counted from the time of this call, so a coarse time step can lengthen a wait but
            // never shorten it.
            resume_ns_ = now_ns + static_cast<uint64_t>(step.value) * kNsPerMs;
            break;
        }
    }
}

// The return value says whether the name belongs here; a bad value still returns true and is
// reported through error. A new step length affects only a later "load" or "unload", since start()
// writes it into the text.
bool Operator::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name != "operator_step_ms") return false;
    if (value < 0 || value > 600000)
        error = "operator_step_ms must lie between 0 and 600000";
    else
        step_ms_ = static_cast<uint64_t>(value);
    return true;
}

bool Operator::get(std::string_view name, std::string& value) const {
    if (name == "operator.running")
        value = next_ < steps_.size() ? "1" : "0";
    else if (name == "operator.step")
        value = std::to_string(next_);
    else if (name == "operator.script")
        value = script_;
    else
        return false;
    return true;
}

} // namespace psim
