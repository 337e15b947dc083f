#pragma once
// One running copy of the program per user session. The first copy holds a lock file and
// listens on a local socket; a later copy finds the lock taken, sends its command-line
// arguments over the socket and ends.
//
// Both live in the user's runtime folder ($XDG_RUNTIME_DIR, one per user session) when that
// is the user's own, otherwise in the user's private temporary folder (never a folder other
// users can write), named after the program file and the user.

#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/U_InstanceMessage.h"

class QLocalServer;
class QLocalSocket;
class QLockFile;

// How long the first copy keeps a connection that has not finished its message.
inline constexpr int InstanceMessageWaitMs = 5000;
// How long a later copy tries to reach the first one (which may still be starting up).
inline constexpr int InstanceConnectWaitMs = 5000;

// "<program file name>-<user name>".
std::string InstanceName(const std::string& ProgramFile, const std::string& UserName);
// The socket's path for an instance name; the lock file is this path with ".lock".
std::string InstanceChannelPath(const std::string& Name);

class TUniqueInstance : public QObject {
public:
    using TOnOtherInstance =
        std::function<void(QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters)>;

    // The instance of this program file and user.
    TUniqueInstance();
    explicit TUniqueInstance(const std::string& ChannelPath);
    ~TUniqueInstance() override;

    // True when this is the first copy: it holds the lock and listens from now on. False when
    // another copy holds it.
    bool Start();
    // A later copy: sends the arguments to the first copy; false when it could not be reached.
    bool SendToFirst(const std::vector<std::string>& Parameters, int TimeoutMs = InstanceConnectWaitMs);

    // Called on the main thread for each message of a later copy.
    void SetOnOtherInstance(TOnOtherInstance Handler) { FOnOtherInstance = std::move(Handler); }
    const std::string& ChannelPath() const { return FChannelPath; }

private:
    void Accept();
    void Receive(QLocalSocket* Socket, const std::shared_ptr<std::string>& Buffer);

    std::string FChannelPath;
    std::unique_ptr<QLockFile> FLock;
    QLocalServer* FServer = nullptr;
    TOnOtherInstance FOnOtherInstance;
};
