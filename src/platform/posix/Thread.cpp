#include "platform/Thread.h"

#include <pthread.h>
#include <semaphore.h>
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

uint64_t OwnThreadID() {
    thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    return id;
}

// The first thread's id equals the process's.
uint64_t FirstThreadID() { return static_cast<uint64_t>(::getpid()); }

// ---------------------------------------------------------------------------------------
// Kept threads and their stacks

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

}  // namespace

// A system thread that runs the bodies of thread objects one after the other. A thread
// with a stack of ours is kept: after a body it waits up to KeptThreadIdleMs for the next
// thread object of its stack size before it ends. A thread on a system stack runs one body.
struct TKeptThread {
    pthread_t handle{};
    uint64_t id = 0;
    TThreadStack stack;  // none: a system stack, one body only
    // The body to run next (the first one is set before the start). Set under the pool's
    // lock and then `wake` posted, still under it; the woken thread takes it without the
    // lock, so that it does not wake up only to wait for the lock its waker still holds.
    std::atomic<TThread*> next{nullptr};
    // Under the pool's lock:
    bool listed = false;  // among the waiting threads
    bool quit = false;    // told to end (the pool was switched off); `wake` posted
    sem_t wake;

    TKeptThread() { sem_init(&wake, 0, 0); }
    ~TKeptThread() { sem_destroy(&wake); }
    TKeptThread(const TKeptThread&) = delete;
    TKeptThread& operator=(const TKeptThread&) = delete;
};

namespace {

// Released stacks and waiting kept threads, by stack size. A stack comes back only once no
// thread runs on it any more: a kept thread that ends is never detached but hands its stack
// over as "ending" on its way out, and that stack is taken back only when a non-blocking
// join of its thread succeeds, which glibc allows only after the kernel has cleared the
// thread's id at its very end. Ending threads are reaped whenever a stack is wanted or
// handed over, so they never pile up beyond the threads ending at one moment.
class TThreadStackPool {
public:
    // A waiting kept thread of stack `size` gets `thread` as its next body; `prepare` fills in
    // the thread object's handle and id before the kept thread may touch it. False when none
    // waits (or the pool is off).
    template <typename Prepare>
    bool RunOnWaiting(size_t size, TThread* thread, Prepare&& prepare) {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FEnabled) return false;
        auto it = FWaiting.find(size);
        if (it == FWaiting.end() || it->second.empty()) return false;
        TKeptThread* kept = it->second.back();  // the one that waited least: its stack is warm
        it->second.pop_back();
        kept->listed = false;
        prepare(*kept);
        kept->next.store(thread);
        // Under the lock: a kept thread ends only after taking it, so it is still there.
        sem_post(&kept->wake);
        return true;
    }

    // A stack of `size` (a ThreadStackSize) for a new kept thread, or none when the pool is off.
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

    // The stack of a kept thread that was never started.
    void Release(TThreadStack stack) {
        std::lock_guard<std::mutex> guard(FLock);
        KeepLocked(stack);
        ReapLocked();
    }

    // A kept thread done with a body offers itself for the next one. False: the bound of kept
    // stacks is reached or the pool is off, and the thread ends.
    bool Park(TKeptThread* kept) {
        std::lock_guard<std::mutex> guard(FLock);
        ReapLocked();
        if (!FEnabled || KeptLocked(kept->stack.size) >= MaxPooledThreadStacks) return false;
        FWaiting[kept->stack.size].push_back(kept);
        kept->listed = true;
        return true;
    }

    // The next body of a parked kept thread, or none when it is to end: nobody wanted it for
    // KeptThreadIdleMs, or the pool was switched off.
    TThread* WaitForWork(TKeptThread* kept) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += KeptThreadIdleMs / 1000;
        deadline.tv_nsec += static_cast<long>(KeptThreadIdleMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        bool timedOut = false;
        for (;;) {
            if (!timedOut) {
                int rc;
                while ((rc = sem_clockwait(&kept->wake, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
                }
                timedOut = rc != 0;
            } else {
                while (sem_wait(&kept->wake) != 0) {  // taken: its body is on the way
                }
            }
            if (TThread* next = kept->next.exchange(nullptr)) return next;
            std::lock_guard<std::mutex> guard(FLock);
            if (TThread* next = kept->next.exchange(nullptr)) return next;
            if (kept->quit) return nullptr;
            if (timedOut && kept->listed) {
                auto& waiting = FWaiting[kept->stack.size];
                waiting.erase(std::find(waiting.begin(), waiting.end(), kept));
                kept->listed = false;
                return nullptr;
            }
        }
    }

    // Called by a kept thread on its way out: its stack becomes free once the thread has ended.
    void HandOver(pthread_t self, TThreadStack stack) {
        std::lock_guard<std::mutex> guard(FLock);
        ReapLocked();  // before adding itself: a thread cannot join itself
        FEnding.push_back({self, stack});
    }

    size_t Count(size_t size) {
        std::lock_guard<std::mutex> guard(FLock);
        ReapLocked();
        return KeptLocked(size);
    }

    void SetEnabled(bool enabled) {
        std::lock_guard<std::mutex> guard(FLock);
        FEnabled = enabled;
        if (enabled) return;
        for (auto& [size, stacks] : FFree)
            for (TThreadStack& stack : stacks) stack.Unmap();
        FFree.clear();
        for (auto& [size, threads] : FWaiting)
            for (TKeptThread* kept : threads) {
                kept->listed = false;
                kept->quit = true;
                sem_post(&kept->wake);
            }
        FWaiting.clear();
    }

    bool Enabled() {
        std::lock_guard<std::mutex> guard(FLock);
        return FEnabled;
    }

    // At process end: the threads that handed their stacks over have left their bodies and
    // are only finishing; they are joined, so that none is left unjoined (leak checkers
    // report such threads), but a thread that does not finish within a second is left.
    // Kept threads still waiting for work are left waiting.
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

    // Stacks of `size` ready for the next thread: released ones and those of waiting threads.
    size_t KeptLocked(size_t size) {
        auto free = FFree.find(size);
        auto waiting = FWaiting.find(size);
        return (free == FFree.end() ? 0 : free->second.size()) +
               (waiting == FWaiting.end() ? 0 : waiting->second.size());
    }

    void KeepLocked(TThreadStack stack) {
        if (FEnabled && KeptLocked(stack.size) < MaxPooledThreadStacks)
            FFree[stack.size].push_back(stack);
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
    std::map<size_t, std::vector<TKeptThread*>> FWaiting;
    std::vector<TEnding> FEnding;
};

// Never destroyed: kept threads and threads that free themselves may still end while the
// process exits.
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
    bool created = false;  // a system thread runs (or ran) this object's body
    bool kept = false;     // that thread is a kept one: nobody joins it for this object
    std::mutex joinLock;
    bool joined = false;  // joined or let go
    StartGate* gate = nullptr;

    // Lets go of the thread that ran the body, from that thread, when nobody will join it for
    // this object: a kept thread lives on (and ends on its own), any other is detached.
    // Under joinLock.
    void LetGoFromOwnThread() {
        if (!kept) pthread_detach(pthread_self());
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
    const size_t size = FStackSize != 0 ? ThreadStackSize(FStackSize) : 0;
    // A kept thread waiting for work runs the body at once: no new system thread.
    if (size != 0 && StackPool().RunOnWaiting(size, this, [&](TKeptThread& kept) {
            FImpl->handle = kept.handle;
            FImpl->created = true;
            FImpl->kept = true;
            FStarted = true;
            FThreadID.store(kept.id);
        }))
        return;  // from here on the object may be gone already (a thread that frees itself)

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw EOSError(rc, "pthread_attr_init");
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } attrGuard{&attr};
    auto kept = std::make_unique<TKeptThread>();
    if (size != 0) {
        kept->stack = StackPool().Acquire(size);
        rc = kept->stack ? pthread_attr_setstack(&attr, kept->stack.Base(), kept->stack.size)
                         : pthread_attr_setstacksize(&attr, size);
        if (rc != 0) {
            if (kept->stack) StackPool().Release(kept->stack);
            throw EOSError(rc, kept->stack ? "pthread_attr_setstack" : "pthread_attr_setstacksize");
        }
    }

    Impl::StartGate gate;
    FImpl->gate = &gate;
    FImpl->kept = static_cast<bool>(kept->stack);
    kept->next.store(this);
    pthread_t handle;
    rc = pthread_create(&handle, &attr, &TThread::ThreadProc, kept.get());
    if (rc != 0) {
        FImpl->gate = nullptr;
        if (kept->stack) StackPool().Release(kept->stack);
        throw EOSError(rc, "pthread_create");
    }
    kept.release();  // the new thread's own from now on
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
    auto* kept = static_cast<TKeptThread*>(arg);
    kept->handle = pthread_self();
    kept->id = OwnThreadID();
    TThread* self = kept->next.exchange(nullptr);
    {
        Impl::StartGate* gate = self->FImpl->gate;
        std::unique_lock<std::mutex> lock(gate->lock);
        gate->changed.wait(lock, [&] { return gate->handleKnown; });
        self->FImpl->gate = nullptr;
        self->FThreadID.store(kept->id);
        gate->idKnown = true;
        gate->changed.notify_all();
    }

    while (self) {
        self->RunBody();

        self->FFinished.store(true);
        bool parked = false;
        if (self->FFreeOnTerminate.load()) {
            {
                std::lock_guard<std::mutex> lock(self->FImpl->joinLock);
                self->FImpl->LetGoFromOwnThread();
            }
            delete self;
            // Offered for the next body only now: a destructor that starts a thread and
            // waits for it must not be handed its own system thread.
            parked = kept->stack && StackPool().Park(kept);
        } else {
            // Offered before the owner learns of the end, so that the owner's next thread of
            // that size finds it; nothing but the event runs on this thread before the next body.
            parked = kept->stack && StackPool().Park(kept);
            self->FFinishedEvent.SetEvent();
        }
        self = parked ? StackPool().WaitForWork(kept) : nullptr;
    }
    if (kept->stack) StackPool().HandOver(pthread_self(), kept->stack);
    delete kept;
    return nullptr;
}

void TThread::Join() {
    std::lock_guard<std::mutex> lock(FImpl->joinLock);
    if (!FImpl->joined) {
        // A kept thread goes on to other bodies and ends on its own.
        if (!FImpl->kept) pthread_join(FImpl->handle, nullptr);
        FImpl->joined = true;
    }
}
