/*
 * Tests thread objects, the thread stack pool and calls synchronized to the main thread. TThread
 * and TFuncThread run their body on a new kernel thread only after Start. WaitFor returns the
 * value set with SetReturnValue. Destruction terminates a running thread and waits for it, and an
 * escaping exception is caught and kept as FatalMessage. Stacks of ended threads are kept per
 * size, up to MaxPooledThreadStacks, and the next thread of that size gets the same stack and
 * kernel thread. Synchronize runs a call on the main thread, at once or queued, notifying the
 * SetWakeMainThread hook; the main thread serves queued calls through CheckSynchronize, WaitFor or
 * WaitForSynchronizing.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/MainThreadPump.h"
#include "platform/Sync.h"

namespace {

// The kernel's ID of the calling thread. This is the number that ThreadID and MainThreadID are
// compared against, and for the process's first thread it equals getpid().
uint64_t KernelThreadID() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Restores the process's wake-up hook and main thread whatever a test did to them.
class SyncFixture : public ::testing::Test {
protected:
    // Clears the hook and makes the test's own thread main again, so a test that moved the main
    // thread to a worker or installed a hook does not affect the next test.
    void TearDown() override {
        SetWakeMainThread(nullptr);
        SetMainThread();
    }
};

// A thread that tells the test when its object is destroyed, whichever thread does it.
class TReportingThread : public TThread {
public:
    TReportingThread(TEvent& destroyed, std::function<void(TReportingThread&)> body, size_t stackSize = 0)
        : TThread(true, stackSize), FDestroyed(destroyed), FBody(std::move(body)) {}
    // Signals from the destructor, so a test can wait for destruction even when FreeOnTerminate
    // lets the thread delete its own object.
    ~TReportingThread() override { FDestroyed.SetEvent(); }

protected:
    // Passes the object itself to the body, so the body can call SetReturnValue or Terminated.
    void Execute() override { FBody(*this); }

private:
    TEvent& FDestroyed;
    std::function<void(TReportingThread&)> FBody;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Thread objects

TEST(ThreadConcurrency, SuspendedThreadRunsAfterStartAndGivesItsReturnValue) {
    std::atomic<bool> ran{false};
    std::atomic<uint64_t> bodyThread{0};
    TFuncThread thread([&](TFuncThread& self) {
        ran = true;
        bodyThread = KernelThreadID();
        self.SetReturnValue(42);
    });
    // Before Start there is no kernel thread, so ThreadID is 0 and the thread is not finished.
    EXPECT_EQ(thread.ThreadID(), 0u);
    EXPECT_FALSE(thread.Finished());
    EXPECT_FALSE(ran.load());

    thread.Start();
    EXPECT_NE(thread.ThreadID(), 0u);  // known as soon as Start returns
    // The body runs on a kernel thread of its own, not on the test's.
    EXPECT_NE(thread.ThreadID(), KernelThreadID());
    EXPECT_EQ(thread.WaitFor(), 42);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(bodyThread.load(), thread.ThreadID());
    EXPECT_EQ(thread.WaitFor(), 42);  // a second wait finds it finished
}

// Terminate only sets a flag for the body to read. The body reads it after go is set, which
// happens after Terminate, so it returns 1.
TEST(ThreadConcurrency, BodySeesTerminate) {
    TEvent started, go;
    TFuncThread thread([&](TFuncThread& self) {
        started.SetEvent();
        go.WaitFor(kTestWaitMs);
        self.SetReturnValue(self.Terminated() ? 1 : 0);
    });
    thread.Start();
    ASSERT_EQ(started.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_FALSE(thread.Terminated());
    thread.Terminate();
    go.SetEvent();
    EXPECT_EQ(thread.WaitFor(), 1);
}

// The inner block ends while the body is still looping. bodyEnded is checked right after the
// block, so the test passes only if ~TThread set Terminated and waited for Execute to return.
TEST(ThreadConcurrency, DestroyingARunningThreadTerminatesAndWaitsForIt) {
    TEvent started;
    std::atomic<bool> bodyEnded{false};
    {
        // No destructor of its own, so that ~TThread alone does the stopping.
        class TLoop : public TThread {
        public:
            TLoop(TEvent& s, std::atomic<bool>& e) : TThread(true), FStarted(s), FEnded(e) {}

        protected:
            void Execute() override {
                // Once ~TThread runs, the TLoop part is gone: from then on only the TThread
                // part and locals may be touched.
                TThread* base = this;
                // Taken into a local reference because FEnded belongs to the TLoop part, which is
                // gone once ~TThread runs; the atomic it refers to lives in the test.
                std::atomic<bool>& ended = FEnded;
                FStarted.SetEvent();
                while (!base->Terminated()) SleepMs(1);
                ended = true;
            }

        private:
            TEvent& FStarted;
            std::atomic<bool>& FEnded;
        };
        TLoop thread(started, bodyEnded);
        thread.Start();
        ASSERT_EQ(started.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    }
    EXPECT_TRUE(bodyEnded.load());
}

// Each kind of thrown value is caught on the thread. The return value set before the throw
// survives, the thread counts as finished, and FatalMessage holds the exception's text, or
// "Unknown exception" for a value that is not an exception.
TEST(ThreadConcurrency, ExceptionEscapingExecuteEndsOnlyTheThread) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string message;
    } cases[] = {
        {"own exception", [] { throw Exception("body failed"); }, "body failed"},
        {"std exception", [] { throw std::runtime_error("runtime failed"); }, "runtime failed"},
        {"not an exception", [] { throw 7; }, "Unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFuncThread thread([&](TFuncThread& self) {
            self.SetReturnValue(5);
            c.raise();
        });
        thread.Start();
        EXPECT_EQ(thread.WaitFor(), 5);
        EXPECT_TRUE(thread.Finished());
        EXPECT_EQ(thread.FatalMessage(), c.message);
    }
}

// With FreeOnTerminate set, the thread runs OnTerminate and deletes its own object, also when the
// body throws. The test learns of the deletion only through the destroyed event, because the
// pointer may not be used after Start.
TEST(ThreadConcurrency, ThreadThatFreesItselfIsDestroyedAfterItsBody) {
    struct Case {
        const char* name;
        bool raise;
    } cases[] = {{"normal end", false}, {"body raised", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEvent destroyed;
        std::atomic<bool> onTerminateRan{false};
        auto* thread = new TReportingThread(destroyed, [&](TReportingThread&) {
            if (c.raise) throw Exception("failed");
        });
        thread->OnTerminate = [&](TThread*) { onTerminateRan = true; };
        thread->SetFreeOnTerminate(true);
        thread->Start();  // the object is the thread's own from here on
        EXPECT_EQ(destroyed.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
        EXPECT_TRUE(onTerminateRan.load());
    }
}

// OnTerminate runs on the thread's own kernel thread and only after the body has ended, since it
// sees bodyDone already set.
TEST(ThreadConcurrency, OnTerminateRunsOnTheThreadAfterExecute) {
    std::atomic<uint64_t> terminateThread{0};
    std::atomic<bool> bodyDone{false};
    std::atomic<bool> bodyDoneSeen{false};
    TFuncThread thread([&](TFuncThread&) { bodyDone = true; });
    thread.OnTerminate = [&](TThread*) {
        terminateThread = KernelThreadID();
        bodyDoneSeen = bodyDone.load();
    };
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(terminateThread.load(), thread.ThreadID());
    EXPECT_TRUE(bodyDoneSeen.load());
}

// The requested size is a minimum: the system may round the stack up, so the check is >=.
TEST(ThreadConcurrency, StackSizeIsGiven) {
    const size_t size = 4 * 1024 * 1024;
    std::atomic<size_t> actual{0};
    TFuncThread thread(
        [&](TFuncThread&) {
            pthread_attr_t attr;
            // If the attributes cannot be read, actual stays 0 and the check below fails.
            if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
            size_t s = 0;
            pthread_attr_getstacksize(&attr, &s);
            pthread_attr_destroy(&attr);
            actual = s;
        },
        size);
    thread.Start();
    thread.WaitFor();
    EXPECT_GE(actual.load(), size);
}

// Each misuse throws EThread instead of blocking: waiting for a thread that was never started,
// starting a thread twice, and a thread waiting for itself.
TEST(ThreadConcurrency, MisuseIsRefusedWithoutHanging) {
    {
        // Never started: WaitFor would wait forever, destruction must neither hang nor leak.
        TFuncThread never([](TFuncThread&) {});
        EXPECT_THROW(never.WaitFor(), EThread);
    }
    TFuncThread once([](TFuncThread&) {});
    once.Start();
    EXPECT_THROW(once.Start(), EThread);
    once.WaitFor();

    std::string selfWait;
    TFuncThread waitsForItself([&](TFuncThread& self) {
        try {
            // Caught inside the body; if it escaped, it would only end the thread with a fatal
            // message.
            self.WaitFor();
        } catch (const EThread& e) {
            selfWait = e.Message();
        }
    });
    waitsForItself.Start();
    waitsForItself.WaitFor();
    EXPECT_FALSE(selfWait.empty());
}

// ---------------------------------------------------------------------------------------
// Stacks kept for reuse

namespace {

// [Low, High) of a stack.
struct TStackRange {
    // Half-open: High is one past the last byte.
    uintptr_t Low = 0, High = 0;
    bool operator==(const TStackRange&) const = default;
    // Two half-open ranges overlap when each starts before the other ends. Touching ranges such as
    // [0,10) and [10,20) do not overlap.
    bool Overlaps(const TStackRange& other) const { return Low < other.High && other.Low < High; }
    bool Holds(const void* p) const {
        auto a = reinterpret_cast<uintptr_t>(p);
        return a >= Low && a < High;
    }
};

// The stack the calling thread runs on.
TStackRange OwnStack() {
    pthread_attr_t attr;
    // If the attributes cannot be read, returns the empty range {0,0}, which holds no address and
    // overlaps nothing.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
    void* addr = nullptr;
    size_t size = 0;
    // pthread_attr_getstack reports the lowest address and the size, whichever way the stack
    // grows.
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(addr);
    return {low, low + size};
}

// Nothing tells when a thread that freed itself has ended in the kernel (its stack becomes
// free only then): this looks until `count` stacks are back, up to the test's bound.
bool WaitForPooled(size_t stackSize, size_t count) {
    // Polls once per millisecond. Returns false only after kTestWaitMs has passed with fewer than
    // count stacks kept.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (PooledThreadStackCount(stackSize) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        SleepMs(1);
    }
    return true;
}

// Each test takes a stack size no other test uses, so that stacks kept by another do not
// count. Sizes start at 2 MiB: the thread's static TLS lives on the stack, and
// ThreadSanitizer's alone takes almost 1 MiB.
constexpr size_t TestStackSize(int test) { return 2 * 1024 * 1024 + static_cast<size_t>(test) * 64 * 1024; }

// The pool is on at the start and end of every test.
class ThreadStackFixture : public ::testing::Test {
protected:
    // Both SetUp and TearDown turn the pool on, because OffLeavesStacksToTheSystem turns it off
    // and could fail before turning it back on.
    void SetUp() override { SetThreadStackPoolEnabled(true); }
    void TearDown() override { SetThreadStackPoolEnabled(true); }
};

}  // namespace

using ThreadStackPool = ThreadStackFixture;
using ThreadStackPoolConcurrency = ThreadStackFixture;
using ThreadStackPoolDeathTest = ThreadStackFixture;

// A joined thread's stack is already kept when WaitFor returns, while a thread that frees itself
// has to be polled for. In both cases the next thread of that size gets the same stack range and
// the same kernel thread, and once it ends exactly one stack is kept again.
TEST_F(ThreadStackPool, StackOfAnEndedThreadIsTheNextThreadsStack) {
    struct Case {
        const char* name;
        bool freesItself;
        size_t stackSize;
    } cases[] = {
        {"joined", false, TestStackSize(1)},
        {"freed itself", true, TestStackSize(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is unique to this case, so no stack of that size can be kept yet.
        ASSERT_EQ(PooledThreadStackCount(c.stackSize), 0u);
        TStackRange first, second;
        uint64_t firstThread = 0, secondThread = 0;
        if (c.freesItself) {
            TEvent destroyed;
            auto* thread = new TReportingThread(
                destroyed,
                [&](TReportingThread&) {
                    first = OwnStack();
                    firstThread = KernelThreadID();
                },
                c.stackSize);
            thread->SetFreeOnTerminate(true);
            thread->Start();
            ASSERT_EQ(destroyed.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
            // The object is destroyed before its kernel thread ends, so the count is polled rather
            // than read once.
            ASSERT_TRUE(WaitForPooled(c.stackSize, 1));
        } else {
            TFuncThread thread(
                [&](TFuncThread&) {
                    first = OwnStack();
                    firstThread = KernelThreadID();
                },
                c.stackSize);
            thread.Start();
            thread.WaitFor();
            // For a joined thread, WaitFor returns only after the stack is back in the pool, so
            // one reading is enough.
            EXPECT_EQ(PooledThreadStackCount(c.stackSize), 1u);
        }
        EXPECT_GE(first.High - first.Low, c.stackSize);

        TFuncThread next(
            [&](TFuncThread&) {
                second = OwnStack();
                secondThread = KernelThreadID();
            },
            c.stackSize);
        next.Start();
        EXPECT_EQ(next.ThreadID(), firstThread);  // known at once: no new system thread
        next.WaitFor();
        EXPECT_EQ(second, first);
        EXPECT_EQ(secondThread, firstThread);
        EXPECT_EQ(PooledThreadStackCount(c.stackSize), 1u);
    }
}

TEST_F(ThreadStackPoolConcurrency, LiveThreadsNeverShareAStack) {
    // Every thread fills an area of its stack with its own byte and checks it once all have
    // written theirs; half of them free themselves. The second round runs on the stacks the
    // first one left.
    const size_t stackSize = TestStackSize(3);
    const int threads = 24;
    std::vector<TStackRange> firstRound;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<TStackRange> ranges(threads);
        std::vector<int> intact(threads, 0);
        std::vector<int> areaOnOwnStack(threads, 0);
        std::atomic<int> written{0};
        TEvent allWritten;
        std::vector<std::unique_ptr<TEvent>> destroyed;
        std::vector<std::unique_ptr<TFuncThread>> joined;
        auto body = [&](int index) {
            // 32 KiB on the stack filled with the thread's own byte. pattern is index*7+1, so
            // thread 0 writes 1 and thread 23 writes 162, each value distinct and within a byte.
            std::array<uint8_t, 32 * 1024> area;
            const auto pattern = static_cast<uint8_t>(index * 7 + 1);
            std::fill(area.begin(), area.end(), pattern);
            ranges[index] = OwnStack();
            areaOnOwnStack[index] = ranges[index].Holds(area.data()) && ranges[index].Holds(&area.back());
            // The last thread to write sets allWritten, so every area is checked only after all
            // threads have filled theirs. A shared stack would show another thread's byte.
            if (++written == threads) allWritten.SetEvent();
            allWritten.WaitFor(kTestWaitMs);
            intact[index] = std::all_of(area.begin(), area.end(), [&](uint8_t b) { return b == pattern; });
        };
        for (int i = 0; i < threads; ++i) {
            // Even indices are joined through TFuncThread and odd indices free themselves, so both
            // ways of ending return stacks.
            if (i % 2 == 0) {
                joined.push_back(std::make_unique<TFuncThread>([&, i](TFuncThread&) { body(i); }, stackSize));
                joined.back()->Start();
            } else {
                destroyed.push_back(std::make_unique<TEvent>());
                auto* thread = new TReportingThread(
                    *destroyed.back(), [&, i](TReportingThread&) { body(i); }, stackSize);
                thread->SetFreeOnTerminate(true);
                thread->Start();
            }
        }
        for (auto& t : joined) t->WaitFor();
        for (auto& d : destroyed) ASSERT_EQ(d->WaitFor(kTestWaitMs), TWaitResult::wrSignaled);

        for (int i = 0; i < threads; ++i) {
            EXPECT_TRUE(intact[i]) << "thread " << i;
            EXPECT_TRUE(areaOnOwnStack[i]) << "thread " << i;
            // Every pair is checked once: 24 threads give 276 comparisons.
            for (int j = i + 1; j < threads; ++j) EXPECT_FALSE(ranges[i].Overlaps(ranges[j])) << i << " and " << j;
        }
        if (round == 0) {
            firstRound = ranges;
            // All 24 stacks have to be kept before the second round starts, otherwise that round
            // could run on fresh stacks and fail the reuse check.
            ASSERT_TRUE(WaitForPooled(stackSize, threads));
        } else {
            // Every range of the second round has to be one of the first round's ranges.
            for (const TStackRange& r : ranges)
                EXPECT_NE(std::find(firstRound.begin(), firstRound.end(), r), firstRound.end());
        }
    }
}

TEST_F(ThreadStackPoolDeathTest, WritingBelowTheStackFaults) {
    // The stack of a second live thread is usually mapped right below the first: without the
    // guard page the first one's overflow would land in it unnoticed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t stackSize = TestStackSize(4);
    // The empty pattern accepts any output, so only the death of the child process is checked.
    EXPECT_DEATH(
        {
            TEvent release;
            TFuncThread neighbour([&](TFuncThread&) { release.WaitFor(kTestWaitMs); }, stackSize);
            TFuncThread overflowing(
                [&](TFuncThread&) {
                    // Started from here so that both threads are live when the byte just below
                    // this thread's own stack is written.
                    neighbour.Start();
                    *reinterpret_cast<volatile char*>(OwnStack().Low - 1) = 1;
                },
                stackSize);
            overflowing.Start();
            overflowing.WaitFor();
            release.SetEvent();
            neighbour.WaitFor();
        },
        "");
}

TEST_F(ThreadStackPoolConcurrency, DestructorOfAThreadThatFreesItselfMayRunAnotherOfItsSize) {
    // The destructor still runs on the kept thread: were that thread offered for the next
    // body before, the thread started here would wait for the very thread waiting for it.
    const size_t stackSize = TestStackSize(7);
    struct TStartsOneOnDestruction : TThread {
        TEvent& Done;
        uint64_t& InnerThread;
        TStartsOneOnDestruction(TEvent& done, uint64_t& innerThread, size_t size)
            : TThread(true, size), Done(done), InnerThread(innerThread) {}
        // Runs on the kept kernel thread after Execute has ended. The thread it starts has the
        // same stack size, and the pool may not hand it the thread that is running this
        // destructor.
        ~TStartsOneOnDestruction() override {
            TFuncThread inner([&](TFuncThread&) { InnerThread = KernelThreadID(); }, TestStackSize(7));
            inner.Start();
            inner.WaitFor();
            Done.SetEvent();
        }
        void Execute() override {}
    };
    TEvent done;
    uint64_t innerThread = 0;
    auto* thread = new TStartsOneOnDestruction(done, innerThread, stackSize);
    thread->SetFreeOnTerminate(true);
    thread->Start();
    // done is set only after the inner thread has run and been joined, so a timeout here means the
    // two threads waited for each other.
    ASSERT_EQ(done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_NE(innerThread, 0u);
}

// All threads are live at once, each waiting for release, so MaxPooledThreadStacks + 4 stacks
// exist together. When they end, the pool keeps exactly the bound and the other four go back to
// the system.
TEST_F(ThreadStackPool, KeepsAtMostTheBoundPerSize) {
    const size_t stackSize = TestStackSize(5);
    const size_t threads = MaxPooledThreadStacks + 4;
    TEvent release;
    std::vector<std::unique_ptr<TFuncThread>> running;
    for (size_t i = 0; i < threads; ++i) {
        running.push_back(
            std::make_unique<TFuncThread>([&](TFuncThread&) { release.WaitFor(kTestWaitMs); }, stackSize));
        running.back()->Start();
    }
    release.SetEvent();
    for (auto& t : running) t->WaitFor();
    EXPECT_EQ(PooledThreadStackCount(stackSize), MaxPooledThreadStacks);
}

// Turning the pool off unmaps the stacks already kept. A thread run while the pool is off still
// gets the requested size, but its stack is not kept.
TEST_F(ThreadStackPool, OffLeavesStacksToTheSystem) {
    const size_t stackSize = TestStackSize(6);
    auto runOne = [&] {
        TStackRange range;
        TFuncThread thread([&](TFuncThread&) { range = OwnStack(); }, stackSize);
        thread.Start();
        thread.WaitFor();
        return range;
    };
    runOne();
    ASSERT_EQ(PooledThreadStackCount(stackSize), 1u);
    SetThreadStackPoolEnabled(false);
    EXPECT_FALSE(ThreadStackPoolEnabled());
    EXPECT_EQ(PooledThreadStackCount(stackSize), 0u);  // kept stacks were unmapped
    TStackRange range = runOne();
    EXPECT_GE(range.High - range.Low, stackSize);  // the size still holds
    EXPECT_EQ(PooledThreadStackCount(stackSize), 0u);
}

// ---------------------------------------------------------------------------------------
// The main thread and synchronous calls

using MainThreadConcurrency = SyncFixture;
using MainThreadSync = SyncFixture;

// Until moved, the main thread is the process's first thread, whose kernel ID equals the process
// ID. SetMainThread on a worker moves the role there, and the test's thread stays non-main until
// it calls SetMainThread itself.
TEST_F(MainThreadConcurrency, IsTheProcessFirstThreadUnlessMoved) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(MainThreadID(), static_cast<uint64_t>(::getpid()));

    std::atomic<bool> workerWasMain{true};
    std::atomic<bool> testWasMainMeanwhile{true};
    std::atomic<uint64_t> workerID{0};
    TEvent moved, checked;
    std::thread worker([&] {
        workerWasMain = IsMainThread();
        SetMainThread();
        workerID = KernelThreadID();
        moved.SetEvent();
        checked.WaitFor(kTestWaitMs);
    });
    ASSERT_EQ(moved.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    testWasMainMeanwhile = IsMainThread();
    EXPECT_EQ(MainThreadID(), workerID.load());
    checked.SetEvent();
    worker.join();
    // Takes the role back before the checks below, which expect the test's thread to be main.
    SetMainThread();

    EXPECT_FALSE(workerWasMain.load());
    EXPECT_FALSE(testWasMainMeanwhile.load());
    EXPECT_TRUE(IsMainThread());
}

// On the main thread, Synchronize runs the call directly. Nothing is queued, so the hook never
// fires, an exception reaches the caller, and CheckSynchronize finds no work.
TEST_F(MainThreadSync, OnTheMainThreadRunsAtOnce) {
    std::atomic<int> wakes{0};
    SetWakeMainThread([&] { ++wakes; });
    std::thread::id ranOn;
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_THROW(Synchronize([] { throw Exception("raised on main"); }), Exception);
    EXPECT_FALSE(CheckSynchronize(0));  // nothing was queued
}

using SynchronizeConcurrency = SyncFixture;

// The worker's call is queued and the hook fires once. The hook's event tells the main thread to
// serve the call with CheckSynchronize(0), which returns true because a call ran.
TEST_F(SynchronizeConcurrency, WorkerCallRunsOnTheMainThreadServedByCheckSynchronize) {
    TEvent queued;
    std::atomic<int> wakes{0};
    SetWakeMainThread([&] {
        ++wakes;
        queued.SetEvent();
    });
    const auto mainID = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ranAsMain = false;
    std::atomic<bool> workerCheck{true};
    TFuncThread worker([&](TFuncThread&) {
        workerCheck = CheckSynchronize(0);  // not the main thread: serves nothing
        Synchronize([&] {
            ranOn = std::this_thread::get_id();
            ranAsMain = IsMainThread();
        });
    });
    worker.Start();
    ASSERT_EQ(queued.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_TRUE(CheckSynchronize(0));
    worker.WaitFor();
    EXPECT_FALSE(workerCheck.load());
    EXPECT_EQ(ranOn, mainID);
    EXPECT_TRUE(ranAsMain);
    EXPECT_EQ(wakes.load(), 1);
}

// Given a timeout, CheckSynchronize waits for a call to arrive. The worker queues its call only
// some time after Start, so a zero wait could find nothing.
TEST_F(SynchronizeConcurrency, CheckSynchronizeWaitsForTheFirstCall) {
    std::atomic<bool> ran{false};
    TFuncThread worker([&](TFuncThread&) { Synchronize([&] { ran = true; }); });
    worker.Start();
    EXPECT_TRUE(CheckSynchronize(kTestWaitMs));
    EXPECT_TRUE(ran.load());
    worker.WaitFor();
}

// An exception raised by the call on the main thread is raised again in the worker with the same
// class and message. EOSError's message is its text followed by the system's text for the code.
TEST_F(SynchronizeConcurrency, ExceptionOfTheCallReachesTheWorker) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string className;
        std::string message;
    } cases[] = {
        {"own exception", [] { throw EOSError(2, "open"); }, "EOSError", "open: No such file or directory"},
        {"std exception", [] { throw std::out_of_range("index"); }, "out_of_range", "index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string className, message;
        TFuncThread worker([&](TFuncThread&) {
            try {
                Synchronize(c.raise);
            } catch (const std::exception& e) {
                className = ExceptionClassName(e);
                message = ExceptionMessage(e);
            }
        });
        worker.Start();
        worker.WaitFor();  // serves the call
        EXPECT_EQ(className, c.className);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(SynchronizeConcurrency, WaitForOnTheMainThreadServesTheThreadItWaitsFor) {
    // The worker cannot finish before its call ran on the main thread, which is busy waiting
    // for the worker: the wait itself has to serve the call.
    TFuncThread worker([&](TFuncThread& self) {
        int value = 0;
        Synchronize([&] { value = IsMainThread() ? 11 : -1; });
        self.SetReturnValue(value);
    });
    worker.Start();
    // 11 shows the call ran on the main thread inside WaitFor; a call run elsewhere would give -1.
    EXPECT_EQ(worker.WaitFor(), 11);
}

// 6 workers making 40 calls each give 240 increments of a plain int. An exact total together with
// allOnMain shows that every call ran once, and only on the main thread.
TEST_F(SynchronizeConcurrency, ManyWorkersEachCallRunsOnceOnTheMainThread) {
    const int workers = 6, callsEach = 40;
    int counter = 0;  // touched only on the main thread
    bool allOnMain = true;
    std::vector<std::unique_ptr<TFuncThread>> threads;
    for (int i = 0; i < workers; ++i) {
        threads.push_back(std::make_unique<TFuncThread>([&](TFuncThread&) {
            for (int n = 0; n < callsEach; ++n)
                Synchronize([&] {
                    ++counter;
                    allOnMain = allOnMain && IsMainThread();
                });
        }));
        threads.back()->Start();
    }
    for (auto& t : threads) t->WaitFor();
    EXPECT_EQ(counter, workers * callsEach);
    EXPECT_TRUE(allOnMain);
}

TEST_F(SynchronizeConcurrency, CallRunningANestedLoopServesTheCallsQueuedBehindIt) {
    // A modal dialog runs its own loop: calls queued behind the one showing it must be
    // served by that loop, not wait for the outer one.
    std::atomic<int> queued{0};
    TEvent bothQueued, secondRan;
    // The hook counts queued calls, so both calls are waiting before the main thread serves either
    // one.
    SetWakeMainThread([&] {
        if (++queued == 2) bothQueued.SetEvent();
    });
    std::vector<int> order;  // main thread only
    bool nestedServed = false;
    int calls = 0;
    auto call = [&] {
        int me = ++calls;
        order.push_back(me);
        if (me == 1) {
            // The second call sets secondRan, so PumpUntil returns true only if that call ran
            // while the first was still inside it. The order then reads 1, 2, -1.
            nestedServed = PumpUntil(secondRan);
            order.push_back(-1);
        } else {
            secondRan.SetEvent();
        }
    };
    TFuncThread a([&](TFuncThread&) { Synchronize(call); });
    TFuncThread b([&](TFuncThread&) { Synchronize(call); });
    a.Start();
    b.Start();
    ASSERT_EQ(bothQueued.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    // One CheckSynchronize serves the first call, and through the nested loop the second.
    EXPECT_TRUE(CheckSynchronize(0));
    a.WaitFor();
    b.WaitFor();
    EXPECT_TRUE(nestedServed);
    EXPECT_EQ(order, (std::vector<int>{1, 2, -1}));
}

// WaitForSynchronizing serves queued calls while it waits and returns the index of the signaled
// event in the list. Here that is 1 for second, which the worker sets only after its call was
// served. If no event is set before the timeout, it returns -1.
TEST_F(SynchronizeConcurrency, WaitForSynchronizingReportsTheEventOrTimeOut) {
    TEvent first, second;
    std::atomic<bool> served{false};
    TFuncThread worker([&](TFuncThread&) {
        Synchronize([&] { served = true; });
        second.SetEvent();
    });
    worker.Start();
    EXPECT_EQ(WaitForSynchronizing({&first, &second}, kTestWaitMs), 1);
    EXPECT_TRUE(served.load());
    worker.WaitFor();
    EXPECT_EQ(WaitForSynchronizing({&first}, 5), -1);
}
