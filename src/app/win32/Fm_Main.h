#pragma once
// The host's one window on Win32: the view of the host's controller (app/U_HostController.h)
// for Windows. It makes the controls with their designed names, places, sizes and captions,
// the tray icon with its menu and the two timers, does what the controller decides
// (THostView), and hands the controller the user's clicks, keys and the window's messages,
// the timers' ticks, later copies' arguments and the end of the Windows session.
//
// Every control is a child of the window itself, so that one window procedure gets every
// notification; a page is the set of controls shown while it is the current one. Without the
// tab strip only the status page shows, over the whole window.

#include "platform/win32/Win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/U_HostController.h"
#include "app/win32/U_SingleInstance.h"
#include "platform/Object.h"

class TFmMain : public TObject, public THostView {
public:
    // The class of the window, by which a later copy finds the first one.
    static constexpr const wchar_t* WindowClassName = L"TFmMain.KexoPluginHost";

    // Creates the window, its controls and the controller, and runs the controller's
    // FormCreate; the window is then shown off the screen until the start phase ends.
    explicit TFmMain(HINSTANCE AInstance, THostController::TOptions AOptions = {});
    // The controller's teardown while the controls still exist, then the window goes.
    ~TFmMain() override;
    TFmMain(const TFmMain&) = delete;
    TFmMain& operator=(const TFmMain&) = delete;

    HWND Handle() const { return FHandle; }
    THostController& Controller() { return *FController; }

    // The controller's teardown now (the session is ending and the process may be ended as
    // soon as the window procedure returns); the destructor then only frees the window.
    void Teardown();
    // Called by WM_ENDSESSION after the teardown, to end the program's units and the process.
    void SetOnSessionEnded(std::function<void()> Handler) { FOnSessionEnded = std::move(Handler); }

    // Every message of the message loop passes here before it is dispatched: the keys of the
    // window's controls reach FormKeyDown first, and the dialog keys move between controls.
    // True when the message was handled (not to be dispatched).
    bool PreTranslateMessage(MSG& Msg);

    // A later copy's message (WM_COPYDATA) as its arguments.
    void EOnOtherInstance(const std::vector<std::string>& Parameters);
    // Who may send later copies' messages is asked of this lookup (the system's by default).
    void SetInstanceSenderLookup(TInstanceSenderLookup Lookup) { FSenderGate = TInstanceSenderGate(std::move(Lookup)); }

    // The shell's call that adds, changes and removes the tray icon (Shell_NotifyIconW), for
    // every window of the process; a test puts its own in place (nullptr: the shell's again) to
    // make the notification area refuse the icon.
    using TNotifyIconCall = std::function<BOOL(DWORD Action, NOTIFYICONDATAW& Data)>;
    static void SetNotifyIconCall(TNotifyIconCall Call);

    // ---- controls, by their designed names ----
    HWND pCtrl_Host = nullptr;  // the tab strip
    HWND memo_Status = nullptr, btn_Hide = nullptr;
    HWND btn_Defaults = nullptr, grp_Domains = nullptr, memo_Domains = nullptr, btn_Save = nullptr;
    HWND chk_DynamicOption = nullptr, grp_Icon = nullptr, lbl_HideIcon = nullptr, edt_HideIcon = nullptr;
    HMENU TrayMenu = nullptr;

    // ---- THostView ----
    void InitWindow() override;
    void ShowWindow() override;
    void HideWindow(bool Recenter) override;
    void BringToFront() override;
    void SetTabsVisible(bool Visible) override;
    void ShowProxyOption(const std::string& Caption) override;
    void SetStatusText(const std::string& Text) override;
    void SetTrayIcon(THostIcon Icon) override;
    void SetTrayIconVisible(bool Visible) override;
    void RemoveTrayIcon() override;
    void SetShowItemEnabled(bool Enabled) override;
    void SetTimer(THostTimer Timer, bool Enabled, int IntervalMs) override;
    std::vector<std::string> DomainLines() const override;
    void SetDomainLines(const std::vector<std::string>& Lines) override;
    std::string IdleText() const override;
    void SetIdleText(const std::string& Text) override;
    bool ProxyChecked() const override;
    void SetProxyChecked(bool Checked) override;
    void OpenFolder(const std::string& Path) override;
    void Terminate() override;

private:
    static LRESULT CALLBACK WindowProc(HWND Handle, UINT Message, WPARAM WParam, LPARAM LParam);
    LRESULT Dispatch(UINT Message, WPARAM WParam, LPARAM LParam);
    void CreateControls();
    HWND NewControl(const wchar_t* Class, const char* Caption, DWORD Style, int Id, DWORD ExStyle = 0);
    void LayOut();
    void ShowPage(int Index);
    void EOnTrayIcon(LPARAM Event);
    void PopupTrayMenu();
    void EOnCommand(int Id);
    // True when the notification area took the action.
    bool UpdateTrayIcon(DWORD Action);
    // Adds the icon; while the notification area refuses it (the taskbar is not ready yet at
    // logon), a timer tries again until it is added or no longer wanted.
    void AddTrayIcon();
    void StopTrayRetry();
    // Runs a handler and reports what it raises (a window procedure cannot carry it on).
    template <typename F>
    void Guarded(F&& Handler);

    HINSTANCE FInstance;
    HWND FHandle = nullptr;
    HFONT FFont = nullptr;
    HICON FIcons[2] = {nullptr, nullptr};
    THostIcon FIcon = THostIcon::MAIN_ICO;
    bool FTrayAdded = false;
    bool FTrayWanted = false;
    int FTrayAddFailures = 0;  // refused adds since the icon was last added or wanted
    bool FTabsVisible = false;
    bool FProxyOptionShown = false;
    UINT FTaskbarCreated = 0;
    std::function<void()> FOnSessionEnded;
    TInstanceSenderGate FSenderGate;
    std::unique_ptr<THostController> FController;
};
