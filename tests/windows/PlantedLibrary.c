/* A DLL that must never be loaded from where the library search does not look: planted in
 * the current folder or on PATH by the loader's tests. Loaded, it leaves a marker file at
 * the path in KEXO_PLANTED_MARKER, as a planted library's code would run at once. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t marker[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(L"KEXO_PLANTED_MARKER", marker, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
    }
    return TRUE;
}

__declspec(dllexport) int KexoPlantedAnswer(void) { return 13; }
