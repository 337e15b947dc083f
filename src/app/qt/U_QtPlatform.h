#pragma once
// The Qt side of the platform layer: which Qt platform the program runs on, the message
// dialog every question goes through, Qt's Russian translations, the main thread's event
// loop serving the calls other threads synchronize, and the report of errors that reach a
// window handler.

#include <QIcon>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/Object.h"

// The Qt platform the program runs on, decided before Qt starts, since Qt aborts the
// program when the platform it picks cannot start.
struct TQtPlatformChoice {
    // Qt's own options for the program's command line; empty when Qt may choose by itself.
    std::vector<std::string> Options;
    // The displays the environment names that the program cannot use, each with the reason,
    // as "DISPLAY=:1 (no answer), WAYLAND_DISPLAY=wayland-0 (no answer)"; empty when none.
    std::string Unusable;
};
// A platform chosen in QT_QPA_PLATFORM stands. Otherwise: Qt chooses when an X server
// answers at DISPLAY; Qt's Wayland platform when only a Wayland compositor answers at
// WAYLAND_DISPLAY and Qt has that platform; the offscreen platform in every other case, a
// display named in the environment that cannot be reached (a stale DISPLAY, say) included.
TQtPlatformChoice ChooseQtPlatform();
// Whether this Qt has the platform plugin of that name ("wayland", "xcb").
bool QtHasPlatform(const std::string& Name);
// Drops Qt's console notices of what a platform cannot do (the offscreen platform has no
// notification area and cannot raise a window): they tell nothing wrong with the program, and
// a user reads them as faults. Every other message goes on to the handler before. Installed
// before the application object exists.
void InstallQtMessageFilter();
// True when a Qt message is one of those notices.
bool IsPlatformLimitationNotice(std::string_view Message);
// True when the running Qt platform shows nothing to anybody (offscreen, minimal): no user
// can answer a question there.
bool IsHeadless();

// The platform's message dialog on Qt: a modal QMessageBox, on top of other windows, titled
// with the type's default caption when the caption is empty. The default button, when given,
// is the one Enter presses and the answer of Escape and of the close box.
int QtMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                 int helpContext, std::optional<TMsgDlgBtn> defaultButton = std::nullopt);
// Installs QtMessageDlg as the platform's dialog, except on a headless platform, where the
// platform's default answers every question No at once. True when installed.
bool InstallQtMessageDlg();

// The picture of a PNG resource compiled into the program (an icon); a null icon when the
// resource is missing or not a PNG picture. The format is named, so Qt decodes it at once
// instead of loading every image plugin it has to guess it.
QIcon ResourceIcon(std::string_view Name);

// Loads Qt's Russian translations into the application, so that the standard buttons of
// the dialogs read "Да" and "Нет" like the rest of the interface. True when found.
bool LoadQtTranslations();

// Calls that other threads synchronize are run by the main thread's event loop from now on
// (needs the application object); RemoveMainThreadWake undoes it before that object goes.
void InstallMainThreadWake();
void RemoveMainThreadWake();

// The report of an error that escaped a window handler: an error entry in the host log.
// Qt cannot carry an exception through its event loop, so every handler ends here.
void ApplicationHandleException(const TObject* Sender, const std::exception& E);

// Runs a handler and reports whatever it raises.
template <typename F>
void Guarded(const TObject* Sender, F&& Handler) {
    try {
        Handler();
    } catch (const std::exception& e) {
        ApplicationHandleException(Sender, e);
    } catch (...) {
        ApplicationHandleException(Sender, Exception("unknown exception"));
    }
}
