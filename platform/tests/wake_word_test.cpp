// Wake words: auto and manual reset, time-outs, and a word in shared memory
// set by another process waking a waiter of this one.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/wake_word.h"

using namespace plat;

TEST(WakeWord, TakeClearsWaitKeepsAndTimeOutsGiveFalse) {
    uint32_t word = 0;
    EXPECT_FALSE(wake_word_take(&word, 0));
    EXPECT_FALSE(wake_word_take(&word, 20));
    EXPECT_FALSE(wake_word_wait(&word, 20));
    wake_word_set(&word);
    wake_word_set(&word); // a set word stays one set
    EXPECT_TRUE(wake_word_wait(&word, 0));
    EXPECT_TRUE(wake_word_wait(&word, 0));
    EXPECT_TRUE(wake_word_take(&word, 0));
    EXPECT_FALSE(wake_word_take(&word, 0));
    wake_word_set(&word);
    wake_word_reset(&word);
    EXPECT_FALSE(wake_word_wait(&word, 0));
}

TEST(WakeWord, EveryWaiterOfAManualWordWakesAndOneTakesAnAutoWord) {
    uint32_t word = 0;
    std::atomic<int> woken{0};
    std::thread a([&] { woken += wake_word_wait(&word, 20000) ? 1 : 0; });
    std::thread b([&] { woken += wake_word_wait(&word, 20000) ? 1 : 0; });
    wake_word_set(&word);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);

    wake_word_reset(&word);
    std::atomic<int> took{0};
    std::thread c([&] { took += wake_word_take(&word, 300) ? 1 : 0; });
    std::thread d([&] { took += wake_word_take(&word, 300) ? 1 : 0; });
    wake_word_set(&word);
    c.join();
    d.join();
    EXPECT_EQ(took.load(), 1);
}

TEST(WakeWord, ASetFromAnotherProcessWakesTheWaiter) {
    auto* word = static_cast<uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(word, MAP_FAILED);
    *word = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        // Sets once the parent waits (or is about to): the word keeps the set.
        sleep_ms(50);
        wake_word_set(word);
        _exit(0);
    }
    EXPECT_TRUE(wake_word_take(word, 20000));
    int status = 0;
    waitpid(pid, &status, 0);
    munmap(word, 4096);
}
