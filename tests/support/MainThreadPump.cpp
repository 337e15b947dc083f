#include "MainThreadPump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

bool PumpUntil(TEvent& event, int timeoutMs) { return WaitForSynchronizing({&event}, timeoutMs) == 0; }

TFuncThread::TFuncThread(std::function<void(TFuncThread&)> body, size_t stackSize)
    : TThread(true, stackSize), FBody(std::move(body)) {}

namespace {

// A thread the test waited for in vain still uses what the test is about to free: fail,
// naming the wait, and end the test program rather than hang or go on.
[[noreturn]] void EndStuckTest(const std::string& what, int timeoutMs, std::source_location where) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "waited " << timeoutMs << " ms for " << what << " to end; it still runs, so the test program ends here";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

TFuncThread::~TFuncThread() {
    if (ThreadID() != 0 && !FreeOnTerminate()) {
        Terminate();
        if (!WaitForFinished(kTestWaitMs))
            EndStuckTest("a thread of the test", kTestWaitMs, std::source_location::current());
        WaitFor();
    }
}

void TFuncThread::Execute() {
    struct SetDone {
        TEvent& done;
        ~SetDone() { done.SetEvent(); }
    } setDone{Done};
    FBody(*this);
}

void JoinWithin(std::vector<std::thread>& threads, const std::string& what, int timeoutMs, std::source_location where) {
    // A thread of its own joins them, so that the wait for it can have a bound.
    TEvent joined;
    std::thread joiner([&] {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        joined.SetEvent();
    });
    if (joined.WaitFor(timeoutMs) == TWaitResult::wrSignaled) {
        joiner.join();
        return;
    }
    EndStuckTest(what, timeoutMs, where);
}

void JoinWithin(std::thread& thread, const std::string& what, int timeoutMs, std::source_location where) {
    std::vector<std::thread> one;
    one.push_back(std::move(thread));
    JoinWithin(one, what, timeoutMs, where);
}
