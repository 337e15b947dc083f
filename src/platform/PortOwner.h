#pragma once
// Who holds a TCP port of this machine, as far as the system tells: a listener that could not
// bind says which program took its port, so the user can find and end it.

#include <string>

struct TPortListener {
    // A socket listens on the port (on any local address).
    bool Found = false;
    // The process that holds it, 0 when the system does not say (another user's process).
    int Pid = 0;
    // Its program file's name (without folder), "" when unknown.
    std::string Program;
    // The user the socket belongs to, -1 when unknown.
    long Uid = -1;
};

// Looks the port up among the machine's listening TCP sockets (IPv4 and IPv6, or IPv6 only).
TPortListener FindPortListener(int APort, bool AIPv6Only = false);

// "nginx (PID 123)", "PID 123", "the user 1001" or "" for what is known of the listener.
std::string PortListenerText(const TPortListener& AListener);
