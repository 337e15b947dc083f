#pragma once
// Message dialogs that any thread may show: the dialog always runs on the main thread.

#include <functional>
#include <string>

#include "platform/Dialogs.h"
#include "platform/Object.h"

class TThreadDialog : public TObject {
public:
    virtual void ShowDialog() = 0;  // on the main thread: hooks around DoShowDialog

protected:
    virtual void DoShowDialog() = 0;
};

class TThreadDialogBase : public TThreadDialog {
public:
    void ShowDialog() override;
};

class TThreadMessageDlg : public TThreadDialogBase {
public:
    TThreadMessageDlg(std::string caption, std::string message, TMsgDlgType type, TMsgDlgButtons buttons,
                      std::optional<TMsgDlgBtn> defaultButton = std::nullopt);
    int Result() const { return FResult; }

protected:
    void DoShowDialog() override;

private:
    std::string FCaption;
    std::string FMessage;
    TMsgDlgType FType;
    TMsgDlgButtons FButtons;
    std::optional<TMsgDlgBtn> FDefaultButton;
    int FResult = mrNone;
};

using TThreadDialogHook = std::function<void()>;
// Process-wide hooks run on the main thread before and after every dialog; empty: skipped.
// Installed and removed on the main thread.
extern TThreadDialogHook OnThreadDialogBegin;
extern TThreadDialogHook OnThreadDialogEnd;

// Shows the dialog on the main thread and gives the button's result. Asked from another
// thread, the dialog waits while another one is on the screen and shows after it, never
// inside it (the caller waits meanwhile). Asked on the main thread it shows at once.
int ThreadMessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                     std::optional<TMsgDlgBtn> defaultButton = std::nullopt);
int ThreadMessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons);

// While the program ends, a question must not come up on the screen (nor keep the end waiting
// for a user who has chosen to leave): once closed, every dialog asked for is answered at
// once, without being shown, with its default button (mrCancel when it has none). Main thread.
void SetThreadDialogsClosed(bool Closed);
bool ThreadDialogsClosed();
