#include "system/U_ProxyOverride.h"

#include <exception>
#include <utility>

#include "platform/Registry.h"
#include "system/U_RegistryMonitor.h"
#include "system/U_SystemLog.h"

TProxyOverride::TProxyOverride(std::string HostName, const TObject* LogSender)
    : FHostName(std::move(HostName)), FLogSender(LogSender) {}

TProxyOverride::~TProxyOverride() { StopProxyMonitor(); }

void TProxyOverride::SetAskYesNo(TAskYesNo Ask) { FAskYesNo = std::move(Ask); }

void TProxyOverride::CheckProxyOverride(const TObject* Sender) {
    // Its destructor closes the key on every way out, the raised ones too.
    TRegistry Reg;
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (!Reg.OpenKeyReadOnly(InternetSettingsKey)) return;
    // Read once: the text the user is asked about is the text written back.
    const std::string Override = Reg.ReadString(ProxyOverrideValue);
    if (!Reg.ValueExists(ProxyEnableValue) || Reg.ReadInteger(ProxyEnableValue) != 1) return;
    if (Override.find(FHostName) != std::string::npos) return;

    SystemLog(FLogSender, "Domain not found in proxy overrides!", slkInfo);
    std::string Question = "Добавить криптоплагин в список исключений прокси?";
    if (Sender) Question = "Изменились настройки исключений прокси.\r\n" + Question;
    if (!FAskYesNo || !FAskYesNo(Question)) return;

    SystemLog(FLogSender, "Adding domain to proxy overrides...", slkInfo);
    Reg.CloseKey();
    if (!Reg.OpenKey(InternetSettingsKey, false)) return;
    try {
        std::string NewOverride = Override;
        if (!NewOverride.empty() && NewOverride.back() != ';') NewOverride += ';';
        NewOverride += FHostName;
        Reg.WriteString(ProxyOverrideValue, NewOverride);
    } catch (const std::exception& E) {
        SystemLogException(FLogSender, "Adding domain to proxy overrides", E);
    }
}

void TProxyOverride::StartProxyMonitor() {
    if (FMonitorThread) return;
    CheckProxyOverride(nullptr);
    auto Monitor = std::make_unique<TRegMonThread>(true);
    Monitor->Key = InternetSettingsKey;
    Monitor->OnChange = [this](TObject* Sender) { CheckProxyOverride(Sender); };
    if (FOnNewMonitor) FOnNewMonitor(*Monitor);
    FMonitorThread = std::move(Monitor);
    FMonitorThread->Start();
}

void TProxyOverride::StopProxyMonitor() {
    if (!FMonitorThread) return;
    // Freed and cleared however the wait ends; meanwhile the wait serves the monitor's call
    // into the main thread, so a check in progress completes.
    struct TRelease {
        std::unique_ptr<TRegMonThread>& Monitor;
        ~TRelease() { Monitor.reset(); }
    } Release{FMonitorThread};
    FMonitorThread->Stop();
    FMonitorThread->WaitFor();
}
