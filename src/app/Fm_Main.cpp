#include "app/Fm_Main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "app/Frm_CommonSettings.h"
#include "app/U_AppEvents.h"
#include "app/U_QtPlatform.h"
#include "app/U_SingleInstance.h"
#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/Thread.h"
#include "plugin/U_PluginHost.h"
#include "settings/U_Settings.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_ProxyOverride.h"
#include "system/U_RegistryMonitor.h"
#include "system/U_ThreadDialogs.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer_Reports.h"

namespace {

// The start check looks this often for running servers, and gives up after so many looks.
constexpr int StartTimerIntervalMs = 100;
constexpr int MaxStartTicks = 10;
// The idle check's pace while the tray icon is hidden.
constexpr int TrayTimerIntervalMs = 1000;
constexpr double MsPerDay = 86400000.0;

QString Text(const std::string& s) { return QString::fromStdString(s); }

QPushButton* NewButton(const char* name, const char* caption, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setObjectName(name);
    return button;
}

QGroupBox* NewGroup(const char* name, const char* caption, QWidget* parent) {
    auto* group = new QGroupBox(QString::fromUtf8(caption), parent);
    group->setObjectName(name);
    return group;
}

// Takes ASCII digits only, at most so many of them. A plain check rather than a regular
// expression: the program never loads Qt's expression engine, which costs a resident
// half-megabyte in a process that idles for days.
class TDigitsValidator : public QValidator {
public:
    TDigitsValidator(int AMaxDigits, QObject* AParent) : QValidator(AParent), FMaxDigits(AMaxDigits) {}
    State validate(QString& Input, int&) const override {
        if (Input.size() > FMaxDigits) return Invalid;
        for (QChar c : Input)
            if (c < u'0' || c > u'9') return Invalid;
        return Acceptable;
    }

private:
    int FMaxDigits;
};

}  // namespace

TFmMain::TFmMain(TUniqueInstance* AUnique, TPluginHostFactory AFactory)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint),
      Unique(AUnique),
      FPluginHostFactory(std::move(AFactory)) {
    setObjectName("FmMain");
    setFixedSize(300, 400);

    // ---- the pages ----
    pCtrl_Host = new QTabWidget(this);
    pCtrl_Host->setObjectName("pCtrl_Host");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pCtrl_Host);

    tab_Status = new QWidget;
    tab_Status->setObjectName("tab_Status");
    pCtrl_Host->addTab(tab_Status, QStringLiteral("Статус"));
    memo_Status = new QPlainTextEdit(tab_Status);
    memo_Status->setObjectName("memo_Status");
    memo_Status->setReadOnly(true);
    // The window is narrow and the lines are paths and sentences: they wrap at the edge (at a
    // blank where there is one), so that every line reads without scrolling sideways.
    memo_Status->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memo_Status->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    pnl_Hide = new QWidget(tab_Status);
    pnl_Hide->setObjectName("pnl_Hide");
    pnl_Hide->setFixedHeight(50);
    btn_Hide = NewButton("btn_Hide", "Свернуть", pnl_Hide);
    btn_Hide->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* hideLayout = new QVBoxLayout(pnl_Hide);
    hideLayout->setContentsMargins(10, 10, 10, 10);
    hideLayout->addWidget(btn_Hide);
    auto* statusLayout = new QVBoxLayout(tab_Status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(0);
    statusLayout->addWidget(memo_Status);
    statusLayout->addWidget(pnl_Hide);

    tab_Settings = new QWidget;
    tab_Settings->setObjectName("tab_Settings");
    pCtrl_Host->addTab(tab_Settings, QStringLiteral("Настройки"));
    btn_Defaults = NewButton("btn_Defaults", "Выставить по умолчанию", tab_Settings);
    btn_Defaults->setGeometry(8, 8, 200, 25);
    grp_Domains = NewGroup("grp_Domains", "Домены", tab_Settings);
    grp_Domains->setGeometry(8, 50, 200, 200);
    Frm_Server = new TFrmCommonSettings(grp_Domains);
    Frm_Server->setObjectName("Frm_Server");
    auto* domainsLayout = new QVBoxLayout(grp_Domains);
    domainsLayout->setContentsMargins(6, 6, 6, 6);
    domainsLayout->addWidget(Frm_Server);
    chk_DynamicOption = new QCheckBox(tab_Settings);
    chk_DynamicOption->setObjectName("chk_DynamicOption");
    chk_DynamicOption->setGeometry(8, 270, 200, 19);
    chk_DynamicOption->setVisible(false);
    grp_Icon = NewGroup("grp_Icon", "Прятать иконку", tab_Settings);
    grp_Icon->setGeometry(8, 300, 200, 60);
    lbl_HideIcon = new QLabel(QStringLiteral("при неактивности (сек.)"), grp_Icon);
    lbl_HideIcon->setObjectName("lbl_HideIcon");
    lbl_HideIcon->setWordWrap(true);
    lbl_HideIcon->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lbl_HideIcon->setGeometry(8, 16, 136, 40);
    edt_HideIcon = new QLineEdit(grp_Icon);
    edt_HideIcon->setObjectName("edt_HideIcon");
    edt_HideIcon->setGeometry(144, 24, 50, 23);
    // Digits only, at most three of them, as typed; a stored value set by the program is
    // shown whole.
    edt_HideIcon->setValidator(new TDigitsValidator(3, edt_HideIcon));

    // ---- the non-visual components ----
    timer_Start = new QTimer(this);
    timer_Start->setObjectName("timer_Start");
    timer_Start->setInterval(StartTimerIntervalMs);
    timer_Tray = new QTimer(this);
    timer_Tray->setObjectName("timer_Tray");
    timer_Tray->setInterval(TrayTimerIntervalMs);

    TrayMenu = new QMenu(this);
    TrayMenu->setObjectName("TrayMenu");
    mnu_Show = TrayMenu->addAction(QStringLiteral("Открыть"));
    mnu_Show->setObjectName("mnu_Show");
    QFont bold = mnu_Show->font();
    bold.setBold(true);
    mnu_Show->setFont(bold);
    TrayMenu->setDefaultAction(mnu_Show);
    mnu_Logs = TrayMenu->addAction(QStringLiteral("Журналы"));
    mnu_Logs->setObjectName("mnu_Logs");
    sep_1 = TrayMenu->addSeparator();
    sep_1->setObjectName("sep_1");
    mnu_Exit = TrayMenu->addAction(QStringLiteral("Выход"));
    mnu_Exit->setObjectName("mnu_Exit");
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName("TrayIcon");
    TrayIcon->setContextMenu(TrayMenu);

    AppProps = new TApplicationEvents(this);
    AppProps->setObjectName("AppProps");

    FProxyOverride = std::make_unique<TProxyOverride>(PluginHostName, this);
    FProxyOverride->SetAskYesNo([](const std::string& Question) { return AskYesNo(Question); });

    // ---- events; Qt cannot carry an exception out of a handler, so each is guarded ----
    auto bind = [this](auto handler) { return [this, handler](auto&&...) { Guarded(this, handler); }; };
    for (QTimer* timer : {timer_Start, timer_Tray})
        QObject::connect(timer, &QTimer::timeout, this, bind([this, timer] { EOnTimer(timer); }));
    for (QAction* item : {mnu_Show, mnu_Logs, mnu_Exit})
        QObject::connect(item, &QAction::triggered, this, bind([this, item] { EOnClick(item); }));
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{btn_Defaults, btn_Hide, chk_DynamicOption})
        QObject::connect(button, &QAbstractButton::clicked, this, bind([this, button] { EOnClick(button); }));
    QObject::connect(TrayMenu, &QMenu::aboutToShow, this, bind([this] { EOnPopup(TrayMenu); }));
    QObject::connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) Guarded(this, [this] { EOnDblClick(TrayIcon); });
    });
    if (Unique)
        Unique->SetOnOtherInstance([this](QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters) {
            Guarded(this, [&] { EOnOtherInstance(Sender, ParamCount, Parameters); });
        });
    AppProps->SetOnQueryEndSession([this](bool& Cancel) { Guarded(this, [&] { AppQueryEndSession(Cancel); }); });
    // Key presses reach FormKeyDown before any control.
    qApp->installEventFilter(this);

    FormCreate();
    // Shown, but off the screen, until the start phase ends; it must not take the focus.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
}

TFmMain::~TFmMain() {
    qApp->removeEventFilter(this);
    if (Unique) Unique->SetOnOtherInstance(nullptr);
    AppProps->SetOnQueryEndSession(nullptr);
    Guarded(this, [this] { FormDestroy(); });
    PluginHost = nullptr;
    if (FWorkersLeft) {
        // A worker stuck where nothing can stop it (inside a plugin command that never
        // returns) still holds the host: it is left to it rather than freed under it. The
        // process is ending; the clean-up at its end has logged the worker.
        KeepForRunningWorkers(std::move(FPluginHost));
    }
    FPluginHost.reset();
}

// ---------------------------------------------------------------------------------------
// Creation and destruction

void TFmMain::FormCreate() {
    FErrorShown = false;
    InitTrayIcon();
    InitWindow();
    CreatePluginHost();
    FRaisedForDialog = false;
    SetThreadDialogsClosed(false);
    OnThreadDialogBegin = [this] { DialogBegin(); };
    OnThreadDialogEnd = [this] { DialogEnd(); };
}

void TFmMain::InitTrayIcon() {
    TrayIcon->setVisible(false);
    TrayIcon->setIcon(ResourceIcon("MAIN_ICO"));
    TrayIcon->setToolTip(Text(ApplicationTitle()));
}

void TFmMain::InitWindow() {
    setWindowTitle(Text(ApplicationTitle()));
    pCtrl_Host->setCurrentIndex(0);
    ApplyViewMode(true);
    move(-1000, -1000);
}

void TFmMain::CreatePluginHost() {
    FPluginHost = FPluginHostFactory ? FPluginHostFactory() : std::make_unique<TPluginHost>();
    PluginHost = FPluginHost.get();
    AttachSettings();
    LoadControls();
    ApplyViewMode(false);
    StartHost();
}

void TFmMain::AttachSettings() {
    TCommonSettings& server = PluginHost->Settings().Server();
    Frm_Server->SetSettings(&server);
    server.DomainList().SetOnConfirmDomain(&TFmMain::AskTrustDomain);
    // The worker that got the yes hands the reload and the save to the main thread, which
    // owns the frame and the settings file, and waits for them; a window gone by then is
    // left alone.
    QPointer<TFmMain> self(this);
    server.DomainList().SetOnNewDomain([self] {
        Synchronize([self] {
            if (self) self->DomainAdded();
        });
    });
}

void TFmMain::DetachSettings() {
    if (!PluginHost) return;
    TDomainListPlus& list = PluginHost->Settings().Server().DomainList();
    list.SetOnConfirmDomain(nullptr);
    list.SetOnNewDomain(nullptr);
    Frm_Server->SetSettings(nullptr);
}

void TFmMain::FormDestroy() {
    timer_Start->stop();
    timer_Tray->stop();
    if (TrayIcon) {
        TrayIcon->hide();
        delete TrayIcon;
        TrayIcon = nullptr;
    }
    OnThreadDialogBegin = nullptr;
    OnThreadDialogEnd = nullptr;
    // A worker still waiting to ask is answered No now: the user has chosen to leave.
    SetThreadDialogsClosed(true);
    StopProxyMonitor();
    DetachSettings();
    ShutdownHost();
    UpdateStatus();
}

void TFmMain::ShutdownHost() {
    if (!PluginHost) return;
    PluginHost->StopServers();
    // Workers use the plugin host (its settings, its plugin) until their reply is sent: they
    // end before the plugin is released and the host freed.
    FWorkersLeft = CleanupServerThreads(FWorkersEndWaitMs) > 0;
    PluginHost->UnloadPlugin();
}

// ---------------------------------------------------------------------------------------
// The start sequence

void TFmMain::StartHost() {
    if (PluginHost) {
        // Every step runs, also after a failed one; a step that raises has failed.
        auto step = [this](const char* what, auto&& run) {
            bool ok = false;
            try {
                ok = run();
            } catch (const std::exception& e) {
                HostLogException(this, what, e);
            }
            CheckStartStep(ok);
        };
        step("Name resolution", [] { return IsPluginHostResolvable(); });
        step("OpenSSL", [] { return IsOpenSSLLoaded(); });
        step("Loading the plugin", [] { return PluginHost->LoadPlugin(); });
        step("Starting the servers", [] { return PluginHost->StartServers(); });
    }
    FStartTicks = 1;
    timer_Start->start();
}

void TFmMain::CheckStartStep(bool Ok) {
    if (Ok || FErrorShown) return;
    ShowTabs();
    ShowErrorIcon();
}

void TFmMain::StartTimerTick() {
    if (PluginHost && PluginHost->IsRunning()) {
        timer_Start->stop();
        PluginHost->Settings().Save(sgAll);
        if (!PluginHost->Settings().DevMode()) timer_Tray->start();
    } else if (++FStartTicks > MaxStartTicks) {
        timer_Start->stop();
        ShowErrorIcon();
    }
    if (timer_Start->isActive()) return;
    // Off the screen during the start; centred on it whenever it is shown from now on.
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    HideHostWindow(true);
    UpdateStatus();
    if (PluginHost && PluginHost->Settings().ProxyMonitor()) StartProxyMonitor();
}

// ---------------------------------------------------------------------------------------
// The tray icon

void TFmMain::ShowErrorIcon() {
    FErrorShown = true;
    if (!TrayIcon) return;
    TrayIcon->setIcon(ResourceIcon("ERROR_ICO"));
    if (TrayIcon->isVisible())
        HostLog(this, "Tray icon shown", lkInfo, "ERROR_ICO");
    else
        SetTrayIconVisible(true);
}

void TFmMain::SetTrayIconVisible(bool Visible) {
    if (!TrayIcon || TrayIcon->isVisible() == Visible) return;
    TrayIcon->setVisible(Visible);
    // The icon is the one sign of the host's state a user sees; the log keeps its changes.
    if (Visible)
        HostLog(this, "Tray icon shown", lkInfo, FErrorShown ? "ERROR_ICO" : "MAIN_ICO");
    else
        HostLog(this, "Tray icon hidden", lkInfo);
}

int TFmMain::IdleLimit() const {
    const int stored = PluginHost ? PluginHost->Settings().IdleTime() : THostSettings::DefaultIdleTime;
    return StrToIntDef(edt_HideIcon->text().toStdString(), stored);
}

void TFmMain::TrayTimerTick() {
    timer_Tray->stop();
    if (FErrorShown || !PluginHost || PluginHost->Settings().DevMode()) return;
    const int limit = IdleLimit();
    const TDateTime last = PluginHost->LastConnect();
    if (limit == 0) {
        SetTrayIconVisible(true);
    } else if (last > 0) {
        const int64_t elapsed = static_cast<int64_t>((std::fabs(Now() - last) + 0.5 / MsPerDay) * 86400.0);
        if (elapsed > limit) {
            timer_Tray->setInterval(TrayTimerIntervalMs);
            SetTrayIconVisible(false);
        } else {
            timer_Tray->setInterval(std::min(limit, INT_MAX / 1000) * 1000);
            SetTrayIconVisible(true);
        }
    }
    if (limit > 0 || last == 0) timer_Tray->start();
}

// ---------------------------------------------------------------------------------------
// Showing and hiding the window

void TFmMain::ShowHostWindow() {
    FShowInTaskBar = stAlways;
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
    QCoreApplication::processEvents();
}

void TFmMain::HideHostWindow(bool Recenter) {
    if (Recenter) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        } else {
            move(0, 0);
        }
    }
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
    FShowInTaskBar = stNever;
}

void TFmMain::FormClose(TCloseAction& Action) {
    Action = caHide;
    HideHostWindow(false);
}

void TFmMain::closeEvent(QCloseEvent* event) {
    // Closing never ends the program: the window only hides.
    event->ignore();
    Guarded(this, [this] {
        TCloseAction action = caHide;
        FormClose(action);
    });
}

void TFmMain::FormWindowStateChange() {
    if (isMinimized()) HideHostWindow(false);
}

void TFmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) Guarded(this, [this] { FormWindowStateChange(); });
}

bool TFmMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == this) {
            auto* key = static_cast<QKeyEvent*>(event);
            Guarded(this, [&] { FormKeyDown(key->key(), key->modifiers()); });
        }
    }
    return false;  // the key goes on to its control unchanged
}

void TFmMain::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::AltModifier;
    if (Key == Qt::Key_D && (Shift & both) == both && !TabsVisible()) ShowTabs();
}

// ---------------------------------------------------------------------------------------
// Timers, tray menu, later copies, the session's end

void TFmMain::EOnTimer(QObject* Sender) {
    if (Sender == timer_Start)
        StartTimerTick();
    else if (Sender == timer_Tray)
        TrayTimerTick();
}

void TFmMain::EOnPopup(QObject* Sender) {
    if (Sender == TrayMenu) mnu_Show->setEnabled(IsHostWindowHidden());
}

void TFmMain::EOnDblClick(QObject* /*Sender*/) {
    // A disabled item ignores the click.
    mnu_Show->trigger();
}

void TFmMain::EOnClick(QObject* Sender) {
    if (Sender == mnu_Show) {
        ShowHostWindow();
    } else if (Sender == mnu_Logs) {
        if (!PluginHost) return;
        const std::string fileName = PluginHost->Settings().LogFileName();
        // Without a log there is no folder to open: the user learns why, and how to have one.
        if (fileName.empty()) {
            ThreadMessageDlg(ApplicationTitle(), NoLogText(), mtInformation, DlgButtons({mbOK}), mbOK);
            return;
        }
        const std::string folder = ExtractFilePath(fileName);
        if (!folder.empty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(Text(NormalizePath(ExpandPathVars(folder)))));
    } else if (Sender == mnu_Exit) {
        Terminate();
    } else if (Sender == btn_Defaults) {
        if (!PluginHost) return;
        PluginHost->Settings().SetDefaults();
        LoadControls();
    } else if (Sender == btn_Hide) {
        HideHostWindow(false);
    } else if (Sender == chk_DynamicOption) {
        // Only a change counts, so that loading the controls never acts through the box.
        if (!PluginHost || chk_DynamicOption->isChecked() == PluginHost->Settings().ProxyMonitor()) return;
        if (chk_DynamicOption->isChecked())
            StartProxyMonitor();
        else
            StopProxyMonitor();
        SaveControls();
        PluginHost->Settings().Save(sgHost);
    }
}

void TFmMain::EOnOtherInstance(QObject* /*Sender*/, int ParamCount, const std::vector<std::string>& Parameters) {
    if (ParamCount > 0 && !Parameters.empty() && Parameters[0] == "exit") {
        Terminate();
        return;
    }
    SetTrayIconVisible(true);
    if (IsHostWindowHidden()) ShowHostWindow();
}

void TFmMain::AppQueryEndSession(bool& Cancel) {
    // A Linux desktop waits for every program that holds up the end of the session, so
    // the host agrees and goes; its teardown runs as after "Выход".
    Cancel = false;
    close();
    Terminate();
}

void TFmMain::Terminate() {
    // exit, not quit: quit would first ask every window to close, and this one never does.
    QCoreApplication::exit(0);
}

// ---------------------------------------------------------------------------------------
// Questions from worker threads

std::string TFmMain::TrustQuestion(const std::string& APage, const std::string& ADomain) {
    return Format("Страница \"%s\" пытается получить доступ к крипто-плагину.\r\n"
                  "Разрешить и добавить домен \"%s\" в список доверенных?",
                  APage.c_str(), ADomain.c_str());
}

std::string TFmMain::NoLogText() {
    return Format("Журнал не ведётся.\r\n"
                  "Чтобы вести его, укажите имя файла журнала в параметре FileName раздела [Log] "
                  "файла настроек и перезапустите программу:\r\n%s",
                  TKXPluginLogerBase::GetIniFileName().c_str());
}

std::string TFmMain::TrustQuestionCaption() { return ApplicationTitle() + ": доступ к крипто-плагину"; }

bool TFmMain::AskTrustDomain(const std::string& APage, const std::string& ADomain) {
    return AskYesNo(TrustQuestion(APage, ADomain), TrustQuestionCaption());
}

bool TFmMain::AskYesNo(const std::string& Text) { return AskYesNo(Text, ApplicationTitle()); }

bool TFmMain::AskYesNo(const std::string& Text, const std::string& ACaption) {
    return ThreadMessageDlg(ACaption, Text, mtConfirmation, DlgButtons({mbYes, mbNo}), mbNo) == mrYes;
}

void TFmMain::DialogBegin() {
    FRaisedForDialog = IsHostWindowHidden();
    if (FRaisedForDialog) {
        ShowHostWindow();
    } else {
        raise();
        activateWindow();
    }
}

void TFmMain::DialogEnd() {
    if (!FRaisedForDialog) return;
    FRaisedForDialog = false;
    HideHostWindow(false);
}

void TFmMain::DomainAdded() {
    Frm_Server->LoadSettings();
    if (PluginHost) PluginHost->Settings().Save(sgCommon);
}

// ---------------------------------------------------------------------------------------
// Proxy exceptions

void TFmMain::CheckProxyOverride(const TObject* Sender) { FProxyOverride->CheckProxyOverride(Sender); }

void TFmMain::StartProxyMonitor() { FProxyOverride->StartProxyMonitor(); }

void TFmMain::StopProxyMonitor() { FProxyOverride->StopProxyMonitor(); }

TRegMonThread* TFmMain::MonitorThread() const { return FProxyOverride->MonitorThread(); }

// ---------------------------------------------------------------------------------------
// The pages

bool TFmMain::TabsVisible() const { return !pCtrl_Host->tabBar()->isHidden(); }

void TFmMain::ShowTabs() { pCtrl_Host->tabBar()->setVisible(true); }

void TFmMain::ApplyViewMode(bool AtCreation) {
    const bool devMode = PluginHost && PluginHost->Settings().DevMode();
    pCtrl_Host->tabBar()->setVisible(devMode);
    if (AtCreation) {
        chk_DynamicOption->setText(QStringLiteral("Проверять исключения прокси"));
        // Wider than designed where the platform's font needs it, so the caption is never cut.
        chk_DynamicOption->resize(std::max(chk_DynamicOption->width(), chk_DynamicOption->sizeHint().width()),
                                  chk_DynamicOption->height());
        chk_DynamicOption->setVisible(true);
    } else if (devMode) {
        SetTrayIconVisible(true);
    } else {
        pCtrl_Host->tabBar()->setVisible(PluginHost && PluginHost->Settings().DiffersFromDefault());
    }
}

void TFmMain::LoadControls() {
    if (!PluginHost) return;
    Frm_Server->LoadSettings();
    edt_HideIcon->setText(Text(IntToStr(PluginHost->Settings().IdleTime())));
    chk_DynamicOption->setChecked(PluginHost->Settings().ProxyMonitor());
}

void TFmMain::SaveControls() {
    if (!PluginHost) return;
    THostSettings& settings = PluginHost->Settings();
    Frm_Server->SaveSettings();
    // An emptied idle field keeps the stored idle time.
    settings.SetIdleTime(IdleLimit());
    settings.SetProxyMonitor(chk_DynamicOption->isChecked());
}

void TFmMain::UpdateStatus() {
    if (!PluginHost) return;
    std::string text;
    PluginHost->StatusText(text);
    memo_Status->setPlainText(Text(ReplaceAll(text, "\r\n", "\n")));
}
