#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/Sync.h"

namespace {

// 0: the process's first thread (FirstThreadID).
std::atomic<uint64_t> gMainThreadID{0};

// One call handed to the main thread. It lives on the caller's stack: the caller blocks
// until `done`, and the main thread lets go of it when it sets `done` (so that everything
// the request holds, the caught exception too, is released by the caller alone).
struct TSyncRequest {
    const std::function<void()>* call = nullptr;
    std::exception_ptr error;
    bool done = false;
    std::mutex lock;
    std::condition_variable doneChanged;
};

struct TSyncQueue {
    std::mutex lock;  // taken before the events' lock, never after it
    std::deque<TSyncRequest*> queue;
    TEvent pending{true, false};  // set while the queue holds calls
    std::mutex wakeLock;
    std::function<void()> wake;
};

// Never destroyed: worker threads may still synchronize while the process exits.
TSyncQueue& SyncQueue() {
    static auto* queue = new TSyncQueue;
    return *queue;
}

}  // namespace

bool IsMainThread() { return OwnThreadID() == MainThreadID(); }

uint64_t MainThreadID() {
    uint64_t id = gMainThreadID.load();
    return id != 0 ? id : FirstThreadID();
}

void SetMainThread() { gMainThreadID.store(OwnThreadID()); }

void Synchronize(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    TSyncQueue& q = SyncQueue();
    TSyncRequest request;
    request.call = &call;
    {
        std::lock_guard<std::mutex> lock(q.lock);
        q.queue.push_back(&request);
        q.pending.SetEvent();
    }
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(q.wakeLock);
        wake = q.wake;
    }
    if (wake) {
        // The call is queued already and the main thread will find it on its next look;
        // a failing wake-up must not leave this thread without an answer.
        try {
            wake();
        } catch (...) {
        }
    }
    {
        std::unique_lock<std::mutex> lock(request.lock);
        request.doneChanged.wait(lock, [&] { return request.done; });
    }
    if (request.error) std::rethrow_exception(request.error);
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread()) return false;
    TSyncQueue& q = SyncQueue();
    if (timeoutMs != 0) q.pending.WaitFor(timeoutMs);
    bool ran = false;
    // One call at a time, so that a call which runs a nested loop (a modal dialog) can serve
    // the calls queued behind it.
    for (;;) {
        TSyncRequest* request;
        {
            std::lock_guard<std::mutex> lock(q.lock);
            if (q.queue.empty()) {
                q.pending.ResetEvent();
                break;
            }
            request = q.queue.front();
            q.queue.pop_front();
            if (q.queue.empty()) q.pending.ResetEvent();
        }
        try {
            (*request->call)();
        } catch (...) {
            request->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(request->lock);
            request->done = true;
            request->doneChanged.notify_all();
        }  // the caller may return and free the request from here on
        ran = true;
    }
    return ran;
}

void SetWakeMainThread(std::function<void()> wake) {
    TSyncQueue& q = SyncQueue();
    std::lock_guard<std::mutex> lock(q.wakeLock);
    q.wake = std::move(wake);
}

int WaitForSynchronizing(const std::vector<TEvent*>& events, int timeoutMs) {
    if (!IsMainThread() || events.empty()) return WaitForMultiple(events, false, timeoutMs);
    std::vector<TEvent*> list = events;
    list.push_back(&SyncQueue().pending);
    const bool infinite = timeoutMs < 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    for (;;) {
        int remaining = INFINITE_WAIT;
        if (!infinite) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            remaining = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int index = WaitForMultiple(list, false, remaining);
        if (index < 0) return -1;
        if (static_cast<size_t>(index) < events.size()) return index;
        CheckSynchronize(0);
    }
}

void TThread::RunBody() {
    try {
        Execute();
    } catch (const std::exception& e) {
        std::string message = ExceptionMessage(e);
        FFatalMessage = message.empty() ? ExceptionClassName(e) : message;
    } catch (...) {
        FFatalMessage = "Unknown exception";
    }
    try {
        if (OnTerminate) OnTerminate(this);
    } catch (const std::exception& e) {
        if (FFatalMessage.empty()) FFatalMessage = ExceptionMessage(e);
    } catch (...) {
        if (FFatalMessage.empty()) FFatalMessage = "Unknown exception";
    }
}

bool TThread::CalledFromOwnBody() const { return !FFinished.load() && OwnThreadID() == FThreadID.load(); }

int TThread::WaitFor() {
    if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a thread that frees itself");
    if (!FStarted) throw EThread("Cannot call WaitFor on a thread that was not started");
    if (CalledFromOwnBody()) throw EThread("A thread cannot wait for itself");
    WaitForEnd();
    return FReturnValue;
}

bool TThread::WaitForFinished(int timeoutMs) {
    if (FFreeOnTerminate.load()) throw EThread("Cannot wait for a thread that frees itself");
    if (!FStarted) throw EThread("Cannot wait for a thread that was not started");
    return WaitForSynchronizing({&FFinishedEvent}, timeoutMs) == 0;
}

void TThread::WaitForEnd() {
    WaitForSynchronizing({&FFinishedEvent}, INFINITE_WAIT);
    Join();
}

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
