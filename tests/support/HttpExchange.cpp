/*
 * Runs a raw HTTP exchange over loopback sockets and returns the reply text. The connection-taking
 * overloads end in the socket overload, which sends and then reads until the peer closes.
 */
#include "support/HttpExchange.h"

#include "support/MainThreadPump.h"

std::string Exchange(TTcpSocket& client, const std::string& request) {
    if (!request.empty()) client.SendString(request);
    std::string reply;
    char buffer[4096];
    int n;
    while ((n = client.RawRecv(buffer, sizeof buffer, kTestWaitMs)) > 0) reply.append(buffer, static_cast<size_t>(n));
    return reply;
}

std::string Exchange(int port, const std::string& request) { return Exchange("127.0.0.1", port, request); }

bool LoopbackHasIPv6() {
    TTcpSocket probe;
    // Port "0" lets the system choose any free port, so only IPv6 support on the loopback can make
    // the bind fail.
    probe.Bind("::1", "0");
    return probe.LastError() == 0;
}

std::string Exchange(const std::string& address, int port, const std::string& request) {
    TTcpSocket client;
    client.Connect(address, std::to_string(port));
    // A failure comes back as reply text, so the caller's comparison of replies shows it.
    if (client.LastError() != 0) return "<connect: " + client.LastErrorDesc() + ">";
    return Exchange(client, request);
}
