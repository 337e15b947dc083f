/*
 * Turns what is known of a port's listener into a short text: program and PID first, then PID
 * alone, then user.
 */
#include "platform/PortOwner.h"

std::string PortListenerText(const TPortListener& AListener) {
    if (!AListener.Found) return {};
    if (AListener.Pid && !AListener.Program.empty())
        return AListener.Program + " (PID " + std::to_string(AListener.Pid) + ")";
    if (AListener.Pid) return "PID " + std::to_string(AListener.Pid);
    // Zero is a real user, so only a negative Uid means unknown.
    if (AListener.Uid >= 0) return "the user " + std::to_string(AListener.Uid);
    return {};
}
