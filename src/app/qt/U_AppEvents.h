#pragma once
// The end of the user's session as the program sees it: the desktop session manager's order
// to end, and the signals by which a Linux session, a service manager or a terminal ends a
// process (SIGTERM, SIGINT, SIGHUP). All of them reach one handler on the main thread, so
// every way out takes the same orderly teardown. The session manager's earlier request to
// save (at a checkpoint, or at a logout another program may still cancel) ends nothing.

#include <QObject>

#include <functional>

class QSocketNotifier;

class TApplicationEvents : public QObject {
public:
    // Cancel: in/out; a handler that sets it keeps the program running. It cannot keep the
    // session from ending: neither a signal nor the session manager's order to end waits for
    // an answer.
    using TOnQueryEndSession = std::function<void(bool& Cancel)>;

    // Catches the three signals while it exists (one such object at a time).
    explicit TApplicationEvents(QObject* Parent = nullptr);
    // Gives the signals back their default actions.
    ~TApplicationEvents() override;

    void SetOnQueryEndSession(TOnQueryEndSession Handler) { FOnQueryEndSession = std::move(Handler); }
    // Asks the handler as the session's end does; true when it agreed to end.
    bool QueryEndSession();

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void ReadSignal();

    TOnQueryEndSession FOnQueryEndSession;
    QSocketNotifier* FNotifier = nullptr;
};
