#include "platform/win32/MessageBox.h"

#include <vector>

#include "platform/ProgramInfo.h"
#include "platform/win32/Win32.h"

namespace {

struct TButtonSet {
    UINT Style;
    std::vector<TMsgDlgBtn> Order;  // as the box shows them, left to right
};

// The box with the buttons asked for; a set the system has no box for gets the nearest one
// that holds its first button (OK alone when nothing else fits).
TButtonSet ButtonSetFor(TMsgDlgButtons buttons) {
    const bool yes = HasButton(buttons, mbYes), no = HasButton(buttons, mbNo), ok = HasButton(buttons, mbOK),
               cancel = HasButton(buttons, mbCancel), abort = HasButton(buttons, mbAbort),
               retry = HasButton(buttons, mbRetry), ignore = HasButton(buttons, mbIgnore);
    if (yes && no && cancel) return {MB_YESNOCANCEL, {mbYes, mbNo, mbCancel}};
    if (yes || no) return {MB_YESNO, {mbYes, mbNo}};
    if (abort || ignore) return {MB_ABORTRETRYIGNORE, {mbAbort, mbRetry, mbIgnore}};
    if (retry) return {MB_RETRYCANCEL, {mbRetry, mbCancel}};
    if (ok && cancel) return {MB_OKCANCEL, {mbOK, mbCancel}};
    if (cancel) return {MB_OKCANCEL, {mbOK, mbCancel}};
    return {MB_OK, {mbOK}};
}

UINT IconFor(TMsgDlgType type) {
    switch (type) {
        case mtWarning: return MB_ICONWARNING;
        case mtError: return MB_ICONERROR;
        case mtInformation: return MB_ICONINFORMATION;
        case mtConfirmation: return MB_ICONQUESTION;
        case mtCustom: break;
    }
    return 0;
}

}  // namespace

int Win32MessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                    int, std::optional<TMsgDlgBtn> defaultButton) {
    const TButtonSet set = ButtonSetFor(buttons);
    UINT style = set.Style | IconFor(type) | MB_SETFOREGROUND;
    if (defaultButton) {
        static const UINT Defaults[] = {MB_DEFBUTTON1, MB_DEFBUTTON2, MB_DEFBUTTON3};
        for (size_t i = 0; i < set.Order.size(); ++i)
            if (set.Order[i] == *defaultButton) style |= Defaults[i];
    }
    std::string title = caption;
    if (title.empty()) title = type == mtCustom ? ApplicationTitle() : MsgDlgDefaultCaption(type);
    // Over the window the user works in, if it is ours; otherwise on its own, above the others.
    HWND owner = GetActiveWindow();
    if (!owner) style |= MB_TASKMODAL | MB_TOPMOST;
    // The system's answers (IDOK .. IDNO, IDCLOSE, IDHELP) have the values of the mr* codes.
    const int answer = MessageBoxW(owner, Wide(message).c_str(), Wide(title).c_str(), style);
    return answer > 0 ? answer : mrNone;
}
