/*
 * Keeps one running copy per user session. Start takes a named mutex, and finding it already made
 * means another copy holds it. A later copy then calls SendToFirst, which names a message-only
 * window of SenderClassName as the WM_COPYDATA sender and retries until answered or out of time.
 * The first copy's TInstanceSenderGate::Accept asks LookUpInstanceSender who owns that window,
 * takes the message only from the same user, and logs each new kind of refusal once.
 */
#include "app/win32/U_SingleInstance.h"

#include "app/U_InstanceMessage.h"
#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/win32/ProcessUser.h"

TUniqueInstance::TUniqueInstance() : TUniqueInstance(L"Local\\" + Wide(ExtractFileName(ProgramFileName()))) {}

TUniqueInstance::TUniqueInstance(std::wstring MutexName) : FMutexName(std::move(MutexName)) {}

TUniqueInstance::~TUniqueInstance() {
    if (FMutex) CloseHandle(FMutex);
}

bool TUniqueInstance::Start() {
    // Initial ownership makes the creating copy the owner until its handle closes or its process
    // ends, which is what WaitForFirstToEnd waits for.
    FMutex = CreateMutexW(nullptr, TRUE, FMutexName.c_str());
    // An existing mutex still yields a handle, without ownership; closing it leaves this copy
    // holding nothing.
    if (FMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(FMutex);
        FMutex = nullptr;
        return false;
    }
    // A mutex that cannot be made at all leaves the program running: one copy too many is
    // better than none.
    return true;
}

bool TUniqueInstance::SendToFirst(const std::vector<std::string>& Parameters, const wchar_t* WindowClass,
                                  int TimeoutMs) {
    const std::string message = EncodeInstanceMessage(Parameters);
    // A message over MaxInstanceMessageBytes is never sent and reads as not reached.
    if (message.size() > MaxInstanceMessageBytes) return false;
    COPYDATASTRUCT data{};
    data.dwData = InstanceMessageTag;
    data.cbData = static_cast<DWORD>(message.size());
    data.lpData = const_cast<char*>(message.data());
    // The window the first copy asks who sent the message: a message-only window of this
    // process, for as long as the message is under way.
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = SenderClassName;
    RegisterClassExW(&wc);
    HWND sender = CreateWindowExW(0, SenderClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!sender) return false;
    bool sent = false;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(TimeoutMs);
    do {
        if (HWND first = FindWindowW(WindowClass, nullptr)) {
            DWORD_PTR answer = 0;
            const DWORD_PTR left = deadline > GetTickCount64() ? deadline - GetTickCount64() : 1;
            // Only a delivered message with a nonzero answer counts; a zero answer, a hung window
            // or a timeout leads to another try.
            if (SendMessageTimeoutW(first, WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                                    reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, static_cast<UINT>(left),
                                    &answer) &&
                answer) {
                sent = true;
                break;
            }
        }
        // With the default 5000 ms, a window that never appears is looked for about 100 times.
        Sleep(50);
    } while (GetTickCount64() < deadline);
    DestroyWindow(sender);
    return sent;
}

bool TUniqueInstance::WaitForFirstToEnd(int TimeoutMs) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, FMutexName.c_str());
    // No mutex of that name means no copy holds it, counted as ended; any other failure to open
    // gives false.
    if (!mutex) return GetLastError() == ERROR_FILE_NOT_FOUND;
    const DWORD got = WaitForSingleObject(mutex, static_cast<DWORD>(TimeoutMs));
    // WAIT_ABANDONED is the first copy's process ending without releasing the mutex.
    const bool ended = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    if (ended) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return ended;
}

TInstanceSender LookUpInstanceSender(HWND Sender) {
    TInstanceSender result;
    wchar_t className[64] = {};
    // Any other window, including the first copy's own, stays scNoSender with process id 0.
    if (!Sender || !IsWindow(Sender) || !GetClassNameW(Sender, className, 64) ||
        std::wstring_view(className) != TUniqueInstance::SenderClassName)
        return result;
    GetWindowThreadProcessId(Sender, &result.ProcessId);
    if (result.ProcessId == 0) return result;
    const TProcessUser user = ProcessUserOf(result.ProcessId);
    switch (user.Answer) {
        case TProcessUserAnswer::puSameUser: result.Check = TSenderCheck::scSameUser; break;
        case TProcessUserAnswer::puOtherUser:
            result.Check = TSenderCheck::scOtherUser;
            result.Detail = !user.Account.empty() ? user.Account : !user.Sid.empty() ? user.Sid : "(unknown)";
            break;
        case TProcessUserAnswer::puNotOpened:
            result.Check = TSenderCheck::scNotOpened;
            result.Detail = user.Error;
            break;
    }
    return result;
}

bool TInstanceSenderGate::Accept(HWND Sender, const TObject* LogSender) {
    const TInstanceSender sender = FLookup(Sender);
    if (sender.Check == TSenderCheck::scSameUser) return true;
    const std::pair<TSenderCheck, DWORD> refused(sender.Check, sender.ProcessId);
    // A refusal with the same check and process id as the last logged one writes nothing; an
    // accepted message does not reset this, so only a new reason or process writes another entry.
    if (FLastRefused == refused) return false;
    FLastRefused = refused;
    const std::string process = "sender process " + IntToStr(static_cast<int64_t>(sender.ProcessId));
    switch (sender.Check) {
        case TSenderCheck::scOtherUser:
            HostLog(LogSender, "Message of a later copy refused: " + process + " runs as another user", lkWarning,
                    sender.Detail);
            break;
        case TSenderCheck::scNotOpened:
            HostLog(LogSender, "Message of a later copy refused: " + process + " cannot be asked for its user",
                    lkWarning, sender.Detail);
            break;
        default: HostLog(LogSender, "Message of a later copy refused: no sender window", lkWarning); break;
    }
    return false;
}
