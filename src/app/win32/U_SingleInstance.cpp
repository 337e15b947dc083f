#include "app/win32/U_SingleInstance.h"

#include <sddl.h>

#include <memory>

#include "app/U_InstanceMessage.h"
#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"

namespace {

struct THandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using THandle = std::unique_ptr<void, THandleClose>;

// The user of a process's token, as the bytes of its TOKEN_USER; empty when it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    THandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
    return user;
}

PSID SidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// "DOMAIN\name" of an account, or its SID's text when the account has no name here.
std::string AccountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return Utf8(domain) + "\\" + Utf8(name);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "(unknown)";
    std::string result = Utf8(text);
    LocalFree(text);
    return result;
}

}  // namespace

TUniqueInstance::TUniqueInstance() : TUniqueInstance(L"Local\\" + Wide(ExtractFileName(ProgramFileName()))) {}

TUniqueInstance::TUniqueInstance(std::wstring MutexName) : FMutexName(std::move(MutexName)) {}

TUniqueInstance::~TUniqueInstance() {
    if (FMutex) CloseHandle(FMutex);
}

bool TUniqueInstance::Start() {
    FMutex = CreateMutexW(nullptr, TRUE, FMutexName.c_str());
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
            if (SendMessageTimeoutW(first, WM_COPYDATA, reinterpret_cast<WPARAM>(sender), reinterpret_cast<LPARAM>(&data),
                                    SMTO_ABORTIFHUNG, static_cast<UINT>(left), &answer) &&
                answer) {
                sent = true;
                break;
            }
        }
        Sleep(50);
    } while (GetTickCount64() < deadline);
    DestroyWindow(sender);
    return sent;
}

bool TUniqueInstance::WaitForFirstToEnd(int TimeoutMs) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, FMutexName.c_str());
    if (!mutex) return GetLastError() == ERROR_FILE_NOT_FOUND;
    const DWORD got = WaitForSingleObject(mutex, static_cast<DWORD>(TimeoutMs));
    const bool ended = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    if (ended) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return ended;
}

TInstanceSender LookUpInstanceSender(HWND Sender) {
    TInstanceSender result;
    wchar_t className[64] = {};
    if (!Sender || !IsWindow(Sender) || !GetClassNameW(Sender, className, 64) ||
        std::wstring_view(className) != TUniqueInstance::SenderClassName)
        return result;
    GetWindowThreadProcessId(Sender, &result.ProcessId);
    if (result.ProcessId == 0) return result;
    result.Check = TSenderCheck::scNotOpened;
    THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, result.ProcessId));
    std::vector<unsigned char> theirs, ours;
    if (!process || (theirs = TokenUserOf(process.get())).empty() || (ours = TokenUserOf(GetCurrentProcess())).empty()) {
        result.Detail = SysErrorMessage(static_cast<int>(GetLastError()));
        return result;
    }
    if (EqualSid(SidOf(theirs), SidOf(ours))) {
        result.Check = TSenderCheck::scSameUser;
    } else {
        result.Check = TSenderCheck::scOtherUser;
        result.Detail = AccountName(SidOf(theirs));
    }
    return result;
}

bool TInstanceSenderGate::Accept(HWND Sender, const TObject* LogSender) {
    const TInstanceSender sender = FLookup(Sender);
    if (sender.Check == TSenderCheck::scSameUser) return true;
    const std::pair<TSenderCheck, DWORD> refused(sender.Check, sender.ProcessId);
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
        default:
            HostLog(LogSender, "Message of a later copy refused: no sender window", lkWarning);
            break;
    }
    return false;
}
