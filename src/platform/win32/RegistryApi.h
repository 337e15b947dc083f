#pragma once
// The system's registry calls for the registry store, in plain types: the platform's
// Registry.h names the root keys, value types and rights as Windows does, so the store
// cannot see <windows.h> itself. Every call gives 0 or the system's error number.

#include <cstdint>
#include <string>

// An open key or an event of the system, as its handle's value.
using TWinHandle = uintptr_t;

int WinRegOpenKey(uint32_t RootKey, const std::string& Path, bool Create, uint32_t Access, TWinHandle& Key);
void WinRegCloseKey(TWinHandle Key);
// ERROR_FILE_NOT_FOUND (2) for a missing value. Text (types 1 and 2) is UTF-8 without its
// terminating zero, as the registry's callers take it.
int WinRegReadValue(TWinHandle Key, const std::string& Name, uint32_t& Type, std::string& Data);
int WinRegWriteValue(TWinHandle Key, const std::string& Name, uint32_t Type, const std::string& Data);
// Arms RegNotifyChangeKeyValue on the key: the event is set at the next change.
int WinRegNotify(TWinHandle Key, bool WatchSubtree, uint32_t Filter, TWinHandle Event);

TWinHandle WinCreateEvent();
void WinSetEvent(TWinHandle Event);
void WinCloseHandle(TWinHandle Handle);
// Waits for either event without a limit: 0 or 1, the one that was set; -1 on failure.
int WinWaitForEither(TWinHandle First, TWinHandle Second);
