#include "system/U_ThreadDialogs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Thread.h"

TThreadDialogHook OnThreadDialogBegin;
TThreadDialogHook OnThreadDialogEnd;

namespace {
std::atomic<bool> gDialogsClosed{false};

// How often a thread whose dialog waits for the screen looks again, besides being woken
// when the dialog on the screen closes: a bound on a wake-up it might have missed.
constexpr int ScreenFreePollMs = 100;

// The dialogs on the screen now (only the main thread shows them), and the signal to the
// threads that wait for the screen to be free.
std::mutex gScreenLock;
std::condition_variable gScreenFree;
int gDialogsShown = 0;

// Counts a dialog while it is on the screen, also when it fails.
struct TOnScreen {
    TOnScreen() {
        std::lock_guard<std::mutex> lock(gScreenLock);
        ++gDialogsShown;
    }
    ~TOnScreen() {
        {
            std::lock_guard<std::mutex> lock(gScreenLock);
            --gDialogsShown;
        }
        gScreenFree.notify_all();
    }
};

bool DialogOnScreen() {
    std::lock_guard<std::mutex> lock(gScreenLock);
    return gDialogsShown > 0;
}
}  // namespace

void SetThreadDialogsClosed(bool Closed) { gDialogsClosed.store(Closed); }
bool ThreadDialogsClosed() { return gDialogsClosed.load(); }

void TThreadDialogBase::ShowDialog() {
    TOnScreen counted;
    if (OnThreadDialogBegin) OnThreadDialogBegin();
    try {
        DoShowDialog();
    } catch (...) {
        // The screen is put back even when the dialog failed; the error goes on to the asker.
        if (OnThreadDialogEnd) OnThreadDialogEnd();
        throw;
    }
    if (OnThreadDialogEnd) OnThreadDialogEnd();
}

TThreadMessageDlg::TThreadMessageDlg(std::string caption, std::string message, TMsgDlgType type, TMsgDlgButtons buttons,
                                     std::optional<TMsgDlgBtn> defaultButton)
    : FCaption(std::move(caption)),
      FMessage(std::move(message)),
      FType(type),
      FButtons(buttons),
      FDefaultButton(defaultButton) {}

void TThreadMessageDlg::DoShowDialog() { FResult = MessageDlg(FCaption, FMessage, FType, FButtons, 0, FDefaultButton); }

int ThreadMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                     std::optional<TMsgDlgBtn> defaultButton) {
    auto dialog = std::make_unique<TThreadMessageDlg>(caption, message, type, buttons, defaultButton);
    const int unshown = defaultButton ? MsgDlgButtonResult(*defaultButton) : mrCancel;
    // Looked at again on the main thread: the program may have begun to end while the
    // question waited there.
    auto show = [&] { return ThreadDialogsClosed() ? unshown : (dialog->ShowDialog(), dialog->Result()); };
    if (IsMainThread()) return show();
    // A modal dialog serves the main thread's calls while it is on the screen: a call that
    // showed another one at once would open it inside the first. Another thread's dialog
    // waits until the screen is free, and is looked at again then, on the main thread.
    for (;;) {
        int result = unshown;
        bool shown = false;
        Synchronize([&] {
            if (!ThreadDialogsClosed() && DialogOnScreen()) return;
            shown = true;
            result = show();
        });
        if (shown) return result;
        std::unique_lock<std::mutex> lock(gScreenLock);
        gScreenFree.wait_for(lock, std::chrono::milliseconds(ScreenFreePollMs), [] { return gDialogsShown == 0; });
    }
}

int ThreadMessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) {
    return ThreadMessageDlg("", message, type, buttons);
}
