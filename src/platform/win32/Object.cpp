/*
 * Converts text between UTF-8 and the system's UTF-16 and turns system error codes into UTF-8
 * messages, with a generic text when the system has none.
 */
#include "platform/Object.h"

#include "platform/win32/Win32.h"

std::string SysErrorMessage(int code) {
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address in text, which LocalFree releases; n
    // counts its wide characters without the terminator, and is 0 when the code has no message.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n ? Utf8(std::wstring_view(text, n)) : std::string();
    if (text) LocalFree(text);
    // The system's texts end in a blank (the line break the mask turned into one) or a dot.
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    if (message.empty()) message = "System error " + std::to_string(code);
    return message;
}

int LastOSError() { return static_cast<int>(GetLastError()); }

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    // A first call with no output buffer only measures the UTF-16 units needed, and the second
    // fills a string of exactly that size. Empty input returns early because a length of zero
    // makes the call fail.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}
