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

// Who owns the client's end of a connection accepted on this machine's loopback interface:
// the host serves only programs of its own user, and every other account on the machine can
// open a socket to it.
enum class TPeerAnswer {
    paSameUser,     // a program of this process's user
    paOtherUser,    // a program of another user
    paNotOpenable,  // a process this one may not look into (Windows: another user's, as a rule)
    paNoOwner,      // the system names no owner for connections at all (Wine: process 0)
    paFailed,       // no owner could be found (the client's socket is gone, the lookup failed)
};

struct TPeerOwner {
    TPeerAnswer Answer = TPeerAnswer::paFailed;
    // Linux: the user of the client's socket (-1 unknown) and its inode, by which its program
    // is found.
    long Uid = -1;
    unsigned long Inode = 0;
    // Windows: the client's process (0 unknown) and its account, "DOMAIN\name" ("" unknown).
    int Pid = 0;
    std::string User;
    // Why the answer is paFailed or paNotOpenable.
    std::string Error;
};

// The owner of the other end of a connected loopback socket (an accepted connection's
// descriptor). Linux: the kernel's socket diagnostics (netlink) for the connection's exact
// addresses, else /proc/net/tcp and tcp6; Windows: the system's table of connections with
// their processes, and that process's token. Cheap enough for every connection: it neither
// reads from the connection nor looks for the program.
TPeerOwner FindPeerOwner(int AConnection);

// "bob (UID 1001), program curl (PID 4711)" or what is known of it, for the log. Looks for the
// program among the processes (slow on a machine with very many): for the rare entry, not for
// every connection.
std::string PeerOwnerText(const TPeerOwner& AOwner);
