#include "platform/Thread.h"

#include <process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/Sync.h"
#include "platform/win32/Win32.h"

// Threads on Windows threads (_beginthreadex, so that the C run time knows them). Threads
// with an explicit stack size run on kept threads, as on Linux: a thread whose body has
// ended waits up to KeptThreadIdleMs for the next thread object of the same stack size and
// runs its body. Windows makes a thread and its stack in one call, but the call is not free,
// and under Wine it costs milliseconds (bench/load/thread_start.cpp): a server starting a
// thread per connection would pay that for every request.

namespace {
// Read while the program's static data is set up, which happens on its first thread.
const uint64_t gFirstThreadID = GetCurrentThreadId();

// A kept system thread waiting for its next body.
struct TKeptThread {
    size_t stackSize = 0;
    uint64_t id = GetCurrentThreadId();  // made on the kept thread itself
    TThread* next = nullptr;             // handed over under the pool's lock
    bool end = false;                    // the pool was switched off
    std::condition_variable wake;
};

class TKeptThreads {
public:
    // A waiting kept thread of that stack size takes the body; false when none waits.
    bool HandOver(size_t stackSize, TThread* thread, std::atomic<uint64_t>& threadID) {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FEnabled) return false;
        for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it) {
            TKeptThread* kept = *it;
            if (kept->stackSize != stackSize) continue;
            FWaiting.erase(it);
            kept->next = thread;
            threadID.store(kept->id);
            kept->wake.notify_one();
            return true;
        }
        return false;
    }
    // Called by a kept thread after its body: it joins the waiting ones (unless the pool is off
    // or full), then `done` runs, and it waits for the next body; nullptr when it should end.
    template <typename TDone>
    TThread* WaitForNext(TKeptThread& kept, TDone&& done) {
        std::unique_lock<std::mutex> lock(FLock);
        const bool keep = FEnabled && CountLocked(kept.stackSize) < MaxPooledThreadStacks;
        if (keep) {
            kept.next = nullptr;
            kept.end = false;
            FWaiting.push_back(&kept);
        }
        lock.unlock();
        done();
        if (!keep) return nullptr;
        lock.lock();
        kept.wake.wait_for(lock, std::chrono::milliseconds(KeptThreadIdleMs), [&] { return kept.next || kept.end; });
        if (!kept.next) {
            // Ended by the idle time or the switch: no longer waiting.
            for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it)
                if (*it == &kept) {
                    FWaiting.erase(it);
                    break;
                }
        }
        return kept.next;
    }
    void SetEnabled(bool enabled) {
        std::lock_guard<std::mutex> lock(FLock);
        FEnabled = enabled;
        if (enabled) return;
        for (TKeptThread* kept : FWaiting) {
            kept->end = true;
            kept->wake.notify_one();
        }
        FWaiting.clear();
    }
    bool Enabled() {
        std::lock_guard<std::mutex> lock(FLock);
        return FEnabled;
    }
    size_t Count(size_t stackSize) {
        std::lock_guard<std::mutex> lock(FLock);
        return CountLocked(stackSize);
    }

private:
    size_t CountLocked(size_t stackSize) const {
        size_t n = 0;
        for (const TKeptThread* kept : FWaiting) n += kept->stackSize == stackSize;
        return n;
    }

    std::mutex FLock;
    bool FEnabled = true;
    std::vector<TKeptThread*> FWaiting;
};

// Never destroyed: kept threads may still wait on it while the process ends.
TKeptThreads& KeptThreads() {
    static auto* pool = new TKeptThreads;
    return *pool;
}

}  // namespace

uint64_t OwnThreadID() { return GetCurrentThreadId(); }

uint64_t FirstThreadID() { return gFirstThreadID; }

void SetThreadStackPoolEnabled(bool enabled) { KeptThreads().SetEnabled(enabled); }

bool ThreadStackPoolEnabled() { return KeptThreads().Enabled(); }

size_t PooledThreadStackCount(size_t stackSize) { return KeptThreads().Count(stackSize); }

struct TThread::Impl {
    HANDLE handle = nullptr;  // none on a kept thread: its system thread outlives the object
    bool created = false;
    bool kept = false;
    std::mutex joinLock;
    bool joined = false;  // waited for and its handle closed, or let go

    // Under joinLock.
    void LetGo() {
        if (handle) CloseHandle(handle);
        handle = nullptr;
        joined = true;
    }
};

TThread::TThread(bool createSuspended, size_t stackSize) : FStackSize(stackSize), FImpl(std::make_unique<Impl>()) {
    if (!createSuspended) Start();
}

TThread::~TThread() {
    if (!FImpl || !FImpl->created) return;
    {
        std::lock_guard<std::mutex> lock(FImpl->joinLock);
        if (FImpl->joined) return;
        if (CalledFromOwnBody()) {
            // Freed from its own body: nobody is left to wait for it.
            FImpl->LetGo();
            return;
        }
    }
    Terminate();
    WaitForEnd();
}

void TThread::Start() {
    if (FStarted) throw EThread("Cannot call Start on a running or finished thread");
    CreateHandle();
}

void TThread::CreateHandle() {
    FImpl->created = true;
    FStarted = true;
    if (FStackSize != 0 && ThreadStackPoolEnabled()) {
        FImpl->kept = true;
        // A kept thread waiting for work runs the body at once; from then on the object may be
        // gone already (a thread that frees itself).
        if (KeptThreads().HandOver(FStackSize, this, FThreadID)) return;
    }
    // Created suspended, so that its id and handle are known before its body runs (a thread
    // that frees itself may be gone as soon as it is resumed).
    unsigned id = 0;
    auto proc = [](void* self) -> unsigned {
        TThread::ThreadProc(self);
        return 0;
    };
    const unsigned flags = CREATE_SUSPENDED | (FStackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, static_cast<unsigned>(FStackSize), proc, this, flags, &id));
    if (!handle) {
        FImpl->created = false;
        FStarted = false;
        throw EOSError(LastOSError(), "_beginthreadex");
    }
    FThreadID.store(id);
    if (FImpl->kept) {
        // The system thread goes on after this object; nobody joins it.
        if (ResumeThread(handle) == static_cast<DWORD>(-1)) throw EOSError(LastOSError(), "ResumeThread");
        CloseHandle(handle);
        return;
    }
    FImpl->handle = handle;
    if (ResumeThread(handle) == static_cast<DWORD>(-1)) throw EOSError(LastOSError(), "ResumeThread");
    // From here on the object may be gone already (a thread that frees itself).
}

void* TThread::ThreadProc(void* arg) {
    auto* self = static_cast<TThread*>(arg);
    const bool kept = self->FImpl->kept;
    TKeptThread keeper;
    keeper.stackSize = self->FStackSize;
    while (self) {
        self->RunBody();
        self->FFinished.store(true);
        TEvent* finished = nullptr;
        if (self->FFreeOnTerminate.load()) {
            {
                std::lock_guard<std::mutex> lock(self->FImpl->joinLock);
                self->FImpl->LetGo();
            }
            delete self;
        } else {
            finished = &self->FFinishedEvent;
        }
        if (!kept) {
            if (finished) finished->SetEvent();
            break;
        }
        // Waiting among the kept threads before the owner learns of the end, so that a thread
        // started right after finds this one.
        self = KeptThreads().WaitForNext(keeper, [finished] {
            if (finished) finished->SetEvent();
        });
    }
    return nullptr;
}

void TThread::Join() {
    std::lock_guard<std::mutex> lock(FImpl->joinLock);
    if (!FImpl->joined) {
        // A kept thread goes on to its next body: the end of this one is all there is to wait for.
        if (FImpl->handle) WaitForSingleObject(FImpl->handle, INFINITE);
        FImpl->LetGo();
    }
}
