#pragma once
// The web control's pipe slots: client ends of named pipes that carry
// framed UTF-16 texts (a 32-bit little-endian byte count, then the text and
// its zero character), six slots at most, each addressed by a 16-bit pipe
// id. A slot may have a listen thread that connects (and reconnects) by
// itself and hands each text to the slot's handler; the thread is ended by
// a stop flag when the slot closes, never killed.
//
// Locks: one table lock guards the slots and is held by open, close, each
// connect and reconnect (a listen thread's too, though not over its pauses)
// and the whole of PipeSendMessageW (its retries and pauses included), so a
// send that waits out its tries keeps the listen threads from connecting;
// a slot's own lock guards its pipe end. The table lock is always taken
// before a slot's lock.
//
// Results: 0; 20 no open slot with the id, a full table, a failed write or
// read; 2013 not connected, nothing written, or the pipe did not appear in
// time; 2001 no memory; 124 a text that does not fit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel {

// Called on the listen thread with each text received (0x26021997 or
// 0x26021996 as `marker` in place of a text when a pipe without
// reconnection breaks; `text` is null then).
using PipeHandlerW = std::function<void(const char16_t* text, uint32_t marker)>;

// Frames longer than this (length field included) are read and dropped.
constexpr std::size_t kMaxFrameBytes = 4608;

struct PipeTimingsW {
    uint32_t connectWaitMs = 500; // one wait for the pipe to appear
    int connectWaits = 20;        // failed waits before 2013
    uint32_t reconnectPauseMs = 500;
    uint32_t listenPollMs = 10;
    uint32_t sendRetryPauseMs = 1000; // PipeSendMessageW's pause between tries
    int sendRetries = 11;             // tries after the first
};
void PipeSetTimingsW(const PipeTimingsW& timings);

int PipeOpenW(const std::string& name, PipeHandlerW handler, bool startListener, bool autoReconnect,
              uint16_t pipeId);
int PipeCloseW(uint16_t pipeId);
// Writes one frame, waiting at most `timeoutMs` for room in the pipe: 2013
// when nothing of it went out (or the slot is not connected), 20 when it
// was cut part-way or the write failed.
int PipeSendW(const char16_t* text, uint32_t timeoutMs, uint16_t pipeId);
int PipeSendMessageW(int msgClass, int msgCode, int param, const char16_t* s1, const char16_t* s2,
                     uint16_t pipeId, uint16_t senderId);
// One text that waits on the pipe, without waiting for one; 0 with
// `charsRead` 0 when nothing waits; 20 when the look at the pipe fails
// (other than for want of data) or the text's read fails.
int PipeReadW(uint16_t pipeId, char16_t* buffer, std::size_t size, std::size_t* charsRead);
// True once a peek on the slot's end has succeeded; false again from a
// reconnect until the next peek succeeds.
bool PipeConnectedW(uint16_t pipeId);

// Splits framed bytes: a complete frame's text (without its zero) is
// returned and `used` tells how many bytes it took. Frames longer than
// kMaxFrameBytes or shorter than the length field give no text but are
// used up all the same. False when the bytes hold no complete frame yet.
bool TakeFrameW(const uint8_t* data, std::size_t size, std::size_t& used, std::u16string& text);

} // namespace ostrel
