/*
 * Keeps a log of status notifications in memory and answers each one with a preset code. Every
 * Notify method packs its arguments into an EventT of its kind and passes it to Record, which
 * appends it. The general fields value, code and text mean different things for different kinds,
 * so a reader must look at kind first. One mutex guards both the log and the answer, so notifying,
 * reading and clearing may happen on different threads.
 */
#include "StatusRecorder.h"

#include <utility>

using KxErrors::KxErrorT;

// The event is stored whatever the answer is, so a notification answered with an error still
// appears in the log. The answer is read under the same lock as the append.
KxErrorT StatusRecorderC::Record(EventT event) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Events.push_back(std::move(event));
    return m_Answer;
}

KxErrorT StatusRecorderC::NotifyStateChange(StatusMonitorCommonC::StateT state, KxErrorT error) {
    EventT event;
    event.kind = EventT::State;
    event.state = state;
    event.error = error;
    return Record(std::move(event));
}

KxErrorT StatusRecorderC::NotifyStateProgress(double progress) {
    EventT event;
    event.kind = EventT::Progress;
    event.value = progress;
    return Record(std::move(event));
}

KxErrorT StatusRecorderC::NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& bed,
                                             StatusMonitorCommonC::OriginT bedOrigin,
                                             StatusMonitorCommonC::OriginT plateOrigin,
                                             StatusMonitorCommonC::OriginT imageOrigin,
                                             double drumRadiusMM, int flags) {
    EventT event;
    event.kind = EventT::PlateBed;
    event.area = bed;
    event.value = drumRadiusMM;
    event.code = static_cast<uint32_t>(flags);
    // The origins are stored as numbers: values 0, 1 and 2 give "0,1,2".
    event.text = std::to_string(bedOrigin) + "," + std::to_string(plateOrigin) + "," +
                 std::to_string(imageOrigin);
    return Record(std::move(event));
}

KxErrorT StatusRecorderC::NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& plate,
                                          double thicknessMM, int positive, double laserPower,
                                          const char* media, const char* calibration) {
    EventT event;
    event.kind = EventT::Plate;
    event.area = plate;
    event.value = thicknessMM;
    event.code = static_cast<uint32_t>(positive);
    // Building a std::string from a null pointer is undefined, so null counts as empty. Media "m"
    // and calibration "c" give "m|c"; two nulls give "|".
    event.text = std::string(media ? media : "") + "|" + (calibration ? calibration : "");
    return Record(std::move(event));
}

KxErrorT StatusRecorderC::NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& image,
                                          double resolution0, double resolution1) {
    EventT event;
    event.kind = EventT::Image;
    event.area = image;
    event.value = resolution0;
    return Record(std::move(event));
}

KxErrorT StatusRecorderC::NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) {
    EventT event;
    event.kind = EventT::Info;
    event.code = code;
    event.text = text ? text : "";
    return Record(std::move(event));
}

// Returns a copy, so the caller can walk through it while other threads go on recording.
std::vector<StatusRecorderC::EventT> StatusRecorderC::Events() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Events;
}

// Picks out the state changes in the order they arrived, repeats included.
std::vector<StatusMonitorCommonC::StateT> StatusRecorderC::States() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    std::vector<StatusMonitorCommonC::StateT> states;
    for (const EventT& event : m_Events)
        if (event.kind == EventT::State) states.push_back(event.state);
    return states;
}

// Empties the log only; an answer set earlier stays in force.
void StatusRecorderC::Clear() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Events.clear();
}

void StatusRecorderC::SetAnswer(KxErrorT answer) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Answer = answer;
}
