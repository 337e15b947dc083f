#include "app/qt/U_QtPlatform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QTranslator>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "log/U_LogFile.h"
#include "platform/ProgramInfo.h"
#include "platform/Resources.h"
#include "platform/Strings.h"
#include "platform/Thread.h"

namespace {

bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether the X server named in DISPLAY accepts the program (the address and the
// authorisation Qt would use).
bool XServerAnswers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return answers;
}

// Whether a Wayland compositor listens at WAYLAND_DISPLAY: a socket's path, or its name in
// XDG_RUNTIME_DIR.
bool WaylandCompositorAnswers() {
    std::string path = std::getenv("WAYLAND_DISPLAY");
    if (path.front() != '/') {
        if (!EnvSet("XDG_RUNTIME_DIR")) return false;
        path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Each button of the platform's set, the Qt button that stands for it and the result code it
// gives. "All" has no standard button in Qt: it becomes a button of our own.
struct TButtonMap {
    TMsgDlgBtn button;
    QMessageBox::StandardButton standard;
    int result;
};
constexpr TButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
    {mbAll, QMessageBox::NoButton, mrAll},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
    {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
    {mbHelp, QMessageBox::Help, mrHelp},
    {mbClose, QMessageBox::Close, mrClose},
};

QMessageBox::Icon DialogIcon(TMsgDlgType type) {
    switch (type) {
        case mtWarning: return QMessageBox::Warning;
        case mtError: return QMessageBox::Critical;
        case mtInformation: return QMessageBox::Information;
        case mtConfirmation: return QMessageBox::Question;
        case mtCustom: break;
    }
    return QMessageBox::NoIcon;
}

// The translations stay loaded for the life of the application.
QTranslator* gTranslator = nullptr;

// The object whose thread's event loop runs the synchronized calls; guarded so that a worker
// never posts to an application object that is going away.
std::mutex gWakeLock;
QObject* gWakeTarget = nullptr;

}  // namespace

bool QtHasPlatform(const std::string& Name) {
    const QDir folder(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return folder.exists(QStringLiteral("libq%1.so").arg(QString::fromStdString(Name)));
}

TQtPlatformChoice ChooseQtPlatform() {
    TQtPlatformChoice choice;
    if (EnvSet("QT_QPA_PLATFORM")) return choice;
    auto unusable = [&choice](const char* name, const char* why) {
        if (!choice.Unusable.empty()) choice.Unusable += ", ";
        choice.Unusable += std::string(name) + "=" + std::getenv(name) + why;
    };
    const bool x11 = EnvSet("DISPLAY") && XServerAnswers();
    if (EnvSet("DISPLAY") && !x11) unusable("DISPLAY", " (no answer)");
    const bool wayland = EnvSet("WAYLAND_DISPLAY") && WaylandCompositorAnswers();
    if (EnvSet("WAYLAND_DISPLAY") && !wayland) unusable("WAYLAND_DISPLAY", " (no answer)");
    if (x11) return choice;
    if (wayland && QtHasPlatform("wayland")) {
        choice.Options = {"-platform", "wayland"};
        return choice;
    }
    if (wayland) unusable("WAYLAND_DISPLAY", " (no Wayland platform in this Qt)");
    choice.Options = {"-platform", "offscreen"};
    return choice;
}

namespace {

QtMessageHandler PreviousMessageHandler = nullptr;

void FilterQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (IsPlatformLimitationNotice(message.toStdString())) return;
    if (PreviousMessageHandler) PreviousMessageHandler(type, context, message);
}

}  // namespace

bool IsPlatformLimitationNotice(std::string_view Message) {
    // The tray icon's X11 code asks the platform for a signal only an X11 platform has, and
    // the offscreen platform cannot bring a window to the front; neither matters headless.
    return Message.find("systemTrayWindowChanged") != std::string_view::npos ||
           Message.find("does not support raise()") != std::string_view::npos;
}

void InstallQtMessageFilter() {
    QtMessageHandler previous = qInstallMessageHandler(FilterQtMessage);
    if (previous != FilterQtMessage) PreviousMessageHandler = previous;
}

bool IsHeadless() {
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

int QtMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                 int /*helpContext*/, std::optional<TMsgDlgBtn> defaultButton) {
    std::string title = caption.empty() ? MsgDlgDefaultCaption(type) : caption;
    if (title.empty()) title = ApplicationTitle();
    QMessageBox box(DialogIcon(type), QString::fromStdString(title),
                    QString::fromStdString(ReplaceAll(message, "\r\n", "\n")));
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    std::vector<std::pair<QAbstractButton*, int>> results;
    for (const TButtonMap& b : kButtons) {
        if (!HasButton(buttons, b.button)) continue;
        QAbstractButton* button = b.standard != QMessageBox::NoButton
                                      ? static_cast<QAbstractButton*>(box.addButton(b.standard))
                                      : box.addButton(QStringLiteral("Все"), QMessageBox::AcceptRole);
        results.emplace_back(button, b.result);
        if (defaultButton == b.button) {
            // Without one, Qt makes the first accepting button (Yes) the default, so a
            // stray Enter would answer Yes.
            if (auto* push = qobject_cast<QPushButton*>(button)) box.setDefaultButton(push);
            box.setEscapeButton(button);
        }
    }
    box.exec();
    for (const auto& [button, result] : results)
        if (box.clickedButton() == button) return result;
    return mrCancel;
}

bool InstallQtMessageDlg() {
    if (IsHeadless()) {
        SetMessageDlgFunc(nullptr);
        return false;
    }
    SetMessageDlgFunc(QtMessageDlg);
    return true;
}

QIcon ResourceIcon(std::string_view Name) {
    std::string_view bytes;
    QPixmap picture;
    if (!FindResource(Name, bytes) ||
        !picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()), "PNG"))
        return QIcon();
    return QIcon(picture);
}

bool LoadQtTranslations() {
    if (gTranslator) return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    gTranslator = translator.release();
    QCoreApplication::installTranslator(gTranslator);
    return true;
}

void InstallMainThreadWake() {
    {
        std::lock_guard<std::mutex> lock(gWakeLock);
        gWakeTarget = QCoreApplication::instance();
    }
    SetWakeMainThread([] {
        std::lock_guard<std::mutex> lock(gWakeLock);
        if (gWakeTarget)
            QMetaObject::invokeMethod(
                gWakeTarget, [] { CheckSynchronize(0); }, Qt::QueuedConnection);
    });
    // Calls queued before the event loop was there.
    CheckSynchronize(0);
}

void RemoveMainThreadWake() {
    SetWakeMainThread(nullptr);
    std::lock_guard<std::mutex> lock(gWakeLock);
    gWakeTarget = nullptr;
}

void ApplicationHandleException(const TObject* Sender, const std::exception& E) {
    HostLogException(Sender, "Unhandled error", E);
}
