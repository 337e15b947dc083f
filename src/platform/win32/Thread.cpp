#include "platform/Thread.h"

#include <process.h>

#include <atomic>
#include <mutex>

#include "platform/Sync.h"
#include "platform/ThreadSystem.h"
#include "platform/win32/Win32.h"

// Threads on Windows threads (_beginthreadex, so that the C run time knows them). There is no
// pool of kept threads here: Windows creates a thread and its stack with one call of its
// own, and nothing of the per-thread mapping work the pool saves on Linux is measured here
// yet; the pool's switch is accepted and stays off.

namespace {
// Read while the program's static data is set up, which happens on its first thread.
const uint64_t gFirstThreadID = GetCurrentThreadId();
}  // namespace

uint64_t OwnThreadID() { return GetCurrentThreadId(); }

uint64_t FirstThreadID() { return gFirstThreadID; }

void SetThreadStackPoolEnabled(bool) {}

bool ThreadStackPoolEnabled() { return false; }

size_t PooledThreadStackCount(size_t) { return 0; }

struct TThread::Impl {
    HANDLE handle = nullptr;
    bool created = false;
    std::mutex joinLock;
    bool joined = false;  // waited for and its handle closed, or let go
    TEvent finished{true, false};

    // Under joinLock.
    void LetGo() {
        CloseHandle(handle);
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
        if (!FFinished.load() && GetCurrentThreadId() == FThreadID.load()) {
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
    // Created suspended, so that its id and handle are known before its body runs (a thread
    // that frees itself may be gone as soon as it is resumed).
    unsigned id = 0;
    auto proc = [](void* self) -> unsigned {
        TThread::ThreadProc(self);
        return 0;
    };
    const unsigned flags = CREATE_SUSPENDED | (FStackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
    auto handle = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, static_cast<unsigned>(FStackSize), proc, this, flags, &id));
    if (!handle) throw EOSError(LastOSError(), "_beginthreadex");
    FImpl->handle = handle;
    FImpl->created = true;
    FStarted = true;
    FThreadID.store(id);
    if (ResumeThread(handle) == static_cast<DWORD>(-1)) throw EOSError(LastOSError(), "ResumeThread");
    // From here on the object may be gone already (a thread that frees itself).
}

void* TThread::ThreadProc(void* arg) {
    auto* self = static_cast<TThread*>(arg);
    RunThreadBody(self, [](TThread* thread) { thread->Execute(); }, self->FFatalMessage);
    self->FFinished.store(true);
    if (self->FFreeOnTerminate.load()) {
        {
            std::lock_guard<std::mutex> lock(self->FImpl->joinLock);
            self->FImpl->LetGo();
        }
        delete self;
    } else {
        self->FImpl->finished.SetEvent();
    }
    return nullptr;
}

int TThread::WaitFor() {
    if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a thread that frees itself");
    if (!FStarted) throw EThread("Cannot call WaitFor on a thread that was not started");
    if (!FFinished.load() && GetCurrentThreadId() == FThreadID.load())
        throw EThread("A thread cannot wait for itself");
    WaitForEnd();
    return FReturnValue;
}

bool TThread::WaitForFinished(int timeoutMs) {
    if (FFreeOnTerminate.load()) throw EThread("Cannot wait for a thread that frees itself");
    if (!FStarted) throw EThread("Cannot wait for a thread that was not started");
    return WaitForSynchronizing({&FImpl->finished}, timeoutMs) == 0;
}

void TThread::WaitForEnd() {
    WaitForSynchronizing({&FImpl->finished}, INFINITE_WAIT);
    std::lock_guard<std::mutex> lock(FImpl->joinLock);
    if (!FImpl->joined) {
        WaitForSingleObject(FImpl->handle, INFINITE);
        FImpl->LetGo();
    }
}
