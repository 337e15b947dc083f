#pragma once
// The controller of the whole host, apart from any toolkit: it creates the plugin host, runs
// the start sequence, decides what the start and tray timers do, asks the user (the trust
// question, the proxy exceptions), answers later copies of the program and the end of the
// session, and tears everything down in a fixed order.
//
// It draws nothing itself. A window, the program's view, does what the controller decides
// (THostView below) and hands it the user's actions and its timers' ticks. The desktop
// program on Qt is one such window; a native Windows one is another. Everything here runs on
// the main thread, except where an operation says otherwise.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Object.h"
#include "web/U_WebServer.h"

class TPluginHost;
class TProxyOverride;
class TRegMonThread;

// The program's title: the window's caption, the tray icon's hint, the questions' title.
inline constexpr const char* HostTitle = "Kexo Plugin Host";

// The units' start, before any listener or window exists: the host log object, OpenSSL, the
// web server's reports, routes and test pages.
void StartHostUnits();
// The units' end, after the window and the plugin host have gone: the web server's workers
// and state, the TLS libraries once no socket is left, the host log, the library manager.
void FinishHostUnits();
// A later copy of the program found the first one and handed it its arguments: its log entry.
void LogAnotherInstance();

// The two timers the controller drives. The view runs them and calls EOnTimer on each tick.
enum class THostTimer { timer_Start, timer_Tray };
// What the user can click, by the names of the window's items and buttons.
enum class THostControl { mnu_Show, mnu_Logs, mnu_Exit, btn_Defaults, btn_Hide, chk_DynamicOption, btn_Save };
// The pictures of the tray icon: the program's own, and the sign that a start step failed.
enum class THostIcon { MAIN_ICO, ERROR_ICO };

// The modifier keys held with a key, as a set of bits.
using TShiftState = unsigned;
inline constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4;

// What a window must do for the controller. Called on the main thread only.
class THostView {
public:
    virtual ~THostView() = default;

    // ---- the window ----
    // Caption, first page, and a place off the screen: the window is there during the start
    // but must never flash on it.
    virtual void InitWindow() = 0;
    // On the screen and in the task bar, on top of all windows, brought to the front.
    virtual void ShowWindow() = 0;
    // Not on top, not minimised, off the screen and out of the task bar. Recenter: shown
    // centred on the screen from now on.
    virtual void HideWindow(bool Recenter) = 0;
    // The program to the front, for a question over a window already shown.
    virtual void BringToFront() = 0;
    // The tab strip that leads to the settings page.
    virtual void SetTabsVisible(bool Visible) = 0;
    // The proxy check box of the settings page gets its caption and shows.
    virtual void ShowProxyOption(const std::string& Caption) = 0;
    // The status page's text (lines ended by CR LF), replaced as one update.
    virtual void SetStatusText(const std::string& Text) = 0;

    // ---- the tray icon and its menu ----
    virtual void SetTrayIcon(THostIcon Icon) = 0;
    virtual void SetTrayIconVisible(bool Visible) = 0;
    // The icon leaves the notification area for good (the program is ending).
    virtual void RemoveTrayIcon() = 0;
    virtual void SetShowItemEnabled(bool Enabled) = 0;

    // ---- the timers ----
    virtual void SetTimer(THostTimer Timer, bool Enabled, int IntervalMs) = 0;

    // ---- the settings page's controls ----
    // memo_Domains: one domain per line.
    virtual std::vector<std::string> DomainLines() const = 0;
    virtual void SetDomainLines(const std::vector<std::string>& Lines) = 0;
    // edt_HideIcon, as typed.
    virtual std::string IdleText() const = 0;
    virtual void SetIdleText(const std::string& Text) = 0;
    // chk_DynamicOption. Setting it is not a click.
    virtual bool ProxyChecked() const = 0;
    virtual void SetProxyChecked(bool Checked) = 0;

    // ---- the desktop ----
    // The folder in the desktop's file manager (the shell's "open"); the result is not looked at.
    virtual void OpenFolder(const std::string& Path) = 0;
    // Ends the message loop; the teardown follows when it has returned.
    virtual void Terminate() = 0;
};

class THostController : public TObject {
public:
    // Makes the plugin host (a test may hand one that fails).
    using TPluginHostFactory = std::function<std::unique_ptr<TPluginHost>()>;
    // A start step that needs no plugin host: true when it passed.
    using TStartCheck = std::function<bool()>;

    struct TOptions {
        // Empty: the host of the settings file.
        TPluginHostFactory PluginHostFactory;
        // Empty: whether the host's name resolves, whether OpenSSL was loaded at start.
        TStartCheck NameResolves;
        TStartCheck OpenSSLLoaded;
        // How long the teardown waits for the connection workers to end.
        int WorkersEndWaitMs = ServerThreadsCleanupWaitMs;
        // Empty: the local time now (the idle rule compares it with the last request's).
        std::function<TDateTime()> Clock;
    };

    // The start check looks this often for running servers, and gives up after so many looks.
    static constexpr int StartTimerIntervalMs = 100;
    static constexpr int MaxStartTicks = 10;
    // The idle check's pace while the tray icon is hidden.
    static constexpr int TrayTimerIntervalMs = 1000;

    // The view outlives the controller. ASender: the object named as the sender of the
    // controller's log entries (the window); the controller itself when none.
    THostController(THostView& AView, TOptions AOptions, const TObject* ASender = nullptr);
    // FormDestroy, then the plugin host is freed (without saving the settings).
    ~THostController() override;
    THostController(const THostController&) = delete;
    THostController& operator=(const THostController&) = delete;

    // ---- the window's life ----
    // Everything from the tray icon's first state to the start of the host; once.
    void FormCreate();
    // The teardown: the tray icon, the dialog hooks, the proxy monitor, the settings' events,
    // the servers and the plugin, the status. Once; the destructor calls it if nobody did.
    void FormDestroy();
    // The user closed the window: it only hides.
    void FormClose();
    void FormWindowStateChange(bool Minimized);
    // Key: the key's code ('D' is 68); Ctrl+Alt+D shows the hidden tab strip.
    void FormKeyDown(int Key, TShiftState Shift);

    // ---- events ----
    void EOnTimer(THostTimer Sender);
    // The tray menu is about to open.
    void EOnPopup();
    void EOnDblClick();
    void EOnClick(THostControl Sender);
    // A later copy of the program started with these arguments.
    void EOnOtherInstance(int ParamCount, const std::vector<std::string>& Parameters);
    // The user's session ends. Cancel: in/out, true keeps the session from ending.
    void AppQueryEndSession(bool& Cancel);

    // ---- the pages ----
    void ApplyViewMode(bool AtCreation);
    void LoadControls();
    void SaveControls();
    void UpdateStatus();
    void ShowTabs();

    // ---- proxy exceptions (the check of the owned TProxyOverride) ----
    // Sender: none for a check of our own, the monitor thread after a change.
    void CheckProxyOverride(const TObject* Sender);
    void StartProxyMonitor();
    void StopProxyMonitor();
    TRegMonThread* MonitorThread() const;

    // ---- state, for whoever watches ----
    // The plugin host this controller made and owns; none before FormCreate.
    TPluginHost* PluginHost() const { return FPluginHost.get(); }
    bool ErrorShown() const { return FErrorShown; }
    bool RaisedForDialog() const { return FRaisedForDialog; }
    int StartTicks() const { return FStartTicks; }
    // The window counts as hidden when it is out of the task bar.
    bool IsHostWindowHidden() const { return FWindowHidden; }
    bool TabsVisible() const { return FTabsVisible; }
    bool TrayIconVisible() const { return FTrayIconVisible; }
    bool ShowItemEnabled() const { return FShowItemEnabled; }
    bool TimerEnabled(THostTimer Timer) const { return FTimers[Index(Timer)].Enabled; }

    // The trust question for a page and its domain, and its title.
    static std::string TrustQuestion(const std::string& APage, const std::string& ADomain);
    static std::string TrustQuestionCaption();
    // What "Журналы" tells when no log is kept: that none is, and where to turn it on.
    static std::string NoLogText();
    // The caption of the proxy check box.
    static const char* const ProxyOptionCaption;

private:
    struct TTimerState {
        bool Enabled = false;
        int IntervalMs = 0;
    };
    static size_t Index(THostTimer Timer) { return static_cast<size_t>(Timer); }

    void ShowHostWindow();
    void HideHostWindow(bool Recenter);
    void ShowErrorIcon();
    void InitTrayIcon();
    void InitWindow();
    void CreatePluginHost();
    void StartHost();
    void CheckStartStep(bool Ok);
    void AttachSettings();
    void DetachSettings();
    void ShutdownHost();
    void StartTimerTick();
    void TrayTimerTick();
    // The idle limit in seconds from the idle field; the stored idle time when the field
    // holds no number.
    int IdleLimit() const;
    void SetTrayIconVisible(bool Visible);
    void SetTimer(THostTimer Timer, bool Enabled);
    void SetTimerInterval(THostTimer Timer, int IntervalMs);
    void LoadDomains();
    void SaveDomains();
    void Terminate();

    // A yes/no question titled with the program's name (or ACaption); No is the default
    // button, so a stray Enter or Escape never says yes. Any thread.
    static bool AskYesNo(const std::string& Text);
    static bool AskYesNo(const std::string& Text, const std::string& ACaption);
    static bool AskTrustDomain(const std::string& APage, const std::string& ADomain);
    void DomainAdded();
    void DialogBegin();
    void DialogEnd();

    THostView& FView;
    TOptions FOptions;
    const TObject* FSender;

    bool FErrorShown = false;
    int FStartTicks = 0;
    bool FRaisedForDialog = false;
    bool FWindowHidden = false;  // in the task bar from creation until the start phase ends
    bool FTabsVisible = false;
    bool FTrayIconVisible = false;
    bool FTrayIconRemoved = false;
    bool FShowItemEnabled = true;
    bool FSettingsAttached = false;
    bool FCreated = false;
    bool FDestroyed = false;
    TTimerState FTimers[2];

    std::unique_ptr<TProxyOverride> FProxyOverride;
    std::unique_ptr<TPluginHost> FPluginHost;
    // The teardown could not end every connection worker: the host is left to them.
    bool FWorkersLeft = false;
    // Calls handed to the main thread by a worker look at this before they touch the
    // controller: it is gone with the controller (both only on the main thread).
    std::shared_ptr<THostController*> FAlive;
};
