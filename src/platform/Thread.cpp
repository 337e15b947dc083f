#include "platform/Thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Sync.h"

namespace {

// The kernel's id of the calling thread. Kept here rather than taken from the program-info
// unit so that the thread layer stands on its own.
uint64_t OwnThreadID() {
    thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    return id;
}

// 0: the process's first thread (its id equals the process id).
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
    return id != 0 ? id : static_cast<uint64_t>(::getpid());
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

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------------------------------
// Thread stacks kept for reuse

namespace {

size_t PageSize() {
    static const size_t page = [] {
        long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

// The stack size a thread asking for `requested` bytes gets: at least the system's least,
// in whole pages.
size_t ThreadStackSize(size_t requested) {
    size_t size = std::max<size_t>(requested, static_cast<size_t>(PTHREAD_STACK_MIN));
    size_t page = PageSize();
    return (size + page - 1) / page * page;
}

// One mapped stack: `size` usable bytes at `base`, one inaccessible guard page below.
struct TThreadStack {
    void* mapping = nullptr;
    size_t size = 0;

    explicit operator bool() const { return mapping != nullptr; }
    void* Base() const { return static_cast<char*>(mapping) + PageSize(); }

    static TThreadStack Map(size_t size) {
        size_t total = size + PageSize();
        void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) throw EOSError(errno, "mmap");
        if (::mprotect(mapping, PageSize(), PROT_NONE) != 0) {
            int error = errno;
            ::munmap(mapping, total);
            throw EOSError(error, "mprotect");
        }
        return TThreadStack{mapping, size};
    }
    void Unmap() {
        if (mapping) ::munmap(mapping, size + PageSize());
        mapping = nullptr;
    }
};

// How long the process end waits for threads that handed their stacks over to finish.
constexpr int ExitJoinWaitSeconds = 1;

// Released stacks by size. A stack comes back only once no thread runs on it any more:
// a joined thread's stack after its join; a thread that frees itself is never detached but
// hands its stack over as "ending" on its way out, and that stack is taken back only when
// a non-blocking join of its thread succeeds, which glibc allows only after the kernel has
// cleared the thread's id at its very end. Ending threads are reaped whenever a stack is
// wanted or handed over, so they never pile up beyond the threads ending at one moment.
class TThreadStackPool {
public:
    // A stack of `size` (a ThreadStackSize), or none when the pool is off.
    TThreadStack Acquire(size_t size) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (!FEnabled) return {};
            ReapLocked();
            auto it = FFree.find(size);
            if (it != FFree.end() && !it->second.empty()) {
                TThreadStack stack = it->second.back();
                it->second.pop_back();
                return stack;
            }
        }
        return TThreadStack::Map(size);  // outside the lock: mapping may take a while
    }

    // The stack of a joined thread, or of one never started.
    void Release(TThreadStack stack) {
        std::lock_guard<std::mutex> guard(FLock);
        KeepLocked(stack);
        ReapLocked();
    }

    // Called by a thread that frees itself, on its way out: its stack becomes free once the
    // thread has ended.
    void HandOver(pthread_t self, TThreadStack stack) {
        std::lock_guard<std::mutex> guard(FLock);
        ReapLocked();  // before adding itself: a thread cannot join itself
        FEnding.push_back({self, stack});
    }

    size_t Count(size_t size) {
        std::lock_guard<std::mutex> guard(FLock);
        ReapLocked();
        auto it = FFree.find(size);
        return it == FFree.end() ? 0 : it->second.size();
    }

    void SetEnabled(bool enabled) {
        std::lock_guard<std::mutex> guard(FLock);
        FEnabled = enabled;
        if (enabled) return;
        for (auto& [size, stacks] : FFree)
            for (TThreadStack& stack : stacks) stack.Unmap();
        FFree.clear();
    }

    bool Enabled() {
        std::lock_guard<std::mutex> guard(FLock);
        return FEnabled;
    }

    // At process end: the threads that handed their stacks over have left their bodies and
    // are only finishing; they are joined, so that none is left unjoined (leak checkers
    // report such threads), but a thread that does not finish within a second is left.
    void JoinEndingAtExit() {
        std::lock_guard<std::mutex> guard(FLock);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ExitJoinWaitSeconds;
        for (size_t i = 0; i < FEnding.size();) {
            if (pthread_timedjoin_np(FEnding[i].thread, nullptr, &deadline) == 0) {
                FEnding[i] = FEnding.back();
                FEnding.pop_back();
            } else {
                ++i;
            }
        }
    }

private:
    struct TEnding {
        pthread_t thread;
        TThreadStack stack;
    };

    void KeepLocked(TThreadStack stack) {
        std::vector<TThreadStack>& stacks = FFree[stack.size];
        if (FEnabled && stacks.size() < MaxPooledThreadStacks)
            stacks.push_back(stack);
        else
            stack.Unmap();
    }

    void ReapLocked() {
        for (size_t i = 0; i < FEnding.size();) {
            // EBUSY while the thread still runs; 0 once it has ended and is joined.
            if (pthread_tryjoin_np(FEnding[i].thread, nullptr) == 0) {
                KeepLocked(FEnding[i].stack);
                FEnding[i] = FEnding.back();
                FEnding.pop_back();
            } else {
                ++i;
            }
        }
    }

    std::mutex FLock;
    bool FEnabled = true;
    std::map<size_t, std::vector<TThreadStack>> FFree;
    std::vector<TEnding> FEnding;
};

// Never destroyed: threads that free themselves may still end while the process exits.
TThreadStackPool& StackPool() {
    static auto* pool = [] {
        auto* p = new TThreadStackPool;
        std::atexit([] { StackPool().JoinEndingAtExit(); });
        return p;
    }();
    return *pool;
}

}  // namespace

void SetThreadStackPoolEnabled(bool enabled) { StackPool().SetEnabled(enabled); }

bool ThreadStackPoolEnabled() { return StackPool().Enabled(); }

size_t PooledThreadStackCount(size_t stackSize) { return StackPool().Count(ThreadStackSize(stackSize)); }

// ---------------------------------------------------------------------------------------

struct TThread::Impl {
    // Lives on the stack of Start(): the new thread may free its object as soon as it runs,
    // so the hand-over must not use the object's memory.
    struct StartGate {
        std::mutex lock;
        std::condition_variable changed;
        bool handleKnown = false;
        bool idKnown = false;
    };

    pthread_t handle{};
    bool created = false;  // a pthread exists (or existed) for this object
    std::mutex joinLock;
    bool joined = false;  // joined or detached
    TEvent finished{true, false};
    StartGate* gate = nullptr;
    TThreadStack stack;  // none: the system's stack

    // Lets go of the pthread from its own thread, which nobody will join: a system stack is
    // freed by detaching, a stack of ours is handed back to be reaped. Under joinLock.
    void LetGoFromOwnThread() {
        if (stack)
            StackPool().HandOver(pthread_self(), std::exchange(stack, TThreadStack{}));
        else
            pthread_detach(pthread_self());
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
        if (pthread_equal(pthread_self(), FImpl->handle)) {
            // Freed from its own body: nobody is left to join it.
            FImpl->LetGoFromOwnThread();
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
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw EOSError(rc, "pthread_attr_init");
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } attrGuard{&attr};
    TThreadStack stack;
    if (FStackSize != 0) {
        size_t size = ThreadStackSize(FStackSize);
        stack = StackPool().Acquire(size);
        rc = stack ? pthread_attr_setstack(&attr, stack.Base(), stack.size) : pthread_attr_setstacksize(&attr, size);
        if (rc != 0) {
            if (stack) StackPool().Release(stack);
            throw EOSError(rc, stack ? "pthread_attr_setstack" : "pthread_attr_setstacksize");
        }
    }

    Impl::StartGate gate;
    FImpl->gate = &gate;
    FImpl->stack = stack;
    pthread_t handle;
    rc = pthread_create(&handle, &attr, &TThread::ThreadProc, this);
    if (rc != 0) {
        FImpl->gate = nullptr;
        FImpl->stack = {};
        if (stack) StackPool().Release(stack);
        throw EOSError(rc, "pthread_create");
    }
    std::unique_lock<std::mutex> lock(gate.lock);
    FImpl->handle = handle;
    FImpl->created = true;
    FStarted = true;
    gate.handleKnown = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.idKnown; });
    // From here on the object may be gone already (a thread that frees itself).
}

void* TThread::ThreadProc(void* arg) {
    auto* self = static_cast<TThread*>(arg);
    {
        Impl::StartGate* gate = self->FImpl->gate;
        std::unique_lock<std::mutex> lock(gate->lock);
        gate->changed.wait(lock, [&] { return gate->handleKnown; });
        self->FImpl->gate = nullptr;
        self->FThreadID.store(OwnThreadID());
        gate->idKnown = true;
        gate->changed.notify_all();
    }

    // The thread's boundary: nothing that escapes the body may end the process.
    try {
        self->Execute();
    } catch (const std::exception& e) {
        std::string message = ExceptionMessage(e);
        self->FFatalMessage = message.empty() ? ExceptionClassName(e) : message;
    } catch (...) {
        self->FFatalMessage = "Unknown exception";
    }
    try {
        if (self->OnTerminate) self->OnTerminate(self);
    } catch (const std::exception& e) {
        if (self->FFatalMessage.empty()) self->FFatalMessage = ExceptionMessage(e);
    } catch (...) {
        if (self->FFatalMessage.empty()) self->FFatalMessage = "Unknown exception";
    }

    self->FFinished.store(true);
    if (self->FFreeOnTerminate.load()) {
        {
            std::lock_guard<std::mutex> lock(self->FImpl->joinLock);
            self->FImpl->LetGoFromOwnThread();
        }
        delete self;
        return nullptr;
    }
    self->FImpl->finished.SetEvent();
    return nullptr;
}

int TThread::WaitFor() {
    if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a thread that frees itself");
    if (!FStarted) throw EThread("Cannot call WaitFor on a thread that was not started");
    if (pthread_equal(pthread_self(), FImpl->handle)) throw EThread("A thread cannot wait for itself");
    WaitForEnd();
    return FReturnValue;
}

void TThread::WaitForEnd() {
    WaitForSynchronizing({&FImpl->finished}, INFINITE_WAIT);
    std::lock_guard<std::mutex> lock(FImpl->joinLock);
    if (!FImpl->joined) {
        pthread_join(FImpl->handle, nullptr);
        FImpl->joined = true;
        if (FImpl->stack) StackPool().Release(std::exchange(FImpl->stack, TThreadStack{}));
    }
}
