#include "app/qt/U_AppEvents.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A signal handler may do next to nothing: it writes the signal's number into a socket
// pair, and the main thread's event loop reads it there.
int gSignalFds[2] = {-1, -1};

void OnEndSignal(int signo) {
    const int saved = errno;
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(gSignalFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TApplicationEvents::TApplicationEvents(QObject* Parent) : QObject(Parent) {
    if (gSignalFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) == 0) {
        // A burst of signals must never block the handler: extra bytes are dropped.
        ::fcntl(gSignalFds[1], F_SETFL, ::fcntl(gSignalFds[1], F_GETFL) | O_NONBLOCK);
        FNotifier = new QSocketNotifier(gSignalFds[0], QSocketNotifier::Read, this);
        QObject::connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadSignal(); });
        struct sigaction action {};
        action.sa_handler = OnEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signo : kEndSignals) ::sigaction(signo, &action, nullptr);
    }
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session manager asks programs to save before the session is saved, at a logout
        // that may still be cancelled by another program and at a mere checkpoint alike, so
        // the request ends nothing. The host asks not to be restarted with the saved session:
        // its autostart entry starts it at every login, and a second start from the session
        // would only bring its window up.
        auto neverRestart = [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); };
        QObject::connect(app, &QGuiApplication::commitDataRequest, this, neverRestart);
        QObject::connect(app, &QGuiApplication::saveStateRequest, this, neverRestart);
        // The end itself: the session manager's order to end (XSMP "Die") reaches the
        // application as a Quit event from the window system.
        app->installEventFilter(this);
    }
}

bool TApplicationEvents::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == QCoreApplication::instance() && Event->type() == QEvent::Quit && Event->spontaneous()) {
        QueryEndSession();
        return true;
    }
    return QObject::eventFilter(Watched, Event);
}

TApplicationEvents::~TApplicationEvents() {
    if (!FNotifier) return;
    for (int signo : kEndSignals) std::signal(signo, SIG_DFL);
    delete FNotifier;
    ::close(gSignalFds[0]);
    ::close(gSignalFds[1]);
    gSignalFds[0] = gSignalFds[1] = -1;
}

bool TApplicationEvents::QueryEndSession() {
    bool cancel = false;
    if (FOnQueryEndSession) FOnQueryEndSession(cancel);
    return !cancel;
}

void TApplicationEvents::ReadSignal() {
    char bytes[16];
    if (::read(gSignalFds[0], bytes, sizeof bytes) <= 0) return;
    QueryEndSession();
}
