// The groups of settings and the host's ini file they are loaded from and saved to.

#include "log/KXPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

// ---- TDaemonSettings ----

void TDaemonSettings::InitPort(int value) {
    // Sets the current and the default port together, so DiffersFromDefault is false right after
    // it; SetDefaults calls it once for each server group.
    FPort.store(value);
    FDefaultPort.store(value);
}

void TDaemonSettings::LoadFrom(const TMemIniFile& Ini, const std::string& Section) {
    // A missing key falls back to the default port, not the current one, so loading a file without
    // a Port restores the default.
    SetPort(Ini.ReadInteger(Section, "Port", DefaultPort()));
}

void TDaemonSettings::SaveTo(TMemIniFile& Ini, const std::string& Section) {
    Ini.WriteInteger(Section, "Port", Port());
}

std::string TDaemonSettings::AsText() const { return Format("Port: %d", Port()); }

bool TDaemonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const {
    // Uses the same fallback as LoadFrom, so a file lacking the key counts as different only when
    // the current port is not the default.
    return Ini.ReadInteger(Section, "Port", DefaultPort()) != Port();
}

bool TDaemonSettings::DiffersFromDefault() const { return Port() != DefaultPort(); }

// ---- TCommonSettings ----

TCommonSettings::TCommonSettings() : FDomainList(std::make_unique<TDomainListPlus>()) {}

std::string TCommonSettings::Domains() const { return FDomainList->DelimitedText(); }

// ReplaceText returns false and leaves the published origins as they are when the text is
// unchanged; that result is not passed on here.
void TCommonSettings::SetDomains(const std::string& value) { FDomainList->ReplaceText(value); }

void TCommonSettings::LoadFrom(const TMemIniFile& Ini, const std::string& Section) {
    // An absent key reads as empty text, which empties the domain list unless it is already empty.
    SetDomains(Ini.ReadString(Section, "Domains", ""));
}

void TCommonSettings::SaveTo(TMemIniFile& Ini, const std::string& Section) {
    Ini.WriteString(Section, "Domains", Domains());
}

std::string TCommonSettings::AsText() const { return "Domains: " + Domains(); }

bool TCommonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const {
    return Ini.ReadString(Section, "Domains", "") != Domains();
}

// The domain list never counts as a change from the defaults, so it has no effect on
// THostSettings::DiffersFromDefault.
bool TCommonSettings::DiffersFromDefault() const { return false; }

// ---- THostSettings ----

THostSettings::THostSettings() : THostSettings(TKXPluginLogerBase::GetIniFileName()) {}

THostSettings::THostSettings(const std::string& iniFileName)
    : FIniFile(std::make_unique<TMemIniFile>(iniFileName)),
      FServer_RPC(std::make_unique<TDaemonSettings>()),
      FServer_SSL(std::make_unique<TDaemonSettings>()),
      FServer(std::make_unique<TCommonSettings>()) {
    // Only defaults are set here; the file's values take effect once Load is called.
    SetDefaults();
    // The host runs on its defaults then, and Save leaves the file alone for the whole run.
    if (FIniFile->ReadFailed())
        HostLog(this, "Settings file cannot be read: " + FIniFile->FileName(), lkError, FIniFile->ReadError());
}

THostSettings::~THostSettings() {
    FServer_RPC.reset();
    FServer_SSL.reset();
    FServer.reset();
    FIniFile.reset();
}

std::string THostSettings::LogFileName() const {
    // The name is a string, so unlike the other values it is guarded by FTextLock for reads and
    // writes from several threads.
    std::lock_guard<std::mutex> guard(FTextLock);
    return FLogFileName;
}

void THostSettings::SetLogFileName(const std::string& value) {
    std::lock_guard<std::mutex> guard(FTextLock);
    FLogFileName = value;
}

namespace {
// THostSettings::TValue, read and written by its type.
using TSettingValue = std::variant<bool, int, std::string>;

TSettingValue ReadIniValue(const TMemIniFile& Ini, const char* Section, const char* Key, const TSettingValue& Default) {
    // The alternative held by Default chooses the reader, so the result always has Default's type;
    // an int default, for example, calls ReadInteger and yields an int.
    return std::visit(
        [&](const auto& value) -> TSettingValue {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                return Ini.ReadBool(Section, Key, value);
            else if constexpr (std::is_same_v<T, int>)
                return Ini.ReadInteger(Section, Key, value);
            else
                return Ini.ReadString(Section, Key, value);
        },
        Default);
}

void WriteIniValue(TMemIniFile& Ini, const char* Section, const char* Key, const TSettingValue& Value) {
    // The alternative held by Value chooses the writer, so a setting keeps the type it was read
    // with.
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                Ini.WriteBool(Section, Key, value);
            else if constexpr (std::is_same_v<T, int>)
                Ini.WriteInteger(Section, Key, value);
            else
                Ini.WriteString(Section, Key, value);
        },
        Value);
}
}  // namespace

const std::vector<THostSettings::TValueKey>& THostSettings::ValueKeys() {
    // Each entry gives section, key, default, whether Save writes it, getter and setter; DevMode
    // has false in the saved place, so it is read and compared but never written. A setter's
    // std::get must match its default's type, which ReadIniValue keeps.
    static const std::vector<TValueKey> keys = {
        {"Server", "DevMode", false, false, [](const THostSettings& s) -> TValue { return s.DevMode(); },
         [](THostSettings& s, const TValue& v) { s.FDevMode.store(std::get<bool>(v)); }},
        {"Server", "IdleTime", DefaultIdleTime, true, [](const THostSettings& s) -> TValue { return s.IdleTime(); },
         [](THostSettings& s, const TValue& v) { s.SetIdleTime(std::get<int>(v)); }},
        {"Log", "FileName", std::string(), true, [](const THostSettings& s) -> TValue { return s.LogFileName(); },
         [](THostSettings& s, const TValue& v) { s.SetLogFileName(std::get<std::string>(v)); }},
        {"Server", "ProxyMonitor", true, true, [](const THostSettings& s) -> TValue { return s.ProxyMonitor(); },
         [](THostSettings& s, const TValue& v) { s.SetProxyMonitor(std::get<bool>(v)); }},
    };
    return keys;
}

std::vector<THostSettings::TGroup> THostSettings::SettingGroups() const {
    // Raw pointers into the owned groups, built anew on every call; each bit is what Save tests
    // its Groups argument against.
    return {{sgHTTP, FServer_RPC.get(), "Server_HTTP"},
            {sgHTTPS, FServer_SSL.get(), "Server_HTTPS"},
            {sgCommon, FServer.get(), "Server"}};
}

void THostSettings::Load() {
    // Held across all reads so that Save cannot replace FIniFile's content halfway through a load.
    std::lock_guard<TCriticalSection> guard(FFileLock);
    const TMemIniFile& ini = *FIniFile;
    for (const TValueKey& key : ValueKeys()) key.Set(*this, ReadIniValue(ini, key.Section, key.Key, key.Default));
    for (const TGroup& group : SettingGroups()) group.Settings->LoadFrom(ini, group.Section);
}

bool THostSettings::DiffersFromFile() const {
    // Save calls this while already holding FFileLock, so one thread takes the lock twice.
    std::lock_guard<TCriticalSection> guard(FFileLock);
    const TMemIniFile& ini = *FIniFile;
    for (const TValueKey& key : ValueKeys())
        if (ReadIniValue(ini, key.Section, key.Key, key.Default) != key.Get(*this)) return true;
    for (const TGroup& group : SettingGroups())
        if (group.Settings->DiffersFromFile(ini, group.Section)) return true;
    return false;
}

void THostSettings::Save(uint8_t Groups) {
    std::lock_guard<TCriticalSection> guard(FFileLock);
    // The comparison covers every key and group, whatever Groups selects: a change only in an
    // unselected group still leads to writing the selected ones.
    if (!DiffersFromFile()) return;
    // Checked only once something differs, so an unchanged run does not log or throw.
    if (FIniFile->ReadFailed()) {
        // Its content is unknown to us: writing ours would lose every section we do not know.
        static const std::string refused = "Settings not saved: the settings file could not be read at start";
        HostLog(this, refused, lkError, FIniFile->FileName());
        throw EIniFileError(refused + ": \"" + FIniFile->FileName() + "\"");
    }
    // Work on a copy so that a failed write leaves the content as the file still holds it.
    TMemIniFile ini(*FIniFile);
    // With Groups == sgHTTP only the Server_HTTP section is written; host values need the sgHost
    // bit or sgAll.
    auto selected = [Groups](uint8_t bit) { return Groups == sgAll || (Groups & bit) != 0; };
    if (selected(sgHost))
        for (const TValueKey& key : ValueKeys())
            if (key.Saved) WriteIniValue(ini, key.Section, key.Key, key.Get(*this));
    for (const TGroup& group : SettingGroups())
        if (selected(group.Bit)) group.Settings->SaveTo(ini, group.Section);
    // If UpdateFile throws, FIniFile keeps its old content, because the copy is moved in only
    // after the write.
    ini.UpdateFile();
    *FIniFile = std::move(ini);
}

bool THostSettings::DiffersFromDefault() const {
    // DevMode and the log file name take no part; any turned-off ProxyMonitor or changed port
    // counts.
    return IdleTime() != DefaultIdleTime || !ProxyMonitor() || FServer_RPC->DiffersFromDefault() ||
           FServer_SSL->DiffersFromDefault() || FServer->DiffersFromDefault();
}

void THostSettings::SetDefaults() {
    // Every value key gets its default through its setter, DevMode included, before the two ports
    // are set.
    for (const TValueKey& key : ValueKeys()) key.Set(*this, key.Default);
    FServer_RPC->InitPort(DefaultHTTPPort);
    FServer_SSL->InitPort(DefaultHTTPSPort);
}

void THostSettings::LogCurrentSettings() const {
    std::string text =
        Format("HTTP %s\r\nHTTPS %s\r\n%s\r\nIdle time: %d сек.\r\nProxy Monitor: %s", FServer_RPC->AsText().c_str(),
               FServer_SSL->AsText().c_str(), FServer->AsText().c_str(), IdleTime(), ProxyMonitor() ? "True" : "False");
    std::string logName = LogFileName();
    // The log file name and developer-mode lines are added only when there is a name and when the
    // mode is on.
    if (!logName.empty()) text += "\r\nLog File Name: " + logName;
    if (DevMode()) text += "\r\nDeveloper mode ON!";
    HostLog(this, "Current settings", lkInfo, text);
}
