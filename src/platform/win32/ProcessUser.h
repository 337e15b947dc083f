#pragma once
// Whether a process runs as this process's user, by the user of its token: the one answer to
// "is this the user's own program" that the connection owner lookup and the first copy's door
// for later copies' messages both ask.

#include <string>

#include "platform/win32/Win32.h"

enum class TProcessUserAnswer { puSameUser, puOtherUser, puNotOpened };

struct TProcessUser {
    // Windows lets no process look into another user's: one that cannot be opened, or whose
    // token's user cannot be read, is puNotOpened.
    TProcessUserAnswer Answer = TProcessUserAnswer::puNotOpened;
    // Another user's account, "DOMAIN\name" ("" when the system does not know its name), and
    // its SID as text.
    std::string Account, Sid;
    // Why the process could not be asked.
    std::string Error;
};

TProcessUser ProcessUserOf(DWORD APid);
