#include "app/U_HostController.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/Thread.h"
#include "plugin/KXLibUtils_v20_2.h"
#include "plugin/U_PluginHost.h"
#include "settings/U_Settings.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_ProxyOverride.h"
#include "system/U_RegistryMonitor.h"
#include "system/U_ThreadDialogs.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Reports.h"

namespace {

constexpr double MsPerDay = 86400000.0;
// The key of the combination that shows the hidden tab strip (with Ctrl and Alt).
constexpr int KeyD = 68;

}  // namespace

void StartHostUnits() {
    InitHostLog();
    LoadOpenSSL();
    InitializeWebServer();
}

void FinishHostUnits() {
    FinalizeWebServer();
    UnloadOpenSSL();
    FinishHostLog();
    FinalizeLibUtils();
}

void LogAnotherInstance() { HostLog(nullptr, "Another instance is running! Exiting...", lkInfo); }

const char* const THostController::ProxyOptionCaption = "Проверять исключения прокси";

THostController::THostController(THostView& AView, TOptions AOptions, const TObject* ASender)
    : FView(AView),
      FOptions(std::move(AOptions)),
      FSender(ASender ? ASender : this),
      FAlive(std::make_shared<THostController*>(this)) {
    if (!FOptions.NameResolves) FOptions.NameResolves = [] { return IsPluginHostResolvable(); };
    if (!FOptions.OpenSSLLoaded) FOptions.OpenSSLLoaded = [] { return IsOpenSSLLoaded(); };
    if (!FOptions.Clock) FOptions.Clock = [] { return Now(); };
    FTimers[Index(THostTimer::timer_Start)].IntervalMs = StartTimerIntervalMs;
    FTimers[Index(THostTimer::timer_Tray)].IntervalMs = TrayTimerIntervalMs;
    FProxyOverride = std::make_unique<TProxyOverride>(PluginHostName, FSender);
    FProxyOverride->SetAskYesNo([](const std::string& Question) { return AskYesNo(Question); });
}

THostController::~THostController() {
    if (FCreated && !FDestroyed) {
        try {
            FormDestroy();
        } catch (const std::exception& e) {
            HostLogException(FSender, "Teardown", e);
        }
    }
    FAlive.reset();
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

void THostController::FormCreate() {
    if (FCreated) return;
    FCreated = true;
    FErrorShown = false;
    InitTrayIcon();
    InitWindow();
    CreatePluginHost();
    FRaisedForDialog = false;
    SetThreadDialogsClosed(false);
    OnThreadDialogBegin = [this] { DialogBegin(); };
    OnThreadDialogEnd = [this] { DialogEnd(); };
}

void THostController::InitTrayIcon() {
    FTrayIconVisible = false;
    FView.SetTrayIconVisible(false);
    FView.SetTrayIcon(THostIcon::MAIN_ICO);
}

void THostController::InitWindow() {
    FView.InitWindow();
    ApplyViewMode(true);
}

void THostController::CreatePluginHost() {
    FPluginHost = FOptions.PluginHostFactory ? FOptions.PluginHostFactory() : std::make_unique<TPluginHost>();
    AttachSettings();
    LoadControls();
    ApplyViewMode(false);
    StartHost();
}

void THostController::AttachSettings() {
    FSettingsAttached = true;
    TDomainListPlus& list = FPluginHost->Settings().Server().DomainList();
    list.SetOnConfirmDomain(&THostController::AskTrustDomain);
    // The worker that got the yes hands the reload and the save to the main thread, which
    // owns the controls and the settings file, and waits for them; a controller gone by then
    // is left alone.
    std::weak_ptr<THostController*> alive = FAlive;
    list.SetOnNewDomain([alive] {
        Synchronize([alive] {
            if (auto self = alive.lock()) (*self)->DomainAdded();
        });
    });
}

void THostController::DetachSettings() {
    if (!FPluginHost) return;
    TDomainListPlus& list = FPluginHost->Settings().Server().DomainList();
    list.SetOnConfirmDomain(nullptr);
    list.SetOnNewDomain(nullptr);
    FSettingsAttached = false;
}

void THostController::FormDestroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    SetTimer(THostTimer::timer_Start, false);
    SetTimer(THostTimer::timer_Tray, false);
    FView.RemoveTrayIcon();
    FTrayIconRemoved = true;
    FTrayIconVisible = false;
    OnThreadDialogBegin = nullptr;
    OnThreadDialogEnd = nullptr;
    // A worker still waiting to ask is answered No now: the user has chosen to leave.
    SetThreadDialogsClosed(true);
    StopProxyMonitor();
    DetachSettings();
    ShutdownHost();
    UpdateStatus();
}

void THostController::ShutdownHost() {
    if (!FPluginHost) return;
    FPluginHost->StopServers();
    // Workers use the plugin host (its settings, its plugin) until their reply is sent: they
    // end before the plugin is released and the host freed.
    FWorkersLeft = CleanupServerThreads(FOptions.WorkersEndWaitMs) > 0;
    FPluginHost->UnloadPlugin();
}

// ---------------------------------------------------------------------------------------
// The start sequence

void THostController::StartHost() {
    if (FPluginHost) {
        // Every step runs, also after a failed one; a step that raises has failed.
        auto step = [this](const char* what, auto&& run) {
            bool ok = false;
            try {
                ok = run();
            } catch (const std::exception& e) {
                HostLogException(FSender, what, e);
            }
            CheckStartStep(ok);
        };
        step("Name resolution", FOptions.NameResolves);
        step("OpenSSL", FOptions.OpenSSLLoaded);
        step("Loading the plugin", [this] { return FPluginHost->LoadPlugin(); });
        step("Starting the servers", [this] { return FPluginHost->StartServers(); });
    }
    FStartTicks = 1;
    SetTimer(THostTimer::timer_Start, true);
}

void THostController::CheckStartStep(bool Ok) {
    if (Ok || FErrorShown) return;
    ShowTabs();
    ShowErrorIcon();
}

void THostController::StartTimerTick() {
    if (FPluginHost && FPluginHost->IsRunning()) {
        SetTimer(THostTimer::timer_Start, false);
        FPluginHost->Settings().Save(sgAll);
        if (!FPluginHost->Settings().DevMode()) SetTimer(THostTimer::timer_Tray, true);
    } else if (++FStartTicks > MaxStartTicks) {
        SetTimer(THostTimer::timer_Start, false);
        ShowErrorIcon();
    }
    if (TimerEnabled(THostTimer::timer_Start)) return;
    // Off the screen during the start; centred on it whenever it is shown from now on.
    HideHostWindow(true);
    UpdateStatus();
    if (FPluginHost && FPluginHost->Settings().ProxyMonitor()) StartProxyMonitor();
}

void THostController::SetTimer(THostTimer Timer, bool Enabled) {
    TTimerState& timer = FTimers[Index(Timer)];
    timer.Enabled = Enabled;
    FView.SetTimer(Timer, Enabled, timer.IntervalMs);
}

void THostController::SetTimerInterval(THostTimer Timer, int IntervalMs) {
    TTimerState& timer = FTimers[Index(Timer)];
    timer.IntervalMs = IntervalMs;
    FView.SetTimer(Timer, timer.Enabled, IntervalMs);
}

// ---------------------------------------------------------------------------------------
// The tray icon

void THostController::ShowErrorIcon() {
    FErrorShown = true;
    if (FTrayIconRemoved) return;
    FView.SetTrayIcon(THostIcon::ERROR_ICO);
    if (FTrayIconVisible)
        HostLog(FSender, "Tray icon shown", lkInfo, "ERROR_ICO");
    else
        SetTrayIconVisible(true);
}

void THostController::SetTrayIconVisible(bool Visible) {
    if (FTrayIconRemoved || FTrayIconVisible == Visible) return;
    FTrayIconVisible = Visible;
    FView.SetTrayIconVisible(Visible);
    // The icon is the one sign of the host's state a user sees; the log keeps its changes.
    if (Visible)
        HostLog(FSender, "Tray icon shown", lkInfo, FErrorShown ? "ERROR_ICO" : "MAIN_ICO");
    else
        HostLog(FSender, "Tray icon hidden", lkInfo);
}

int THostController::IdleLimit() const {
    const int stored = FPluginHost ? FPluginHost->Settings().IdleTime() : THostSettings::DefaultIdleTime;
    return StrToIntDef(FView.IdleText(), stored);
}

void THostController::TrayTimerTick() {
    SetTimer(THostTimer::timer_Tray, false);
    if (FErrorShown || !FPluginHost || FPluginHost->Settings().DevMode()) return;
    const int limit = IdleLimit();
    const TDateTime last = FPluginHost->LastConnect();
    if (limit == 0) {
        SetTrayIconVisible(true);
    } else if (last > 0) {
        const int64_t elapsed = static_cast<int64_t>((std::fabs(FOptions.Clock() - last) + 0.5 / MsPerDay) * 86400.0);
        if (elapsed > limit) {
            SetTimerInterval(THostTimer::timer_Tray, TrayTimerIntervalMs);
            SetTrayIconVisible(false);
        } else {
            SetTimerInterval(THostTimer::timer_Tray, std::min(limit, INT_MAX / 1000) * 1000);
            SetTrayIconVisible(true);
        }
    }
    if (limit > 0 || last == 0) SetTimer(THostTimer::timer_Tray, true);
}

// ---------------------------------------------------------------------------------------
// Showing and hiding the window

void THostController::ShowHostWindow() {
    FWindowHidden = false;
    FView.ShowWindow();
}

void THostController::HideHostWindow(bool Recenter) {
    FView.HideWindow(Recenter);
    FWindowHidden = true;
}

void THostController::FormClose() { HideHostWindow(false); }

void THostController::FormWindowStateChange(bool Minimized) {
    if (Minimized) HideHostWindow(false);
}

void THostController::FormKeyDown(int Key, TShiftState Shift) {
    // Other modifier keys held with them are not looked at.
    const TShiftState both = ssCtrl | ssAlt;
    if (Key == KeyD && (Shift & both) == both && !FTabsVisible) ShowTabs();
}

// ---------------------------------------------------------------------------------------
// Timers, tray menu, later copies, the session's end

void THostController::EOnTimer(THostTimer Sender) {
    // A tick the view had queued before the timer went off is not a tick.
    if (!TimerEnabled(Sender)) return;
    if (Sender == THostTimer::timer_Start)
        StartTimerTick();
    else
        TrayTimerTick();
}

void THostController::EOnPopup() {
    FShowItemEnabled = FWindowHidden;
    FView.SetShowItemEnabled(FShowItemEnabled);
}

void THostController::EOnDblClick() {
    // The click of "Открыть": a disabled item ignores it.
    if (FShowItemEnabled) EOnClick(THostControl::mnu_Show);
}

void THostController::EOnClick(THostControl Sender) {
    switch (Sender) {
        case THostControl::mnu_Show: ShowHostWindow(); break;
        case THostControl::mnu_Logs: {
            if (!FPluginHost) return;
            const std::string fileName = FPluginHost->Settings().LogFileName();
            // Without a log there is no folder to open: the user learns why, and how to have one.
            if (fileName.empty()) {
                ThreadMessageDlg(ApplicationTitle(), NoLogText(), mtInformation, DlgButtons({mbOK}), mbOK);
                return;
            }
            const std::string folder = ExtractFilePath(fileName);
            if (!folder.empty()) FView.OpenFolder(NormalizePath(ExpandPathVars(folder)));
            break;
        }
        case THostControl::mnu_Exit: Terminate(); break;
        case THostControl::btn_Defaults:
            if (!FPluginHost) return;
            FPluginHost->Settings().SetDefaults();
            LoadControls();
            break;
        case THostControl::btn_Hide: HideHostWindow(false); break;
        case THostControl::chk_DynamicOption: {
            // Only a change counts, so that loading the controls never acts through the box.
            if (!FPluginHost || FView.ProxyChecked() == FPluginHost->Settings().ProxyMonitor()) return;
            if (FView.ProxyChecked())
                StartProxyMonitor();
            else
                StopProxyMonitor();
            SaveControls();
            FPluginHost->Settings().Save(sgHost);
            break;
        }
        case THostControl::btn_Save:
            // The frame's lines into the settings, then the domain group into the file.
            if (!FSettingsAttached) return;
            SaveDomains();
            FPluginHost->Settings().Save(sgCommon);
            break;
    }
}

void THostController::EOnOtherInstance(int ParamCount, const std::vector<std::string>& Parameters) {
    if (ParamCount > 0 && !Parameters.empty() && Parameters[0] == "exit") {
        Terminate();
        return;
    }
    SetTrayIconVisible(true);
    if (FWindowHidden) ShowHostWindow();
}

void THostController::AppQueryEndSession(bool& Cancel) {
    // A desktop waits for every program that holds up the end of the session (a Linux session
    // manager, as Windows does, which then asks the user to end the program by force), so the
    // host agrees and goes; its teardown runs as after "Выход".
    Cancel = false;
    FormClose();
    Terminate();
}

void THostController::Terminate() { FView.Terminate(); }

// ---------------------------------------------------------------------------------------
// Questions from worker threads

std::string THostController::TrustQuestion(const std::string& APage, const std::string& ADomain) {
    return Format(
        "Страница \"%s\" пытается получить доступ к крипто-плагину.\r\n"
        "Разрешить и добавить домен \"%s\" в список доверенных?",
        APage.c_str(), ADomain.c_str());
}

std::string THostController::TrustQuestionCaption() { return ApplicationTitle() + ": доступ к крипто-плагину"; }

std::string THostController::NoLogText() {
    return Format(
        "Журнал не ведётся.\r\n"
        "Чтобы вести его, укажите имя файла журнала в параметре FileName раздела [Log] "
        "файла настроек и перезапустите программу:\r\n%s",
        TKXPluginLogerBase::GetIniFileName().c_str());
}

bool THostController::AskTrustDomain(const std::string& APage, const std::string& ADomain) {
    return AskYesNo(TrustQuestion(APage, ADomain), TrustQuestionCaption());
}

bool THostController::AskYesNo(const std::string& Text) { return AskYesNo(Text, ApplicationTitle()); }

bool THostController::AskYesNo(const std::string& Text, const std::string& ACaption) {
    return ThreadMessageDlg(ACaption, Text, mtConfirmation, DlgButtons({mbYes, mbNo}), mbNo) == mrYes;
}

void THostController::DialogBegin() {
    FRaisedForDialog = FWindowHidden;
    if (FRaisedForDialog)
        ShowHostWindow();
    else
        FView.BringToFront();
}

void THostController::DialogEnd() {
    if (!FRaisedForDialog) return;
    FRaisedForDialog = false;
    HideHostWindow(false);
}

void THostController::DomainAdded() {
    LoadDomains();
    if (FPluginHost) FPluginHost->Settings().Save(sgCommon);
}

// ---------------------------------------------------------------------------------------
// Proxy exceptions

void THostController::CheckProxyOverride(const TObject* Sender) { FProxyOverride->CheckProxyOverride(Sender); }

void THostController::StartProxyMonitor() { FProxyOverride->StartProxyMonitor(); }

void THostController::StopProxyMonitor() { FProxyOverride->StopProxyMonitor(); }

TRegMonThread* THostController::MonitorThread() const { return FProxyOverride->MonitorThread(); }

// ---------------------------------------------------------------------------------------
// The pages

void THostController::ShowTabs() {
    FTabsVisible = true;
    FView.SetTabsVisible(true);
}

void THostController::ApplyViewMode(bool AtCreation) {
    const bool devMode = FPluginHost && FPluginHost->Settings().DevMode();
    FTabsVisible = devMode;
    if (AtCreation) {
        FView.ShowProxyOption(ProxyOptionCaption);
    } else if (devMode) {
        SetTrayIconVisible(true);
    } else {
        FTabsVisible = FPluginHost && FPluginHost->Settings().DiffersFromDefault();
    }
    FView.SetTabsVisible(FTabsVisible);
}

// The domain lines and the settings' text convert through the delimited text of the domain
// lists: ';' between entries, double quotes around those that need them; reading replaces
// every line.
void THostController::LoadDomains() {
    if (!FSettingsAttached || !FPluginHost) return;
    TBaseDomainList lines;
    lines.SetDelimitedText(FPluginHost->Settings().Server().Domains());
    std::vector<std::string> shown;
    for (int i = 0; i < lines.Count(); ++i) shown.push_back(lines[i]);
    FView.SetDomainLines(shown);
}

void THostController::SaveDomains() {
    if (!FSettingsAttached || !FPluginHost) return;
    TBaseDomainList lines;
    for (const std::string& line : FView.DomainLines()) lines.Add(line);
    FPluginHost->Settings().Server().SetDomains(lines.DelimitedText());
}

void THostController::LoadControls() {
    if (!FPluginHost) return;
    LoadDomains();
    FView.SetIdleText(IntToStr(FPluginHost->Settings().IdleTime()));
    FView.SetProxyChecked(FPluginHost->Settings().ProxyMonitor());
}

void THostController::SaveControls() {
    if (!FPluginHost) return;
    THostSettings& settings = FPluginHost->Settings();
    SaveDomains();
    // An emptied idle field keeps the stored idle time.
    settings.SetIdleTime(IdleLimit());
    settings.SetProxyMonitor(FView.ProxyChecked());
}

void THostController::UpdateStatus() {
    if (!FPluginHost) return;
    std::string text;
    FPluginHost->StatusText(text);
    FView.SetStatusText(text);
}
