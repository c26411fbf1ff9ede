#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/clock.h"

namespace plat {
namespace {

// Shared (not process-private) futex operations: the word lies in a mapping
// that other processes see at other addresses.
void futex_wait(uint32_t* word, uint32_t expected, uint32_t ms) {
    const int saved = errno;
    if (ms == kInfinite) {
        syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
    } else {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
    }
    errno = saved;
}

// Waits until `ready` holds or `ms` passed; `ready` is tried first and after
// every wake (spurious ones included).
template <typename Ready> bool wait_until(uint32_t* word, uint32_t ms, Ready ready) {
    if (ready()) return true;
    if (ms == 0) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        uint32_t left = kInfinite;
        if (ms != kInfinite) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            if (spent >= ms) return ready();
            left = ms - static_cast<uint32_t>(spent);
        }
        futex_wait(word, 0, left);
        if (ready()) return true;
    }
}

} // namespace

void wake_word_set(uint32_t* word) {
    if (__atomic_exchange_n(word, 1u, __ATOMIC_SEQ_CST) != 0) return; // nobody sleeps on a 1
    const int saved = errno;
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

bool wake_word_take(uint32_t* word, uint32_t ms) {
    return wait_until(word, ms,
                      [word] { return __atomic_exchange_n(word, 0u, __ATOMIC_SEQ_CST) != 0; });
}

bool wake_word_wait(uint32_t* word, uint32_t ms) {
    return wait_until(word, ms, [word] { return __atomic_load_n(word, __ATOMIC_SEQ_CST) != 0; });
}

void wake_word_reset(uint32_t* word) {
    __atomic_store_n(word, 0u, __ATOMIC_SEQ_CST);
}

} // namespace plat
