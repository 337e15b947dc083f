#pragma once
// Threads on the system's threads, and the main thread's queue of synchronous calls.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "platform/Sync.h"

// Misuse of a thread object (starting it twice, waiting for itself, ...).
class EThread : public Exception {
public:
    using Exception::Exception;
};

// The thread whose calls are served by CheckSynchronize: the process's first thread
// unless SetMainThread was called.
bool IsMainThread();
uint64_t MainThreadID();
void SetMainThread();  // makes the calling thread the main thread

// Runs `call` on the main thread and waits for it. On the main thread it runs at once.
// An exception raised by `call` reaches the caller.
void Synchronize(const std::function<void()>& call);
// Runs the queued synchronous calls (main thread only); waits up to timeoutMs for the
// first one when none is queued. True when at least one call ran.
bool CheckSynchronize(int timeoutMs = 0);
// Called (on the queuing thread) each time a call is queued, so an event loop can wake up.
void SetWakeMainThread(std::function<void()> wake);
// Waits until one of the events is set, up to timeoutMs (INFINITE_WAIT: no limit), and gives
// its index, or -1 on a time-out. On the main thread it serves synchronous calls meanwhile,
// so a worker that synchronizes cannot deadlock against the waiting main thread.
int WaitForSynchronizing(const std::vector<TEvent*>& events, int timeoutMs);

void SleepMs(int ms);

// For the system's part of this layer: the calling thread's id, as the system counts it (the
// kernel's thread id on Linux, GetCurrentThreadId on Windows), and the process's first
// thread's.
uint64_t OwnThreadID();
uint64_t FirstThreadID();

// Threads with an explicit stack size run on kept system threads with stacks of ours: when a
// body has ended, its system thread waits a while for the next thread object of the same
// stack size and runs that one's body, so a server starting a thread per connection pays
// neither the kernel for a new thread nor the mapping, faulting in and unmapping of a fresh
// stack each time. Each stack has an inaccessible page below it, so an overflow still
// faults instead of running into the memory next to it. A body on a kept thread finds the
// thread-local values the previous body left; the thread's id is the same for both.
//
// How many stacks of one size are kept, released ones and those of kept threads waiting for
// work together. A kept stack costs its address space (4 MiB for a server worker) and the
// pages its last thread touched, a few tens of KiB for a worker; a waiting thread costs the
// kernel little more. 64 cover the threads of 64 busy connections ending together, beyond
// which the extra threads end and their stacks are unmapped as the system would.
inline constexpr size_t MaxPooledThreadStacks = 64;
// How long a kept thread waits for the next body before it ends. A page's calls come in
// bursts; a host nobody calls has no kept threads after this long.
inline constexpr int KeptThreadIdleMs = 10000;
// On by default. Off: every thread is a new system thread on a stack from the system; stacks
// kept so far are unmapped and waiting kept threads end. For comparisons of the two (benchmarks) and for tests.
void SetThreadStackPoolEnabled(bool enabled);
bool ThreadStackPoolEnabled();
// Stacks of the size a thread created with `stackSize` would get, ready for the next such
// thread: released ones and those of kept threads waiting for work (stacks of ended threads
// not yet reaped are collected first).
size_t PooledThreadStackCount(size_t stackSize);

// A thread whose body is the virtual Execute. An exception escaping Execute ends the thread,
// not the process; its message stays in FatalMessage.
//
// Created running (createSuspended false), the thread starts inside TThread's constructor,
// so Execute may be entered while a derived constructor still runs. A derived class
// therefore passes createSuspended true and calls Start() at the end of its own constructor
// (or leaves that to its creator).
class TThread : public TObject {
public:
    // createSuspended: the thread starts with Start(). stackSize 0: the system default.
    explicit TThread(bool createSuspended, size_t stackSize = 0);
    // Destroying a thread object that still runs terminates and waits for it first. This runs
    // after the derived part is gone: a derived class whose Execute uses its own fields calls
    // Terminate() and WaitFor() in its own destructor. A thread never started leaves nothing.
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a suspended thread; ThreadID() is known when it returns. Raises EThread when the
    // thread was started already, EOSError when the system refuses a thread.
    void Start();
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    bool Finished() const { return FFinished.load(); }
    // Waits for the end of Execute and gives ReturnValue. On the main thread it keeps
    // serving synchronous calls while it waits. Raises EThread for a free-on-terminate
    // thread, a thread never started, and a thread waiting for itself.
    int WaitFor();
    // Waits up to timeoutMs (INFINITE_WAIT: no limit) for the end of Execute, serving
    // synchronous calls meanwhile on the main thread; true when it has ended. For a thread
    // that does not free itself; WaitFor then collects it at once.
    bool WaitForFinished(int timeoutMs);
    // A thread that frees itself deletes its object once Execute returned (and its pthread is
    // detached); nobody may touch the object after Start() then.
    void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value); }
    bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
    uint64_t ThreadID() const { return FThreadID.load(); }

    // Called on the thread itself after Execute, before it is freed.
    std::function<void(TThread*)> OnTerminate;

protected:
    virtual void Execute() = 0;
    void SetReturnValue(int value) { FReturnValue = value; }
    // Exception that escaped Execute, if any (its message is kept for the owner).
    const std::string& FatalMessage() const { return FFatalMessage; }

private:
    static void* ThreadProc(void* self);
    // The thread's boundary, shared by both systems' ThreadProc: runs Execute, then
    // OnTerminate; nothing that escapes either ends the process. What escaped Execute is kept
    // in FFatalMessage (its message, else its class's name), what escaped OnTerminate only
    // when Execute left nothing there.
    void RunBody();
    void CreateHandle();
    // Whether the caller is the system thread running this object's body now (a kept thread
    // that ran it may run the caller's own body by now).
    bool CalledFromOwnBody() const;
    void WaitForEnd();  // waits and joins, without the checks of WaitFor
    // The system's part of WaitForEnd, once the body has ended: joins the system thread, or
    // lets go of a kept one, which goes on to other bodies.
    void Join();

    size_t FStackSize;
    bool FStarted = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FFreeOnTerminate{false};
    std::atomic<uint64_t> FThreadID{0};
    int FReturnValue = 0;
    std::string FFatalMessage;
    // Set when the body and OnTerminate have run, for a thread that does not free itself.
    TEvent FFinishedEvent{true, false};
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};
