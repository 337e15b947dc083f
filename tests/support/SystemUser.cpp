/*
 * Creates a separate system account with useradd when running as root, takes its uid and gid from
 * the password database, deletes it with userdel on destruction, and can switch the calling
 * process to it.
 */
#include "support/SystemUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

TSystemUser::TSystemUser() {
    if (geteuid() != 0) return;
    // One name per test program: programs of the suite run side by side.
    FName = "kexo-test-" + std::to_string(getpid());
    const std::string add =
        "useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + FName + " >/dev/null 2>&1";
    // A failed useradd leaves FMade false, so the destructor deletes nothing.
    if (std::system(add.c_str()) != 0) return;
    FMade = true;
    const passwd* entry = getpwnam(FName.c_str());
    // Without an entry FUid stays 0, so Made() is false although the destructor still removes the
    // account.
    if (!entry) return;
    FUid = entry->pw_uid;
    FGid = entry->pw_gid;
}

TSystemUser::~TSystemUser() {
    if (!FMade) return;
    const std::string remove = "userdel --force " + FName + " >/dev/null 2>&1";
    std::system(remove.c_str());
}

bool TSystemUser::Become() const {
    // Groups are dropped first and the uid last: once setuid has given up root, setgroups and
    // setgid would no longer be permitted.
    return FMade && FUid != 0 && setgroups(0, nullptr) == 0 && setgid(FGid) == 0 && setuid(FUid) == 0 &&
           getuid() == FUid && geteuid() == FUid;
}
