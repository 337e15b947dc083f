#include "app/qt/U_SingleInstance.h"

#include <pwd.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QVariant>

#include <cstdlib>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/Thread.h"

namespace {

std::string UserName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    return IntToStr(static_cast<int64_t>(::getuid()));
}

}  // namespace

std::string InstanceName(const std::string& ProgramFile, const std::string& UserName) {
    return ExtractFileName(ProgramFile) + "-" + UserName;
}

std::string InstanceChannelPath(const std::string& Name) {
    // Whoever can write the folder can take the lock first and keep the program from ever
    // starting, or listen in the first copy's place: only a folder of the user's own will do.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime && IsOwnPrivateFolder(runtime) ? std::string(runtime) : UserTempDir();
    return IncludeTrailingPathDelimiter(folder) + Name;
}

TUniqueInstance::TUniqueInstance()
    : TUniqueInstance(InstanceChannelPath(InstanceName(ProgramFileName(), UserName()))) {}

TUniqueInstance::TUniqueInstance(const std::string& ChannelPath)
    : FChannelPath(ChannelPath), FLock(std::make_unique<QLockFile>(QString::fromStdString(ChannelPath + ".lock"))) {}

TUniqueInstance::~TUniqueInstance() {
    if (FServer) FServer->close();
}

bool TUniqueInstance::Start() {
    // The lock, not the socket, decides: a socket file left by a copy that crashed would
    // otherwise look like a running copy, and two copies starting together could both
    // take an unused name. A lock whose holder has died is taken over.
    if (!FLock->tryLock(0)) return false;
    const QString path = QString::fromStdString(FChannelPath);
    QLocalServer::removeServer(path);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(FServer, &QLocalServer::newConnection, this, [this] { Accept(); });
    // Without the socket this copy still runs alone; later copies then cannot reach it.
    FServer->listen(path);
    return true;
}

void TUniqueInstance::Accept() {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        auto buffer = std::make_shared<std::string>();
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] { Receive(socket, buffer); });
        QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            Receive(socket, buffer);
            std::vector<std::string> parameters;
            const bool complete = socket->property("overflow").isNull() && DecodeInstanceMessage(*buffer, parameters);
            socket->deleteLater();
            if (complete && FOnOtherInstance) FOnOtherInstance(this, static_cast<int>(parameters.size()), parameters);
        });
        QTimer::singleShot(InstanceMessageWaitMs, socket, [socket] { socket->abort(); });
    }
}

void TUniqueInstance::Receive(QLocalSocket* Socket, const std::shared_ptr<std::string>& Buffer) {
    if (!Socket->isOpen()) return;
    QByteArray bytes = Socket->readAll();
    if (Buffer->size() + static_cast<size_t>(bytes.size()) > MaxInstanceMessageBytes) {
        Socket->setProperty("overflow", true);
        Buffer->clear();
        Socket->abort();
        return;
    }
    Buffer->append(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool TUniqueInstance::SendToFirst(const std::vector<std::string>& Parameters, int TimeoutMs) {
    const std::string message = EncodeInstanceMessage(Parameters);
    QDeadlineTimer deadline(TimeoutMs);
    QLocalSocket socket;
    // The first copy takes the lock before it listens: keep trying while it gets there.
    for (;;) {
        socket.connectToServer(QString::fromStdString(FChannelPath));
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
        if (deadline.hasExpired()) return false;
        SleepMs(50);
    }
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())) && socket.bytesToWrite() > 0)
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(static_cast<int>(deadline.remainingTime()));
    return true;
}
