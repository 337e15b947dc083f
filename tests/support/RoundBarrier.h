#pragma once
// Where the threads of a test meet: none goes on until all have arrived, round after round.
// Not std::barrier: in the Windows build (GCC 12's run time, which has no futex there) its
// wait reads the count before taking the lock it sleeps under, so the last thread arriving in
// between wakes nobody and the waiter sleeps for ever; a test hung that way under Wine.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/MainThreadPump.h"

class TRoundBarrier {
public:
    explicit TRoundBarrier(int count) : FCount(count) {}

    // Waits at most timeoutMs for the others; a test that falls short of them fails.
    void ArriveAndWait(int timeoutMs = kTestWaitMs) {
        std::unique_lock<std::mutex> lock(FLock);
        const int round = FRound;
        if (++FArrived == FCount) {
            FArrived = 0;
            ++FRound;
            FNext.notify_all();
            return;
        }
        if (!FNext.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FRound != round; }))
            ADD_FAILURE() << "only " << FArrived << " of " << FCount << " threads met within " << timeoutMs << " ms";
    }

private:
    const int FCount;
    int FArrived = 0;
    int FRound = 0;
    std::mutex FLock;
    std::condition_variable FNext;
};
