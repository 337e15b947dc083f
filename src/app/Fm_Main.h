#pragma once
// The host's one window and the controller of the whole host: it creates the plugin host,
// runs the start sequence, drives the start and tray timers, owns the tray icon and its
// menu, brings the window up while a worker thread asks the user, answers later copies of
// the program and the end of the session, and tears everything down in a fixed order.
//
// The window is normally hidden. Its status page shows the host's state; its settings page
// (behind a tab strip shown only for a reason) edits the trusted domains, the idle time
// after which the tray icon hides, and whether the proxy exceptions are watched.

#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "web/U_WebServer.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class TApplicationEvents;
class TFrmCommonSettings;
class TPluginHost;
class TProxyOverride;
class TRegMonThread;
class TUniqueInstance;

class TFmMain : public QWidget, public TObject {
public:
    // Makes the plugin host the window creates (a test may hand one that fails).
    using TPluginHostFactory = std::function<std::unique_ptr<TPluginHost>()>;

    // Creates the window and runs FormCreate. AUnique: the program's single-instance
    // listener, whose messages from later copies this window answers (none in tests).
    // AFactory: empty for the host of the settings file.
    explicit TFmMain(TUniqueInstance* AUnique = nullptr, TPluginHostFactory AFactory = {});
    // FormDestroy, then the plugin host is freed (without saving the settings).
    ~TFmMain() override;

    // ---- components ----
    QTabWidget* pCtrl_Host;
    QWidget* tab_Status;
    QPlainTextEdit* memo_Status;
    QWidget* pnl_Hide;
    QPushButton* btn_Hide;
    QWidget* tab_Settings;
    QPushButton* btn_Defaults;
    QGroupBox* grp_Domains;
    TFrmCommonSettings* Frm_Server;
    QCheckBox* chk_DynamicOption;
    QGroupBox* grp_Icon;
    QLabel* lbl_HideIcon;
    QLineEdit* edt_HideIcon;

    QTimer* timer_Start;
    QTimer* timer_Tray;
    QSystemTrayIcon* TrayIcon;
    QMenu* TrayMenu;
    QAction* mnu_Show;
    QAction* mnu_Logs;
    QAction* sep_1;
    QAction* mnu_Exit;
    TUniqueInstance* Unique;  // not owned
    TApplicationEvents* AppProps;

    // ---- handlers ----
    void FormCreate();
    void FormDestroy();
    // Action: in/out; closing only ever hides the window.
    enum TCloseAction { caNone, caHide, caFree, caMinimize };
    void FormClose(TCloseAction& Action);
    void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
    void FormWindowStateChange();
    void EOnTimer(QObject* Sender);
    void EOnPopup(QObject* Sender);
    void EOnDblClick(QObject* Sender);
    void EOnClick(QObject* Sender);
    void EOnOtherInstance(QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters);
    void AppQueryEndSession(bool& Cancel);

    // ---- the pages ----
    void ApplyViewMode(bool AtCreation);
    void LoadControls();
    void SaveControls();
    void UpdateStatus();
    bool TabsVisible() const;
    void ShowTabs();

    // ---- proxy exceptions (the controller the window owns does the work) ----
    // Sender: none for a check of the window's own, the monitor thread after a change.
    void CheckProxyOverride(const TObject* Sender);
    void StartProxyMonitor();
    void StopProxyMonitor();
    TRegMonThread* MonitorThread() const;

    // How long the teardown waits for the connection workers to end (tests pass a small one).
    void SetWorkersEndWaitMs(int Ms) { FWorkersEndWaitMs = Ms; }

    // ---- state, for whoever watches the window ----
    bool ErrorShown() const { return FErrorShown; }
    bool RaisedForDialog() const { return FRaisedForDialog; }
    int StartTicks() const { return FStartTicks; }
    // The window counts as hidden when it is out of the task bar.
    bool IsHostWindowHidden() const { return FShowInTaskBar == stNever; }

    // The question of the trust check, for a page and its domain, and its title.
    static std::string TrustQuestion(const std::string& APage, const std::string& ADomain);
    static std::string TrustQuestionCaption();
    // What "Журналы" tells when no log is kept: that none is, and where to turn it on.
    static std::string NoLogText();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum TShowInTaskBar { stDefault, stAlways, stNever };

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
    void Terminate();

    // A yes/no question titled with the program's name (or ACaption); No is the default
    // button, so a stray Enter or Escape never says yes.
    static bool AskYesNo(const std::string& Text);
    static bool AskYesNo(const std::string& Text, const std::string& ACaption);
    static bool AskTrustDomain(const std::string& APage, const std::string& ADomain);
    void DomainAdded();
    void DialogBegin();
    void DialogEnd();

    bool FErrorShown = false;
    int FStartTicks = 0;
    bool FRaisedForDialog = false;
    TShowInTaskBar FShowInTaskBar = stDefault;
    TPluginHostFactory FPluginHostFactory;
    std::unique_ptr<TProxyOverride> FProxyOverride;
    std::unique_ptr<TPluginHost> FPluginHost;
    // The teardown could not end every connection worker: the host is left to them.
    bool FWorkersLeft = false;
    int FWorkersEndWaitMs = ServerThreadsCleanupWaitMs;
};
