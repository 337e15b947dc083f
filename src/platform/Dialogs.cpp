#include "platform/Dialogs.h"

#include <memory>
#include <mutex>

namespace {

std::mutex gDialogLock;
TMessageDlgFunc gDialogFunc;

}  // namespace

void SetMessageDlgFunc(TMessageDlgFunc func) {
    std::lock_guard<std::mutex> lock(gDialogLock);
    gDialogFunc = std::move(func);
}

int MessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
               int helpContext, std::optional<TMsgDlgBtn> defaultButton) {
    TMessageDlgFunc func;
    {
        // A copy, so the lock is not held while the dialog is on screen and the function may
        // be replaced (or removed) meanwhile without pulling it from under a running dialog.
        std::lock_guard<std::mutex> lock(gDialogLock);
        func = gDialogFunc;
    }
    if (!func) return mrNo;
    return func(caption, message, type, buttons, helpContext, defaultButton);
}

int MsgDlgButtonResult(TMsgDlgBtn button) {
    switch (button) {
        case mbYes: return mrYes;
        case mbNo: return mrNo;
        case mbOK: return mrOk;
        case mbCancel: return mrCancel;
        case mbAbort: return mrAbort;
        case mbRetry: return mrRetry;
        case mbIgnore: return mrIgnore;
        case mbAll: return mrAll;
        case mbNoToAll: return mrNoToAll;
        case mbYesToAll: return mrYesToAll;
        case mbHelp: return mrHelp;
        case mbClose: return mrClose;
    }
    return mrNone;
}

std::string MsgDlgDefaultCaption(TMsgDlgType type) {
    switch (type) {
        case mtWarning: return "Warning";
        case mtError: return "Error";
        case mtInformation: return "Information";
        case mtConfirmation: return "Confirmation";
        case mtCustom: break;
    }
    return "";
}
