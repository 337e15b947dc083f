#include "system/U_SystemLog.h"

#include <atomic>

namespace {

// A plain pointer, constant-initialised: a report made before this unit's statics are set up,
// or from a thread that outlives them, still reads a valid value.
std::atomic<TSystemLogHook> Hook{nullptr};

}  // namespace

void SetSystemLogHook(TSystemLogHook NewHook) { Hook.store(NewHook, std::memory_order_release); }

TSystemLogHook SystemLogHook() { return Hook.load(std::memory_order_acquire); }

void SystemLog(const TObject* Sender, const std::string& Text, TSystemLogKind Kind, const std::string& Detail) {
    const TSystemLogHook hook = SystemLogHook();
    if (!hook) return;
    try {
        hook(Sender, Text, Kind, Detail);
    } catch (...) {
        // Reporting must never break the reporter.
    }
}

void SystemLogException(const TObject* Sender, const std::string& Text, const std::exception& E) {
    if (!SystemLogHook()) return;
    try {
        SystemLog(Sender, ExceptionReportText(Text, E), slkError);
    } catch (...) {
    }
}
