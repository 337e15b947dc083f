#include "app/win32/Fm_Main.h"

#include <algorithm>
#include <exception>

#include "app/U_InstanceMessage.h"
#include "log/U_LogFile.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/Thread.h"

namespace {

// The window's client area as designed.
constexpr int ClientWidth = 300, ClientHeight = 400;
// Where the window waits during the start: off the screen, so that it never flashes.
constexpr int OffScreen = -1000;

// The messages of the window's own: the tray icon's events, and the calls other threads hand
// the main thread.
constexpr UINT WM_TRAYICON = WM_APP + 1;
constexpr UINT WM_SYNCHRONIZE = WM_APP + 2;

// The commands of the menu items and buttons, and the timers' ids.
enum : int {
    ID_SHOW = 101,
    ID_LOGS,
    ID_EXIT,
    ID_HIDE = 201,
    ID_DEFAULTS,
    ID_DYNAMIC_OPTION,
    ID_SAVE,
    ID_IDLE,
    ID_TABS,
};
constexpr UINT_PTR TimerId(THostTimer Timer) { return Timer == THostTimer::timer_Start ? 1 : 2; }
// The window's own timer that adds a refused tray icon again. At logon the program may start
// before the taskbar takes icons, and TaskbarCreated comes only when a taskbar starts, not when
// a slow one becomes ready: the icon is tried again this often for as long as it is wanted, so
// that it appears within two seconds of the taskbar, at one shell call per tick meanwhile.
constexpr UINT_PTR TrayRetryTimerId = 3;
constexpr UINT TrayRetryIntervalMs = 2000;

TFmMain::TNotifyIconCall& NotifyIconCall() {
    static TFmMain::TNotifyIconCall call;
    return call;
}

// The controls of each page, by id; a page shows its controls and hides the other page's.
constexpr int StatusPage = 0, SettingsPage = 1;

std::wstring WindowText(HWND Control) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(Control)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(Control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The system's font of message boxes, the one the desktop's own windows use.
HFONT MessageFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

bool IsDigit(wchar_t Ch) { return Ch >= L'0' && Ch <= L'9'; }

// The idle field's own handling of what is typed and pasted: digits of 0-9 only, whatever the
// keyboard's layout sends or the clipboard holds (the edit control's number style refuses
// other typed characters but lets a paste in whole). Control characters (erasing, the
// clipboard's keys) pass.
LRESULT CALLBACK DigitsOnly(HWND Control, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR, DWORD_PTR) {
    if (Message == WM_CHAR && WParam >= L' ' && !IsDigit(static_cast<wchar_t>(WParam))) return 0;
    if (Message == WM_PASTE) {
        std::wstring digits;
        if (IsClipboardFormatAvailable(CF_UNICODETEXT) && OpenClipboard(Control)) {
            if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                    for (; *text; ++text)
                        if (IsDigit(*text)) digits += *text;
                    GlobalUnlock(data);
                }
            }
            CloseClipboard();
        }
        // As typed: within the field's limit, and undoable.
        SendMessageW(Control, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(digits.c_str()));
        return 0;
    }
    return DefSubclassProc(Control, Message, WParam, LParam);
}

}  // namespace

template <typename F>
void TFmMain::Guarded(F&& Handler) {
    try {
        Handler();
    } catch (const std::exception& e) {
        HostLogException(this, "Window handler", e);
    } catch (...) {
        HostLog(this, "Window handler: unknown exception", lkError);
    }
}

TFmMain::TFmMain(HINSTANCE AInstance, THostController::TOptions AOptions) : FInstance(AInstance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TFmMain::WindowProc;
    wc.hInstance = FInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = WindowClassName;
    FIcons[0] = static_cast<HICON>(LoadImageW(FInstance, L"MAIN_ICO", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    FIcons[1] = static_cast<HICON>(LoadImageW(FInstance, L"ERROR_ICO", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    wc.hIcon = FIcons[0];
    RegisterClassExW(&wc);

    // Only the system menu box in the title bar; the client area as designed.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;
    RECT frame{0, 0, ClientWidth, ClientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    FHandle = CreateWindowExW(exStyle, WindowClassName, Wide(ApplicationTitle()).c_str(), style, OffScreen, OffScreen,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, FInstance, this);
    if (!FHandle) {
        // With no desktop to show it on (Wine without a display) the system gives no window and
        // no error number, whose text would read as success.
        const DWORD error = GetLastError();
        if (error == 0) throw Exception("CreateWindowExW: the desktop gave the program no window");
        throw EOSError(static_cast<int>(error), "CreateWindowExW");
    }
    FFont = MessageFont();
    CreateControls();
    FTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

    TrayMenu = CreatePopupMenu();
    AppendMenuW(TrayMenu, MF_STRING, ID_SHOW, L"Открыть");
    AppendMenuW(TrayMenu, MF_STRING, ID_LOGS, L"Журналы");
    AppendMenuW(TrayMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(TrayMenu, MF_STRING, ID_EXIT, L"Выход");
    // The default item is drawn bold.
    SetMenuDefaultItem(TrayMenu, ID_SHOW, FALSE);

    // Calls other threads synchronize reach the main thread as a message of this window.
    HWND handle = FHandle;
    SetWakeMainThread([handle] { PostMessageW(handle, WM_SYNCHRONIZE, 0, 0); });

    FController = std::make_unique<THostController>(*this, std::move(AOptions), this);
    FController->FormCreate();
    // Shown, but off the screen, until the start phase ends; it takes no focus.
    ::ShowWindow(FHandle, SW_SHOWNOACTIVATE);
}

TFmMain::~TFmMain() {
    Teardown();
    SetWakeMainThread(nullptr);
    if (TrayMenu) DestroyMenu(TrayMenu);
    if (FHandle) {
        SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        DestroyWindow(FHandle);
    }
    if (FFont && FFont != GetStockObject(DEFAULT_GUI_FONT)) DeleteObject(FFont);
    for (HICON icon : FIcons)
        if (icon) DestroyIcon(icon);
}

void TFmMain::Teardown() {
    if (!FController) return;
    Guarded([this] { FController->FormDestroy(); });
    FController.reset();
}

// ---------------------------------------------------------------------------------------
// Controls

HWND TFmMain::NewControl(const wchar_t* Class, const char* Caption, DWORD Style, int Id, DWORD ExStyle) {
    HWND control = CreateWindowExW(ExStyle, Class, Wide(Caption).c_str(), WS_CHILD | Style, 0, 0, 0, 0, FHandle,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), FInstance, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    return control;
}

void TFmMain::CreateControls() {
    pCtrl_Host = NewControl(WC_TABCONTROLW, "", WS_CLIPSIBLINGS, ID_TABS);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    std::wstring status = L"Статус", settings = L"Настройки";
    item.pszText = status.data();
    TabCtrl_InsertItem(pCtrl_Host, StatusPage, &item);
    item.pszText = settings.data();
    TabCtrl_InsertItem(pCtrl_Host, SettingsPage, &item);

    // The status page: the text, and "Свернуть" in a panel 50 high with a border of 10.
    // The lines wrap inside the narrow window.
    memo_Status =
        NewControl(L"EDIT", "", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, WS_EX_CLIENTEDGE);
    btn_Hide = NewControl(L"BUTTON", "Свернуть", WS_TABSTOP | BS_PUSHBUTTON, ID_HIDE);

    // The settings page.
    btn_Defaults = NewControl(L"BUTTON", "Выставить по умолчанию", WS_TABSTOP | BS_PUSHBUTTON, ID_DEFAULTS);
    grp_Domains = NewControl(L"BUTTON", "Домены", BS_GROUPBOX, 0);
    memo_Domains = NewControl(
        L"EDIT", "",
        WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN, 0,
        WS_EX_CLIENTEDGE);
    btn_Save = NewControl(L"BUTTON", "Сохранить", WS_TABSTOP | BS_PUSHBUTTON, ID_SAVE);
    // No caption and not shown until the view mode gives it both.
    chk_DynamicOption = NewControl(L"BUTTON", "", WS_TABSTOP | BS_AUTOCHECKBOX, ID_DYNAMIC_OPTION);
    grp_Icon = NewControl(L"BUTTON", "Прятать иконку", BS_GROUPBOX, 0);
    lbl_HideIcon = NewControl(L"STATIC", "при неактивности (сек.)", SS_LEFT, 0);
    // Digits only, at most three typed; a stored value set by the program is shown whole.
    edt_HideIcon = NewControl(L"EDIT", "", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, ID_IDLE, WS_EX_CLIENTEDGE);
    SendMessageW(edt_HideIcon, EM_SETLIMITTEXT, 3, 0);
    SetWindowSubclass(edt_HideIcon, &DigitsOnly, 0, 0);
    LayOut();
    ShowPage(StatusPage);
}

// Places the pages' controls in the page area: under the tab strip when it shows, the whole
// client area otherwise.
void TFmMain::LayOut() {
    RECT page{0, 0, ClientWidth, ClientHeight};
    MoveWindow(pCtrl_Host, 0, 0, ClientWidth, ClientHeight, FALSE);
    if (FTabsVisible) TabCtrl_AdjustRect(pCtrl_Host, FALSE, &page);
    const int x = page.left, y = page.top, w = page.right - page.left, h = page.bottom - page.top;
    auto place = [](HWND control, int left, int top, int width, int height) {
        SetWindowPos(control, HWND_TOP, left, top, width, height, SWP_NOACTIVATE);
    };
    place(memo_Status, x, y, w, h - 50);
    place(btn_Hide, x + 10, y + h - 40, w - 20, 30);
    place(btn_Defaults, x + 8, y + 8, 200, 25);
    place(grp_Domains, x + 8, y + 50, 200, 200);
    // The domain frame fills the group box: the lines above a row of buttons 25 high, "Сохранить"
    // at its right edge.
    place(memo_Domains, x + 14, y + 68, 188, 146);
    place(btn_Save, x + 8 + 200 - 6 - 84, y + 50 + 200 - 6 - 25, 84, 25);
    place(chk_DynamicOption, x + 8, y + 270, 200, 19);
    place(grp_Icon, x + 8, y + 300, 200, 60);
    place(lbl_HideIcon, x + 16, y + 316, 136, 40);
    place(edt_HideIcon, x + 152, y + 324, 50, 23);
}

void TFmMain::ShowPage(int Index) {
    TabCtrl_SetCurSel(pCtrl_Host, Index);
    const int status = Index == StatusPage ? SW_SHOW : SW_HIDE;
    const int settings = Index == SettingsPage ? SW_SHOW : SW_HIDE;
    for (HWND control : {memo_Status, btn_Hide}) ::ShowWindow(control, status);
    for (HWND control : {btn_Defaults, grp_Domains, memo_Domains, btn_Save, grp_Icon, lbl_HideIcon, edt_HideIcon})
        ::ShowWindow(control, settings);
    ::ShowWindow(chk_DynamicOption, FProxyOptionShown ? settings : SW_HIDE);
}

// ---------------------------------------------------------------------------------------
// Messages

LRESULT CALLBACK TFmMain::WindowProc(HWND Handle, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(LParam);
        SetWindowLongPtrW(Handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TFmMain*>(GetWindowLongPtrW(Handle, GWLP_USERDATA));
    if (!self || !self->FHandle) return DefWindowProcW(Handle, Message, WParam, LParam);
    return self->Dispatch(Message, WParam, LParam);
}

LRESULT TFmMain::Dispatch(UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == FTaskbarCreated && FTaskbarCreated != 0) {
        // Explorer started again: its notification area knows no icon of ours any more.
        FTrayAdded = false;
        if (FTrayWanted) AddTrayIcon();
        return 0;
    }
    switch (Message) {
        case WM_COMMAND:
            if (HIWORD(WParam) == BN_CLICKED || HIWORD(WParam) == 0) Guarded([&] { EOnCommand(LOWORD(WParam)); });
            return 0;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(LParam);
            if (header->hwndFrom == pCtrl_Host && header->code == TCN_SELCHANGE)
                ShowPage(TabCtrl_GetCurSel(pCtrl_Host));
            return 0;
        }
        case WM_TIMER:
            if (WParam == TrayRetryTimerId) {
                if (FTrayWanted && !FTrayAdded)
                    AddTrayIcon();
                else
                    StopTrayRetry();
                return 0;
            }
            if (FController)
                Guarded([&] {
                    FController->EOnTimer(WParam == TimerId(THostTimer::timer_Start) ? THostTimer::timer_Start
                                                                                     : THostTimer::timer_Tray);
                });
            return 0;
        case WM_TRAYICON: Guarded([&] { EOnTrayIcon(LParam); }); return 0;
        case WM_SYNCHRONIZE: CheckSynchronize(0); return 0;
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(LParam);
            std::vector<std::string> parameters;
            // A later copy's message ends the program or shows its window: only a process of
            // this user may send one.
            if (data->dwData != InstanceMessageTag || !FSenderGate.Accept(reinterpret_cast<HWND>(WParam), this) ||
                !DecodeInstanceMessage(std::string(static_cast<const char*>(data->lpData), data->cbData), parameters))
                return FALSE;
            EOnOtherInstance(parameters);
            return TRUE;
        }
        case WM_CLOSE:
            // Closing never ends the program: the window only hides.
            if (FController) Guarded([&] { FController->FormClose(); });
            return 0;
        case WM_SIZE:
            if (WParam == SIZE_MINIMIZED && FController) Guarded([&] { FController->FormWindowStateChange(true); });
            return 0;
        case WM_QUERYENDSESSION: {
            bool cancel = false;
            if (FController) Guarded([&] { FController->AppQueryEndSession(cancel); });
            return cancel ? FALSE : TRUE;
        }
        case WM_ENDSESSION:
            // The process may be ended as soon as this returns: the teardown runs now.
            if (WParam) {
                Teardown();
                if (FOnSessionEnded) FOnSessionEnded();
            }
            return 0;
        default: return DefWindowProcW(FHandle, Message, WParam, LParam);
    }
}

bool TFmMain::PreTranslateMessage(MSG& Msg) {
    if ((Msg.message == WM_KEYDOWN || Msg.message == WM_SYSKEYDOWN) &&
        (Msg.hwnd == FHandle || IsChild(FHandle, Msg.hwnd)) && FController) {
        TShiftState shift = 0;
        if (GetKeyState(VK_SHIFT) < 0) shift |= ssShift;
        if (GetKeyState(VK_MENU) < 0) shift |= ssAlt;
        if (GetKeyState(VK_CONTROL) < 0) shift |= ssCtrl;
        // The key goes on to its control unchanged.
        Guarded([&] { FController->FormKeyDown(static_cast<int>(Msg.wParam), shift); });
    }
    return IsDialogMessageW(FHandle, &Msg) != FALSE;
}

void TFmMain::EOnCommand(int Id) {
    if (!FController) return;
    switch (Id) {
        case ID_SHOW: return FController->EOnClick(THostControl::mnu_Show);
        case ID_LOGS: return FController->EOnClick(THostControl::mnu_Logs);
        case ID_EXIT: return FController->EOnClick(THostControl::mnu_Exit);
        case ID_HIDE: return FController->EOnClick(THostControl::btn_Hide);
        case ID_DEFAULTS: return FController->EOnClick(THostControl::btn_Defaults);
        case ID_DYNAMIC_OPTION: return FController->EOnClick(THostControl::chk_DynamicOption);
        case ID_SAVE: return FController->EOnClick(THostControl::btn_Save);
        default: return;
    }
}

void TFmMain::EOnOtherInstance(const std::vector<std::string>& Parameters) {
    if (FController) Guarded([&] { FController->EOnOtherInstance(static_cast<int>(Parameters.size()), Parameters); });
}

void TFmMain::EOnTrayIcon(LPARAM Event) {
    switch (LOWORD(Event)) {
        case WM_LBUTTONDBLCLK: FController->EOnDblClick(); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: PopupTrayMenu(); break;
        default: break;
    }
}

void TFmMain::PopupTrayMenu() {
    FController->EOnPopup();
    POINT at;
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while the window is in front.
    SetForegroundWindow(FHandle);
    const int command = static_cast<int>(
        TrackPopupMenu(TrayMenu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, FHandle, nullptr));
    PostMessageW(FHandle, WM_NULL, 0, 0);
    if (command) EOnCommand(command);
}

// ---------------------------------------------------------------------------------------
// The window

void TFmMain::InitWindow() {
    SetWindowTextW(FHandle, Wide(ApplicationTitle()).c_str());
    ShowPage(StatusPage);
    SetWindowPos(FHandle, nullptr, OffScreen, OffScreen, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFmMain::ShowWindow() {
    SetWindowPos(FHandle, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::ShowWindow(FHandle, SW_SHOWNORMAL);
    SetForegroundWindow(FHandle);
}

void TFmMain::HideWindow(bool Recenter) {
    if (Recenter) {
        RECT work{}, window{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        GetWindowRect(FHandle, &window);
        const int w = window.right - window.left, h = window.bottom - window.top;
        SetWindowPos(FHandle, nullptr, work.left + (work.right - work.left - w) / 2,
                     work.top + (work.bottom - work.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowPos(FHandle, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::ShowWindow(FHandle, SW_HIDE);
}

void TFmMain::BringToFront() { SetForegroundWindow(FHandle); }

void TFmMain::SetTabsVisible(bool Visible) {
    if (FTabsVisible == Visible) return;
    FTabsVisible = Visible;
    ::ShowWindow(pCtrl_Host, Visible ? SW_SHOW : SW_HIDE);
    if (!Visible) ShowPage(StatusPage);
    LayOut();
}

void TFmMain::ShowProxyOption(const std::string& Caption) {
    SetWindowTextW(chk_DynamicOption, Wide(Caption).c_str());
    FProxyOptionShown = true;
    ShowPage(TabCtrl_GetCurSel(pCtrl_Host));
}

void TFmMain::SetStatusText(const std::string& Text) { SetWindowTextW(memo_Status, Wide(Text).c_str()); }

// ---------------------------------------------------------------------------------------
// The tray icon and the timers

void TFmMain::SetNotifyIconCall(TNotifyIconCall Call) { NotifyIconCall() = std::move(Call); }

bool TFmMain::UpdateTrayIcon(DWORD Action) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = FHandle;
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_TRAYICON;
    data.hIcon = FIcons[FIcon == THostIcon::ERROR_ICO ? 1 : 0];
    const std::wstring hint = Wide(ApplicationTitle());
    hint.copy(data.szTip, std::size(data.szTip) - 1);
    const TNotifyIconCall& call = NotifyIconCall();
    if (!(call ? call(Action, data) : Shell_NotifyIconW(Action, &data))) return false;
    FTrayAdded = Action != NIM_DELETE;
    return true;
}

void TFmMain::AddTrayIcon() {
    // An add is refused too when the notification area still holds the icon (a TaskbarCreated
    // sent while it kept its icons): taking the new picture, it counts as added.
    if (UpdateTrayIcon(NIM_ADD) || UpdateTrayIcon(NIM_MODIFY)) {
        if (FTrayAddFailures > 0)
            HostLog(this, "Tray icon added after " + IntToStr(FTrayAddFailures) + " refused attempts", lkInfo);
        StopTrayRetry();
        return;
    }
    // Only the first refusal is written: the retries go on quietly until the taskbar is ready.
    if (FTrayAddFailures++ == 0)
        HostLog(this,
                Format("Tray icon NOT ADDED, the notification area refused it; trying again every %u s",
                       TrayRetryIntervalMs / 1000),
                lkWarning);
    ::SetTimer(FHandle, TrayRetryTimerId, TrayRetryIntervalMs, nullptr);
}

void TFmMain::StopTrayRetry() {
    KillTimer(FHandle, TrayRetryTimerId);
    FTrayAddFailures = 0;
}

void TFmMain::SetTrayIcon(THostIcon Icon) {
    FIcon = Icon;
    if (FTrayAdded) UpdateTrayIcon(NIM_MODIFY);
}

void TFmMain::SetTrayIconVisible(bool Visible) {
    FTrayWanted = Visible;
    if (!Visible) StopTrayRetry();
    if (Visible == FTrayAdded) return;
    if (Visible)
        AddTrayIcon();
    else
        UpdateTrayIcon(NIM_DELETE);
}

void TFmMain::RemoveTrayIcon() {
    StopTrayRetry();
    if (FTrayAdded) UpdateTrayIcon(NIM_DELETE);
    FTrayWanted = false;
}

void TFmMain::SetShowItemEnabled(bool Enabled) {
    EnableMenuItem(TrayMenu, ID_SHOW, MF_BYCOMMAND | (Enabled ? MF_ENABLED : MF_GRAYED));
}

void TFmMain::SetTimer(THostTimer Timer, bool Enabled, int IntervalMs) {
    // Setting a timer that runs starts its interval anew, as the controller expects of a
    // timer switched on again.
    if (Enabled)
        ::SetTimer(FHandle, TimerId(Timer), static_cast<UINT>(IntervalMs), nullptr);
    else
        KillTimer(FHandle, TimerId(Timer));
}

// ---------------------------------------------------------------------------------------
// The settings page's controls

std::vector<std::string> TFmMain::DomainLines() const { return SplitLines(Utf8(WindowText(memo_Domains))); }

void TFmMain::SetDomainLines(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines) text += line + "\r\n";
    SetWindowTextW(memo_Domains, Wide(text).c_str());
}

std::string TFmMain::IdleText() const { return Utf8(WindowText(edt_HideIcon)); }

void TFmMain::SetIdleText(const std::string& Text) { SetWindowTextW(edt_HideIcon, Wide(Text).c_str()); }

bool TFmMain::ProxyChecked() const { return SendMessageW(chk_DynamicOption, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void TFmMain::SetProxyChecked(bool Checked) {
    SendMessageW(chk_DynamicOption, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// ---------------------------------------------------------------------------------------
// The desktop

void TFmMain::OpenFolder(const std::string& Path) {
    ShellExecuteW(nullptr, L"open", WidePath(Path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TFmMain::Terminate() { PostQuitMessage(0); }
