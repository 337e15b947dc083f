/*
 * Gives the path itself (a symlink is not followed) to AnotherUserId, only when running as root.
 */
#include <unistd.h>

#include "support/TempDir.h"

bool GiveToAnotherUser(const std::string& path) {
    return geteuid() == 0 && lchown(path.c_str(), AnotherUserId, AnotherUserId) == 0;
}
