#pragma once
// One running copy of the program per user session on Windows. The first copy holds a named
// mutex of the session ("Local\" names are the session's own); a later copy finds it taken,
// finds the first copy's window by its class and hands it its arguments (WM_COPYDATA, naming
// a window of its own as the sender), then ends. The first copy takes such a message only
// from a process of its own user: any program on the desktop can send one.

#include "platform/win32/Win32.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Object.h"

// How long a later copy tries to reach the first one (which may still be making its window).
inline constexpr int InstanceConnectWaitMs = 5000;

class TUniqueInstance {
public:
    // The class of the window a later copy names as the sender of its message.
    static constexpr const wchar_t* SenderClassName = L"TUniqueInstance.KexoPluginHost";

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

// Who sent a later copy's message, by the window it names as its sender (WM_COPYDATA's
// wParam): that window's process, and the user of the process's token against this
// process's own.
enum class TSenderCheck {
    scSameUser,   // a process of this process's user
    scOtherUser,  // a process of another user
    scNotOpened,  // a process this one may not ask (the system refuses other users' processes)
    scNoSender,   // no window, or one that is not a later copy's
};
struct TInstanceSender {
    TSenderCheck Check = TSenderCheck::scNoSender;
    DWORD ProcessId = 0;
    // The other user's name, or the system's reason the process could not be asked.
    std::string Detail;
};
using TInstanceSenderLookup = std::function<TInstanceSender(HWND Sender)>;

// The system's answer for the window a message names. Only a later copy's window (of
// TUniqueInstance::SenderClassName) names a sender: any program could name the first copy's
// own window, or another window of its user.
TInstanceSender LookUpInstanceSender(HWND Sender);

// The first copy's door for later copies' messages: a message is taken only when its sender
// is a process of this user. A refusal is written to the host log as a warning naming the
// reason; a run of refusals of the same reason and process gets one entry, so a program that
// floods the window with messages does not flood the log.
class TInstanceSenderGate {
public:
    explicit TInstanceSenderGate(TInstanceSenderLookup Lookup = LookUpInstanceSender) : FLookup(std::move(Lookup)) {}
    // Whether the message naming Sender is taken; LogSender is the log entry's sender.
    bool Accept(HWND Sender, const TObject* LogSender);

private:
    TInstanceSenderLookup FLookup;
    std::optional<std::pair<TSenderCheck, DWORD>> FLastRefused;
};
