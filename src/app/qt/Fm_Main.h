#pragma once
// The host's one window on Qt: the view of the host's controller (app/U_HostController.h).
// It builds the controls and the tray icon with their designed names, captions and sizes,
// does what the controller decides (THostView), and hands the controller the user's clicks,
// keys and the window's events, its timers' ticks, the messages of later copies and the
// session's end.
//
// The window is normally hidden. Its status page shows the host's state; its settings page
// (behind a tab strip shown only for a reason) edits the trusted domains, the idle time
// after which the tray icon hides, and whether the proxy exceptions are watched.

#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/U_HostController.h"
#include "platform/Object.h"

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
class TUniqueInstance;

class TFmMain : public QWidget, public TObject, public THostView {
public:
    // Creates the window and runs the controller's FormCreate. AUnique: the program's
    // single-instance listener, whose messages from later copies the controller answers (none
    // in tests). AOptions: the controller's (the plugin host's factory, the start checks).
    explicit TFmMain(TUniqueInstance* AUnique = nullptr, THostController::TOptions AOptions = {});
    // The controller's teardown (FormDestroy, then the plugin host is freed), while the
    // controls it reports to still exist.
    ~TFmMain() override;

    THostController& Controller() { return *FController; }
    const THostController& Controller() const { return *FController; }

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

    // ---- handlers: each hands the event to the controller ----
    void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
    void EOnTimer(QObject* Sender);
    void EOnPopup(QObject* Sender);
    void EOnDblClick(QObject* Sender);
    void EOnClick(QObject* Sender);
    void EOnOtherInstance(QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters);

    bool TabsVisible() const;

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

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer* Timer(THostTimer Timer) const;

    std::unique_ptr<THostController> FController;
};
