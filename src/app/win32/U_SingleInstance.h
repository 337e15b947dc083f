#pragma once
// One running copy of the program per user session on Windows. The first copy holds a named
// mutex of the session ("Local\" names are the session's own); a later copy finds it taken,
// finds the first copy's window by its class and hands it its arguments (WM_COPYDATA), then
// ends.

#include "platform/win32/Win32.h"

#include <string>
#include <vector>

// How long a later copy tries to reach the first one (which may still be making its window).
inline constexpr int InstanceConnectWaitMs = 5000;

class TUniqueInstance {
public:
    // The instance of this program file: the mutex "Local\<program file name>".
    TUniqueInstance();
    explicit TUniqueInstance(std::wstring MutexName);
    ~TUniqueInstance();
    TUniqueInstance(const TUniqueInstance&) = delete;
    TUniqueInstance& operator=(const TUniqueInstance&) = delete;

    // True when this is the first copy: it holds the mutex from now on. False when another
    // copy holds it.
    bool Start();
    // A later copy: sends the arguments to the first copy's window of that class; false when
    // it could not be reached in time.
    bool SendToFirst(const std::vector<std::string>& Parameters, const wchar_t* WindowClass,
                     int TimeoutMs = InstanceConnectWaitMs);

    // A later copy: waits up to TimeoutMs for the first copy to end (its mutex released or
    // abandoned with its process); true when it has, or no copy holds the mutex.
    bool WaitForFirstToEnd(int TimeoutMs);

private:
    std::wstring FMutexName;
    HANDLE FMutex = nullptr;
};
