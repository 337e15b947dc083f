#pragma once
// The end of the user's session as the program sees it: the desktop session manager's
// request, and the signals by which a Linux session, a service manager or a terminal ends a
// process (SIGTERM, SIGINT, SIGHUP). All of them reach one handler on the main thread, so
// every way out takes the same orderly teardown.

#include <QObject>

#include <functional>

class QSocketNotifier;

class TApplicationEvents : public QObject {
public:
    // Cancel: in/out; true keeps the session from ending (the session manager's request only).
    using TOnQueryEndSession = std::function<void(bool& Cancel)>;

    // Catches the three signals while it exists (one such object at a time).
    explicit TApplicationEvents(QObject* Parent = nullptr);
    // Gives the signals back their default actions.
    ~TApplicationEvents() override;

    void SetOnQueryEndSession(TOnQueryEndSession Handler) { FOnQueryEndSession = std::move(Handler); }
    // Asks the handler as the session's end does; true when it agreed to end.
    bool QueryEndSession();

private:
    void ReadSignal();

    TOnQueryEndSession FOnQueryEndSession;
    QSocketNotifier* FNotifier = nullptr;
};
