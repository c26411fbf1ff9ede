#pragma once
// A clean balancer for each test: a spool home of its own, a settable local
// clock that every sleep moves on, a recorder in place of the engine's pipe
// and recorded message boxes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"
#include "balancer/SPPrefs.h"
#include "balancer/SPQueueEntries.h"
#include "balancer/SPWorldModel.h"

struct SentMessage {
    int32_t msgClass;
    int32_t code;
    int32_t parameter;
    std::string s1;
    std::string s2;
};

class Recorder : public spreader::EngineLink {
public:
    int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* s1,
                       const char* s2, int32_t pipeId) override;
    int32_t InitComms() override { return initComms; }
    int32_t SPWaitForWorld() override;

    std::vector<SentMessage> sent;
    int32_t initComms = 1;
    int32_t worldRequests = 0;
    std::function<int32_t()> onWorld; // what the engine does when asked for the world
};

class BalancerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Local time as y-m-d h:m:s.
    static uint64_t At(int y, int mo, int d, int h, int mi, int s);
    void SetClock(uint64_t fileTime) { clock_ = fileTime; }
    uint64_t Clock() const { return clock_; }
    void Advance(uint64_t ms) { clock_ += ms * 10000; }

    void WriteHomeFile(const std::string& name, const std::string& text);
    std::string ReadHomeFile(const std::string& name);

    // Group `group` with input queue `input` and the output queues, all
    // active, enabled, time priority 50.
    void MakeGroup(int32_t group, int32_t input, std::vector<int32_t> outputs);
    // A job at the end of a queue, arriving `age` seconds before the clock.
    void AddJob(int32_t queue, int32_t id, const std::string& name, int32_t status = 0,
                int32_t pages = 1, int32_t copies = 1, int32_t priority = 10,
                int64_t ageSeconds = 60, int32_t jobType = 0);
    // A queue table of `n` records ("Q0", "Q1", ...).
    void MakeQueueTable(int32_t n);
    // A queue entry line with the given fields.
    static std::string EntryLine(int32_t id, int32_t queue, const std::string& name,
                                 int32_t status = 0, int32_t copies = 1, int32_t pages = 1,
                                 int32_t jobType = 0, int32_t userMoved = 0);

    // The messages sent with the given class and code.
    std::vector<SentMessage> Sent(int32_t msgClass, int32_t code) const;

    Recorder engine_;
    std::string home_;
    std::vector<std::string> boxes_;
    uint64_t clock_ = 0;
};
