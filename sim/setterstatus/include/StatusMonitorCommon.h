#pragma once
// StatusMonitorCommonC: the engine-state vocabulary shared by the engine
// library and the status displays.
//
// The engine library reports through a StatusNotificationListenerC that its
// owner supplies: engine states (with the error that caused them), exposure
// progress, plate bed, plate and image geometry, and identity messages. Each
// operation answers 0 to accept; any other value makes the sender stop the
// step in hand and return that value.
//
// MapToState turns an error code of the engine library into the state a
// display shows; IsErrorState tells which states are faults (they sound the
// error alert and latch the error lamp).
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "KxCriticalSection.h"
#include "KxErrors.h"

class KxCommMsgC;

namespace KxErrors {
// Codes of the informational messages carried by NotifyInfo.
using KxMessageCodeT = uint32_t;
} // namespace KxErrors

class StatusMonitorCommonC {
public:
    virtual ~StatusMonitorCommonC() = default;

    // The two operations of a status connection: send a text on its socket,
    // and its name for logging.
    virtual KxErrors::KxErrorT SendText(const char* text) { return KxErrors::e_NullObjectProvided; }
    virtual const char* GetName() const { return "StatusMonitorCommonC"; }

    // Messages travel as frames: one KxCommMsgC in its XML element form
    // (which escapes every control character) and a line feed. A frame is at
    // most kMaxFrameBytes long, line feed included.
    static constexpr std::size_t kMaxFrameBytes = 65536;

    // Collects the bytes a connection receives and cuts them into frames.
    class ReceiverC {
    public:
        // Adds received bytes: 0, or 2113 (the receiver is emptied) when the
        // frame in hand grows past kMaxFrameBytes without its line feed.
        KxErrors::KxErrorT Append(const char* data, std::size_t size);
        // Takes the first complete frame out and decodes it: 0 with `got`
        // true and the message, 0 with `got` false when no whole frame is
        // held, or 9204 for a frame that is not a message (it is dropped).
        KxErrors::KxErrorT ProcessResidue(KxCommMsgC& message, bool& got);
        std::size_t Pending() const { return m_Residue.size(); }
        void Clear() { m_Residue.clear(); }

    private:
        std::string m_Residue;
    };

    // Sends one message (made the XML form) as a frame through SendText:
    // 0, 2113 for a message too long for a frame, or the send's error.
    KxErrors::KxErrorT SendMsg(KxCommMsgC& message);
    // Waits for and decodes one message: 0 with the message; 2049 once the
    // stop event is set; the read's error when the connection fails or is
    // closed; 2113 or 9204 for a frame that breaks the rules.
    KxErrors::KxErrorT ReceiveMsg(KxHandle stopEvent, ReceiverC& receiver, KxCommMsgC& message);

protected:
    // Moves at most `limit` waiting bytes into the receiver, pausing briefly
    // when none are waiting: 0 (also with nothing read), or an error when the
    // connection is lost (2100 without a connection).
    virtual KxErrors::KxErrorT ReceiveBytes(ReceiverC& receiver, std::size_t limit) {
        return KxErrors::e_NullObjectProvided;
    }

public:
    enum StateT : int32_t {
        ENGINE_READY = 0,
        ERROR_GENERAL = 2,
        ERROR_COMMUNICATION = 4,
        ERROR_LASER = 7,
        ERROR_SPINNER = 10,
        EXPOSING_0 = 11,
        EXPOSING_25 = 12,
        EXPOSING_50 = 13,
        EXPOSING_75 = 14,
        EXPOSING_100 = 15,
        ERROR_BALL_SCREW = 16,
        ERROR_PLATE_CLAMP = 17,
        ERROR_PLATE_TRANSPORT = 19,
        ERROR_COVER = 22,
        WAITING_CLOSE_COVER = 23,
        WAITING_USER_LOAD_PLATE = 24,
        WAITING_USER_UNLOAD_PLATE = 25,
        PLATE_LOADED = 26,
        HEAD_REFERENCING = 27,
        LASER_CALIBRATING = 28,
        ERROR_VACUUM = 32,
        PLATE_BAD_REGISTER = 37,
        ERROR_CALIBRATION = 38,
        STATE_UNKNOWN = 39,
        ENGINE_NOT_READY = 41,
    };

    enum OriginT : int32_t {
        ORIGIN_TOP_LEFT = 0,
        ORIGIN_TOP_RIGHT = 1,
        ORIGIN_BOTTOM_LEFT = 2,
        ORIGIN_BOTTOM_RIGHT = 3,
    };

    // A rectangle in millimetres: one corner, then the opposite corner.
    class EngineAreaC {
    public:
        EngineAreaC() = default;
        EngineAreaC(double x0, double y0, double x1, double y1)
            : m_X0(x0), m_Y0(y0), m_X1(x1), m_Y1(y1) {}

        double m_X0 = 0.0;
        double m_Y0 = 0.0;
        double m_X1 = 0.0;
        double m_Y1 = 0.0;
    };

    // The six operations, in this slot order. No virtual destructor: the
    // sender never owns a listener.
    class StatusNotificationListenerC {
    public:
        virtual KxErrors::KxErrorT NotifyStateChange(StateT state, KxErrors::KxErrorT error) = 0;
        virtual KxErrors::KxErrorT NotifyStateProgress(double progress) = 0;
        virtual KxErrors::KxErrorT NotifyPlateBedInfo(const EngineAreaC& bed, OriginT bedOrigin,
                                                      OriginT plateOrigin, OriginT imageOrigin,
                                                      double drumRadiusMM, int flags) {
            return KxErrors::e_NoError;
        }
        virtual KxErrors::KxErrorT NotifyPlateInfo(const EngineAreaC& plate, double thicknessMM,
                                                   int positive, double laserPower,
                                                   const char* media, const char* calibration) {
            return KxErrors::e_NoError;
        }
        virtual KxErrors::KxErrorT NotifyImageInfo(const EngineAreaC& image, double resolution0,
                                                   double resolution1) {
            return KxErrors::e_NoError;
        }
        virtual KxErrors::KxErrorT NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) {
            return KxErrors::e_NoError;
        }

    protected:
        ~StatusNotificationListenerC() = default;
    };

    // The message code of the engine identity.
    static constexpr KxErrors::KxMessageCodeT MSG_ENGINE_IDENTITY = 90;

    // The state a display shows for an error: 0 for success, ENGINE_NOT_READY
    // for an engine that is not ready yet, an error state for every other
    // code (by the device whose block the code lies in).
    static StateT MapToState(KxErrors::KxErrorT error);
    // Non-zero for the fault states.
    static int IsErrorState(StateT state);
    // The state's name, or null for a value without one.
    static const char* StateName(StateT state);
    // Writes a readable sentence for an engine state (as an operator would
    // read it on a status line); a number without a state gets
    // "Unknown engine state <n>".
    static void GetEngineStateMessage(std::ostream& out, StateT state);
};
