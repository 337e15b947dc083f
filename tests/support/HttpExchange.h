#pragma once
// A plain HTTP exchange over a real socket, for tests of the listeners and the program.

#include <string>

#include "platform/Socket.h"

// Sends `request` on a connected client and gives everything the server sends until it
// closes the connection (each wait bounded by the tests' wait).
std::string Exchange(TTcpSocket& client, const std::string& request);
// The same on a new connection to 127.0.0.1:port; "<connect: ...>" when it cannot connect.
std::string Exchange(int port, const std::string& request);
// The same at another address ("::1").
std::string Exchange(const std::string& address, int port, const std::string& request);
// Whether this system has IPv6 on its loopback interface (a socket can take ::1).
bool LoopbackHasIPv6();
