#pragma once
// The system's message box as the platform's dialog function (platform/Dialogs.h): the
// Windows desktop program installs it with SetMessageDlgFunc(Win32MessageDlg).

#include "platform/Dialogs.h"

// MessageBoxW over the process's active window (task-modal when it has none): the type's
// icon, the button set MessageBoxW has for the buttons asked for (Yes/No, Yes/No/Cancel,
// OK/Cancel, Abort/Retry/Ignore, Retry/Cancel, OK), the default button among them, and the
// caption, or the type's default one when it is empty. Gives the mr* code of the button.
int Win32MessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                    int helpContext, std::optional<TMsgDlgBtn> defaultButton);
