#include "app/win32/U_SingleInstance.h"

#include "app/U_InstanceMessage.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"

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
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(TimeoutMs);
    do {
        if (HWND first = FindWindowW(WindowClass, nullptr)) {
            DWORD_PTR answer = 0;
            const DWORD_PTR left = deadline > GetTickCount64() ? deadline - GetTickCount64() : 1;
            if (SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                    static_cast<UINT>(left), &answer) &&
                answer)
                return true;
        }
        Sleep(50);
    } while (GetTickCount64() < deadline);
    return false;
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
