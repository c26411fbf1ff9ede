#pragma once
// The queue order check: the engine's list of a queue's job ids (code
// 0/120) is compared with the console's records. A differing id asks the
// engine for the order again (3/119), up to three times in a row; the
// fourth mismatch, or a list longer or shorter than the records, throws
// the queue's records away and asks for the queue again (3/32, queue + 1).
// A text cut after 55 ids passes once 55 jobs match.
#include <cstdint>
#include <functional>
#include <string>

#include "sgui/Records.h"

namespace sgui {

// Sends a message to the engine: (class, code, value, s1, s2) -> 1 or 0.
using EngineSender = std::function<int(int, int, int, const std::string&, const std::string&)>;

constexpr int kOrderRetries = 3;
constexpr int kOrderIdsChecked = 55;

void CheckQOrder(QueueBook& book, const EngineSender& send, int queue, const std::string& text);
void CheckQOrderEx(QueueBook& book, const EngineSender& send, uint32_t value,
                   const std::string& text);
void CheckQOrder_Brains(QueueBook& book, const EngineSender& send, int queue, const QEntry& start,
                        const std::string& text);

} // namespace sgui
