#pragma once
// The reports of the system layer. The host log is a layer above this one, so the units here
// report through a hook that the log installs as soon as the host log object exists (InitHostLog,
// or the first report). Until then, and in a program without the host log, a report goes
// nowhere, as a report to an unopened host log does.

#include <cstdint>
#include <exception>
#include <string>

#include "platform/Object.h"

// The two kinds the system units report; the log writes an error entry or a message entry.
enum TSystemLogKind : uint8_t { slkError = 0, slkInfo = 1 };

// Any thread may report; the hook must never fail towards the caller.
using TSystemLogHook = void (*)(const TObject* Sender, const std::string& Text, TSystemLogKind Kind,
                                const std::string& Detail);

// Process-wide; any thread. nullptr removes the hook.
void SetSystemLogHook(TSystemLogHook Hook);
TSystemLogHook SystemLogHook();

// Through the hook, if one is installed. Never fails towards the caller.
void SystemLog(const TObject* Sender, const std::string& Text, TSystemLogKind Kind = slkInfo,
               const std::string& Detail = {});
// An error entry "[Text: ]Exception <class>: <message>".
void SystemLogException(const TObject* Sender, const std::string& Text, const std::exception& E);
