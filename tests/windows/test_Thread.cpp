// Threads with a stack size of their own run on kept Windows threads: the next thread of the
// same stack size takes a waiting one instead of a new system thread. (Every thread here is
// waited for, or frees itself, before its object goes.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Sync.h"
#include "platform/Thread.h"
#include "support/MainThreadPump.h"

namespace {

class TFuncThread : public TThread {
public:
    TFuncThread(std::function<void()> body, size_t stackSize) : TThread(true, stackSize), FBody(std::move(body)) {}

protected:
    void Execute() override { FBody(); }

private:
    std::function<void()> FBody;
};

bool WaitForKept(size_t stackSize, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (PooledThreadStackCount(stackSize) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        SleepMs(1);
    }
    return true;
}

// Each test its own stack size, so that threads kept by another do not count.
constexpr size_t TestStackSize(int test) { return 1024 * 1024 + static_cast<size_t>(test) * 64 * 1024; }

class WindowsKeptThreads : public ::testing::Test {
protected:
    void SetUp() override { SetThreadStackPoolEnabled(true); }
    void TearDown() override { SetThreadStackPoolEnabled(true); }
};

TEST_F(WindowsKeptThreads, TheNextThreadRunsOnTheThreadThatEnded) {
    const struct {
        const char* name;
        bool freesItself;
        size_t stackSize;
    } cases[] = {{"joined", false, TestStackSize(1)}, {"freed itself", true, TestStackSize(2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<uint64_t> first{0}, second{0};
        if (c.freesItself) {
            TEvent ran;
            auto* thread = new TFuncThread(
                [&] {
                    first = OwnThreadID();
                    ran.SetEvent();
                },
                c.stackSize);
            thread->SetFreeOnTerminate(true);
            thread->Start();
            ASSERT_EQ(ran.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
            ASSERT_TRUE(WaitForKept(c.stackSize, 1));
        } else {
            TFuncThread thread([&] { first = OwnThreadID(); }, c.stackSize);
            thread.Start();
            thread.WaitFor();
            EXPECT_EQ(PooledThreadStackCount(c.stackSize), 1u);  // waiting once its end is told
        }
        TFuncThread next([&] { second = OwnThreadID(); }, c.stackSize);
        next.Start();
        EXPECT_EQ(next.ThreadID(), first.load());  // known at once: no new system thread
        next.WaitFor();
        EXPECT_EQ(second.load(), first.load());
        EXPECT_EQ(PooledThreadStackCount(c.stackSize), 1u);
        // A thread of another size, or one with the system's stack, gets a thread of its own.
        std::atomic<uint64_t> other{0};
        TFuncThread different([&] { other = OwnThreadID(); }, c.stackSize + 64 * 1024);
        different.Start();
        different.WaitFor();
        EXPECT_NE(other.load(), first.load());
    }
}

TEST_F(WindowsKeptThreads, AtMostTheLimitWaitAndOffEndsThem) {
    const size_t stackSize = TestStackSize(3);
    const size_t threads = MaxPooledThreadStacks + 4;
    TEvent release;
    std::vector<std::unique_ptr<TFuncThread>> running;
    for (size_t i = 0; i < threads; ++i) {
        running.push_back(std::make_unique<TFuncThread>([&] { release.WaitFor(kTestWaitMs); }, stackSize));
        running.back()->Start();
    }
    release.SetEvent();
    for (auto& t : running) t->WaitFor();
    EXPECT_EQ(PooledThreadStackCount(stackSize), MaxPooledThreadStacks);
    SetThreadStackPoolEnabled(false);
    EXPECT_FALSE(ThreadStackPoolEnabled());
    EXPECT_EQ(PooledThreadStackCount(stackSize), 0u);
    // Off: every thread is a new one, and none is kept.
    std::atomic<uint64_t> a{0}, b{0};
    for (auto* id : {&a, &b}) {
        TFuncThread t([id] { *id = OwnThreadID(); }, stackSize);
        t.Start();
        t.WaitFor();
    }
    EXPECT_EQ(PooledThreadStackCount(stackSize), 0u);
}

TEST_F(WindowsKeptThreads, WhatABodyRaisesStaysWithItsThread) {
    const size_t stackSize = TestStackSize(4);
    TFuncThread failing([] { throw std::runtime_error("body failed"); }, stackSize);
    failing.Start();
    failing.WaitFor();
    ASSERT_TRUE(WaitForKept(stackSize, 1));
    bool ran = false;
    TFuncThread next([&] { ran = true; }, stackSize);
    next.Start();
    next.WaitFor();
    EXPECT_TRUE(ran);
}

}  // namespace
