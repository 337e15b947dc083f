#include "platform/Object.h"

#include <cerrno>
#include <cstring>

std::string SysErrorMessage(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? text : std::string();
}

int LastOSError() { return errno; }
