#pragma once
// A second real account on this machine for one test, as an attacker sharing the machine has
// one: made with useradd, removed with userdel (with its processes ended) when the test is done.
// Only root can make one; Made() is false otherwise, and the test skips.

#include <sys/types.h>

#include <string>

class TSystemUser {
public:
    TSystemUser();
    ~TSystemUser();
    TSystemUser(const TSystemUser&) = delete;
    TSystemUser& operator=(const TSystemUser&) = delete;

    bool Made() const { return FMade && FUid != 0; }
    const std::string& Name() const { return FName; }
    uid_t Uid() const { return FUid; }
    gid_t Gid() const { return FGid; }
    // Drops this process to the account for good (groups, group, user); false when it could
    // not. For a child process made by fork: it calls nothing but the system.
    bool Become() const;

private:
    bool FMade = false;
    std::string FName;
    uid_t FUid = 0;
    gid_t FGid = 0;
};
