#pragma once
// The system's own text for an error number, read here independently of the platform
// layer so that tests can check what the product writes against it.

#include <string>

// strerror on Linux; FormatMessage on Windows, on one line and without the final blank and
// dot the system's texts end with there. A number the system has no text for gives
// "System error <n>", as the platform layer writes it then (Wine's message table lacks
// several Winsock numbers: 10048 WSAEADDRINUSE and 10060 WSAETIMEDOUT among them).
std::string SystemErrorText(int code);
