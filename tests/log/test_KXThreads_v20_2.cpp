/*
 * Tests that TKXThreadSafetyClass can be taken twice by the thread that holds it without hanging,
 * and that eight threads, each taking it twice per step through nested TKXLockGuard objects, lose
 * none of the 8 × 20000 increments to a shared counter.
 */
#include "log/KXThreads_v20_2.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/MainThreadPump.h"

namespace {

TEST(KXThreadSafetyClass, TheHolderMayTakeTheLockAgain) {
    TKXThreadSafetyClass obj;
    obj.Lock();
    obj.Lock();  // a plain mutex would hang here
    obj.Unlock();
    obj.Unlock();
    SUCCEED();
}

TEST(KXThreadSafetyClassConcurrency, TheLockExcludesOtherThreads) {
    TKXThreadSafetyClass obj;
    long counter = 0;  // deliberately unsynchronised apart from the lock under test
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TKXLockGuard hold(obj);
                // The second guard nests inside the first, so every increment also exercises
                // re-entry while other threads are waiting for the lock.
                TKXLockGuard again(obj);
                ++counter;
            }
        });
    }
    JoinWithin(threads, "the threads taking the lock");
    EXPECT_EQ(counter, 8 * 20000);
}

}  // namespace
