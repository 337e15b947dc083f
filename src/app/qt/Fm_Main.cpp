/*
 * The Qt window that plays the controller's view: it builds the tabbed pages, the settings
 * controls, the two timers, the tray icon and its menu, then makes the controller and hands it
 * itself as the view. Each Qt signal goes through Guarded into a small mapping method (EOnTimer,
 * EOnClick and the rest) that turns the sending widget into the controller's enum and calls the
 * controller. The controller answers by calling the view methods further down, which only move,
 * show and fill widgets. The controller is made after every widget, FormCreate runs only after
 * every handler is connected, and the destructor cuts the outside callbacks before the teardown.
 */
#include "app/qt/Fm_Main.h"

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
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "app/qt/Frm_CommonSettings.h"
#include "app/qt/U_AppEvents.h"
#include "app/qt/U_QtPlatform.h"
#include "app/qt/U_SingleInstance.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"

namespace {

// QString::fromStdString reads the bytes as UTF-8, which is how every text crosses between the
// controller and Qt.
QString Text(const std::string& s) { return QString::fromStdString(s); }

// The object name equals the controller's name for the control; the caption is read as UTF-8.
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
    // The whole text is checked on each edit: empty is Acceptable, "12a" is Invalid for its
    // letter, and "1234" is Invalid against a limit of three, so the fourth keystroke never lands.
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

// CustomizeWindowHint drops Qt's default decorations, so only the title, the system menu and the
// close button remain, with no minimise or maximise button.
TFmMain::TFmMain(TUniqueInstance* AUnique, THostController::TOptions AOptions)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint),
      Unique(AUnique) {
    setObjectName("FmMain");
    setFixedSize(300, 400);

    // ---- the pages ----
    pCtrl_Host = new QTabWidget(this);
    pCtrl_Host->setObjectName("pCtrl_Host");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pCtrl_Host);

    // Made without a parent; addTab reparents it into the tab widget.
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
    // With 10-pixel margins all round, the 50-pixel panel leaves the expanding button 30 pixels
    // high across the tab's width.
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
    // Stays hidden until the controller calls ShowProxyOption.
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
    // Only the starting intervals: the controller's SetTimer calls set interval and state from
    // then on.
    timer_Start->setInterval(THostController::StartTimerIntervalMs);
    timer_Tray = new QTimer(this);
    timer_Tray->setObjectName("timer_Tray");
    timer_Tray->setInterval(THostController::TrayTimerIntervalMs);

    TrayMenu = new QMenu(this);
    TrayMenu->setObjectName("TrayMenu");
    mnu_Show = TrayMenu->addAction(QStringLiteral("Открыть"));
    mnu_Show->setObjectName("mnu_Show");
    QFont bold = mnu_Show->font();
    bold.setBold(true);
    mnu_Show->setFont(bold);
    // The bold item is the menu's default action.
    TrayMenu->setDefaultAction(mnu_Show);
    mnu_Logs = TrayMenu->addAction(QStringLiteral("Журналы"));
    mnu_Logs->setObjectName("mnu_Logs");
    sep_1 = TrayMenu->addSeparator();
    sep_1->setObjectName("sep_1");
    mnu_Exit = TrayMenu->addAction(QStringLiteral("Выход"));
    mnu_Exit->setObjectName("mnu_Exit");
    // A child of the window, yet RemoveTrayIcon may free it early; the tray methods below test it
    // for null for that reason.
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName("TrayIcon");
    TrayIcon->setContextMenu(TrayMenu);

    AppProps = new TApplicationEvents(this);
    AppProps->setObjectName("AppProps");

    TrayIcon->setToolTip(Text(ApplicationTitle()));
    // Made only once every control exists, since the controller works through the view's methods,
    // which touch those controls.
    FController = std::make_unique<THostController>(*this, std::move(AOptions), this);

    // ---- events; Qt cannot carry an exception out of a handler, so each is guarded ----
    auto bind = [this](auto handler) { return [this, handler](auto&&...) { Guarded(this, handler); }; };
    // Each lambda holds its own timer, which EOnTimer compares against to tell the two apart.
    for (QTimer* timer : {timer_Start, timer_Tray})
        QObject::connect(timer, &QTimer::timeout, this, bind([this, timer] { EOnTimer(timer); }));
    for (QAction* item : {mnu_Show, mnu_Logs, mnu_Exit})
        QObject::connect(item, &QAction::triggered, this, bind([this, item] { EOnClick(item); }));
    // Spelled out because a bare braced list of QPushButton and QCheckBox pointers cannot be
    // deduced as one element type.
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{btn_Defaults, btn_Hide, chk_DynamicOption})
        QObject::connect(button, &QAbstractButton::clicked, this, bind([this, button] { EOnClick(button); }));
    // The domains frame reports its own buttons through this callback; its save button arrives
    // here and EOnClick maps it to btn_Save.
    Frm_Server->SetOnClick([this](QObject* Sender) { EOnClick(Sender); });
    QObject::connect(TrayMenu, &QMenu::aboutToShow, this, bind([this] { EOnPopup(TrayMenu); }));
    QObject::connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a double click reaches the controller; the context menu opens through Qt itself and
        // announces itself with aboutToShow.
        if (reason == QSystemTrayIcon::DoubleClick) Guarded(this, [this] { EOnDblClick(TrayIcon); });
    });
    // Without a single-instance object no later copy is reported.
    if (Unique)
        Unique->SetOnOtherInstance([this](QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters) {
            Guarded(this, [&] { EOnOtherInstance(Sender, ParamCount, Parameters); });
        });
    AppProps->SetOnQueryEndSession(
        [this](bool& Cancel) { Guarded(this, [&] { FController->AppQueryEndSession(Cancel); }); });
    // Key presses reach FormKeyDown before any control.
    qApp->installEventFilter(this);

    // Every handler is connected by now, so whatever the start sequence enables is already heard.
    FController->FormCreate();
    // Shown, but off the screen, until the start phase ends; it must not take the focus.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
}

// Outside callbacks are cut first so nothing reaches the controller mid-teardown; the controller
// then goes while every child widget still exists, since QObject children are freed only after
// this body.
TFmMain::~TFmMain() {
    qApp->removeEventFilter(this);
    if (Unique) Unique->SetOnOtherInstance(nullptr);
    AppProps->SetOnQueryEndSession(nullptr);
    Guarded(this, [this] { FController->FormDestroy(); });
    FController.reset();
}

// ---------------------------------------------------------------------------------------
// Events handed to the controller

void TFmMain::closeEvent(QCloseEvent* event) {
    // Closing never ends the program: the window only hides.
    event->ignore();
    Guarded(this, [this] { FController->FormClose(); });
}

void TFmMain::changeEvent(QEvent* event) {
    // The base class handles the change first, so isMinimized already reflects the new state.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Guarded(this, [this] { FController->FormWindowStateChange(isMinimized()); });
}

bool TFmMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // Keys in other windows, a dialog for example, are not the controller's concern.
        if (widget && widget->window() == this) {
            auto* key = static_cast<QKeyEvent*>(event);
            Guarded(this, [&] { FormKeyDown(key->key(), key->modifiers()); });
        }
    }
    return false;  // the key goes on to its control unchanged
}

void TFmMain::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
    // Qt's codes of the letter keys are those of the capital letters, as the controller's are.
    TShiftState shift = 0;
    // Only Shift, Alt and Ctrl are passed on; any other modifier, Meta included, is dropped.
    if (Shift & Qt::ShiftModifier) shift |= ssShift;
    if (Shift & Qt::AltModifier) shift |= ssAlt;
    if (Shift & Qt::ControlModifier) shift |= ssCtrl;
    FController->FormKeyDown(Key, shift);
}

void TFmMain::EOnTimer(QObject* Sender) {
    // A sender that is neither timer is ignored.
    if (Sender == timer_Start)
        FController->EOnTimer(THostTimer::timer_Start);
    else if (Sender == timer_Tray)
        FController->EOnTimer(THostTimer::timer_Tray);
}

void TFmMain::EOnPopup(QObject* Sender) {
    if (Sender == TrayMenu) FController->EOnPopup();
}

void TFmMain::EOnDblClick(QObject* /*Sender*/) { FController->EOnDblClick(); }

void TFmMain::EOnClick(QObject* Sender) {
    // Built on each call, since the save button sits inside the frame; a sender not in the table
    // is ignored.
    const std::pair<QObject*, THostControl> controls[] = {
        {mnu_Show, THostControl::mnu_Show},
        {mnu_Logs, THostControl::mnu_Logs},
        {mnu_Exit, THostControl::mnu_Exit},
        {btn_Defaults, THostControl::btn_Defaults},
        {btn_Hide, THostControl::btn_Hide},
        {chk_DynamicOption, THostControl::chk_DynamicOption},
        {Frm_Server->btn_Save, THostControl::btn_Save},
    };
    for (const auto& [control, name] : controls)
        if (Sender == control) return FController->EOnClick(name);
}

void TFmMain::EOnOtherInstance(QObject* /*Sender*/, int ParamCount, const std::vector<std::string>& Parameters) {
    FController->EOnOtherInstance(ParamCount, Parameters);
}

// ---------------------------------------------------------------------------------------
// The window

void TFmMain::InitWindow() {
    setWindowTitle(Text(ApplicationTitle()));
    pCtrl_Host->setCurrentIndex(0);
    // A 300 by 400 window at (-1000, -1000) ends at (-700, -600), wholly off any screen at the
    // origin.
    move(-1000, -1000);
}

void TFmMain::ShowWindow() {
    // Changing a flag on a visible Qt widget hides it, so show() must follow.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
    // Handles pending events so the window is raised and painted before the controller goes on.
    QCoreApplication::processEvents();
}

void TFmMain::HideWindow(bool Recenter) {
    // With a 1920 by 1040 area at the origin, QRect::center is (959, 519), and subtracting half
    // the size (150, 200) puts the corner at (809, 319).
    if (Recenter) {
        // Shown from now on, it takes the focus as any window the user opens.
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        } else {
            move(0, 0);
        }
    }
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    // Clears only the minimised bit, so the next show() brings the window up normal.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
}

void TFmMain::BringToFront() {
    raise();
    activateWindow();
}

// isHidden, not isVisible: the latter reads false while the window itself is hidden, even when the
// bar is meant to show.
bool TFmMain::TabsVisible() const { return !pCtrl_Host->tabBar()->isHidden(); }

void TFmMain::SetTabsVisible(bool Visible) { pCtrl_Host->tabBar()->setVisible(Visible); }

void TFmMain::ShowProxyOption(const std::string& Caption) {
    chk_DynamicOption->setText(Text(Caption));
    // Wider than designed where the platform's font needs it, so the caption is never cut.
    chk_DynamicOption->resize(std::max(chk_DynamicOption->width(), chk_DynamicOption->sizeHint().width()),
                              chk_DynamicOption->height());
    chk_DynamicOption->setVisible(true);
}

void TFmMain::SetStatusText(const std::string& Text_) {
    // setPlainText replaces the whole text in one step, after the controller's CR LF ends are
    // turned into single line feeds.
    memo_Status->setPlainText(Text(ReplaceAll(Text_, "\r\n", "\n")));
}

// ---------------------------------------------------------------------------------------
// The tray icon and the timers

void TFmMain::SetTrayIcon(THostIcon Icon) {
    // Each tray call does nothing once RemoveTrayIcon has freed the icon.
    if (TrayIcon) TrayIcon->setIcon(ResourceIcon(Icon == THostIcon::ERROR_ICO ? "ERROR_ICO" : "MAIN_ICO"));
}

void TFmMain::SetTrayIconVisible(bool Visible) {
    if (TrayIcon) TrayIcon->setVisible(Visible);
}

void TFmMain::RemoveTrayIcon() {
    if (!TrayIcon) return;
    TrayIcon->hide();
    // Freed right away rather than left to the window, so the icon leaves the notification area
    // now and the pointer is nulled for the checks above.
    delete TrayIcon;
    TrayIcon = nullptr;
}

void TFmMain::SetShowItemEnabled(bool Enabled) { mnu_Show->setEnabled(Enabled); }

// Any value other than timer_Start selects the tray timer.
QTimer* TFmMain::Timer(THostTimer Timer) const { return Timer == THostTimer::timer_Start ? timer_Start : timer_Tray; }

void TFmMain::SetTimer(THostTimer Timer_, bool Enabled, int IntervalMs) {
    QTimer* timer = Timer(Timer_);
    timer->setInterval(IntervalMs);
    // start() on a running QTimer restarts its countdown, so the state is touched only when it
    // actually differs.
    if (Enabled != timer->isActive()) Enabled ? timer->start() : timer->stop();
}

// ---------------------------------------------------------------------------------------
// The settings page's controls

std::vector<std::string> TFmMain::DomainLines() const { return Frm_Server->Lines(); }

void TFmMain::SetDomainLines(const std::vector<std::string>& Lines) { Frm_Server->SetLines(Lines); }

// As typed, so it may be empty; the controller's idle rule deals with that.
std::string TFmMain::IdleText() const { return edt_HideIcon->text().toStdString(); }

void TFmMain::SetIdleText(const std::string& Text_) { edt_HideIcon->setText(Text(Text_)); }

bool TFmMain::ProxyChecked() const { return chk_DynamicOption->isChecked(); }

// setChecked does not emit clicked, so the controller gets no chk_DynamicOption event from it.
void TFmMain::SetProxyChecked(bool Checked) { chk_DynamicOption->setChecked(Checked); }

// ---------------------------------------------------------------------------------------
// The desktop

void TFmMain::OpenFolder(const std::string& Path) { QDesktopServices::openUrl(QUrl::fromLocalFile(Text(Path))); }

void TFmMain::Terminate() {
    // exit, not quit: quit would first ask every window to close, and this one never does.
    QCoreApplication::exit(0);
}
