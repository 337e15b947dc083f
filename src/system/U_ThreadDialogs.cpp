#include "system/U_ThreadDialogs.h"

#include <atomic>
#include <memory>

#include "platform/Thread.h"

TThreadDialogHook OnThreadDialogBegin;
TThreadDialogHook OnThreadDialogEnd;

namespace {
std::atomic<bool> gDialogsClosed{false};
}  // namespace

void SetThreadDialogsClosed(bool Closed) { gDialogsClosed.store(Closed); }
bool ThreadDialogsClosed() { return gDialogsClosed.load(); }

void TThreadDialogBase::ShowDialog() {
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

TThreadMessageDlg::TThreadMessageDlg(std::string caption, std::string message, TMsgDlgType type,
                                     TMsgDlgButtons buttons, std::optional<TMsgDlgBtn> defaultButton)
    : FCaption(std::move(caption)),
      FMessage(std::move(message)),
      FType(type),
      FButtons(buttons),
      FDefaultButton(defaultButton) {}

void TThreadMessageDlg::DoShowDialog() {
    FResult = MessageDlg(FCaption, FMessage, FType, FButtons, 0, FDefaultButton);
}

int ThreadMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                     TMsgDlgButtons buttons, std::optional<TMsgDlgBtn> defaultButton) {
    auto dialog = std::make_unique<TThreadMessageDlg>(caption, message, type, buttons, defaultButton);
    const int unshown = defaultButton ? MsgDlgButtonResult(*defaultButton) : mrCancel;
    // Looked at again on the main thread: the program may have begun to end while the
    // question waited there.
    auto show = [&] { return ThreadDialogsClosed() ? unshown : (dialog->ShowDialog(), dialog->Result()); };
    if (IsMainThread()) return show();
    int result = unshown;
    Synchronize([&] { result = show(); });
    return result;
}

int ThreadMessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) {
    return ThreadMessageDlg("", message, type, buttons);
}
