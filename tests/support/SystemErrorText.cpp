/*
 * Gives the system's own text for an error number: strerror on POSIX, and on Windows FormatMessage
 * with trailing line breaks, blanks and dots trimmed, or "System error <n>" when nothing remains.
 */
#include "support/SystemErrorText.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

std::string SystemErrorText(int code) {
#ifdef _WIN32
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message = text;
    // Trims only from the end, so a dot inside the text stays.
    while (!message.empty() && std::string_view("\r\n .").find(message.back()) != std::string_view::npos)
        message.pop_back();
    return message.empty() ? "System error " + std::to_string(code) : message;
#else
    return std::strerror(code);
#endif
}
