#include "plugin/U_PluginHost.h"

#include <chrono>
#include <climits>

#include "log/U_LogFile.h"
#include "platform/ComInit.h"
#include "platform/DynLib.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Thread.h"
#include "plugin/U_PluginJSON.h"
#include "system/KXSysTools_v20_2.h"
#include "web/U_WebServer_Reports.h"

static_assert(std::atomic<TDateTime>::is_always_lock_free, "LastConnect must be one atomic 64-bit value");

namespace {

const TProcNames& PluginProcNames() {
    static const TProcNames names = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};
    return names;
}

// Size query and fetch of WS_ExecuteEx.
constexpr int32_t ModeQuerySize = 1;
constexpr int32_t ModeFetch = 2;

// Keeps the per-call component model set-up paired with its tear-down on every path.
struct TComScope {
    TComScope() { CoInitializeThread(); }
    ~TComScope() { CoUninitializeThread(); }
    TComScope(const TComScope&) = delete;
    TComScope& operator=(const TComScope&) = delete;
};

}  // namespace

// A command inside the plugin: it starts only while the exports stay as they are, and the
// release of the library waits until it is out. Commands pass on atomics alone; the lock
// is taken only while a binding or release is going on.
class TPluginCallScope {
public:
    explicit TPluginCallScope(TPluginHost& H) : FHost(H) {
        for (;;) {
            // Announce first, then look: a binder sets its flag first, then counts, so
            // one of the two always sees the other.
            FHost.FCallsInFlight.fetch_add(1);
            if (!FHost.FBinding.load()) return;
            Leave();
            std::unique_lock<std::mutex> lk(FHost.FCallLock);
            FHost.FCallsChanged.wait(lk, [this] { return !FHost.FBinding.load(); });
        }
    }
    ~TPluginCallScope() { Leave(); }
    TPluginCallScope(const TPluginCallScope&) = delete;
    TPluginCallScope& operator=(const TPluginCallScope&) = delete;

private:
    void Leave() {
        if (FHost.FCallsInFlight.fetch_sub(1) == 1 && FHost.FBinding.load()) FHost.FCallsDrained.SetEvent();
    }
    TPluginHost& FHost;
};

// Binding or releasing the exports: keeps new commands out until done, and waits up to
// timeoutMs until no command is inside the plugin (Drained). On the main thread the wait
// serves synchronous calls, so a command that needs the main thread to finish (a question
// to the user, say) can still come out.
class TPluginBindScope {
public:
    TPluginBindScope(TPluginHost& H, int timeoutMs) : FHost(H) {
        {
            std::unique_lock<std::mutex> lk(FHost.FCallLock);
            FHost.FCallsChanged.wait(lk, [this] { return !FHost.FBinding.load(); });
            FHost.FCallsDrained.ResetEvent();
            FHost.FBinding.store(true);
        }
        const auto start = std::chrono::steady_clock::now();
        // A command leaving last sets the event; it is reset only before the count is
        // looked at again, so no leave goes unnoticed.
        while (FHost.FCallsInFlight.load() != 0) {
            int wait = INFINITE_WAIT;
            if (timeoutMs != INFINITE_WAIT) {
                const auto spent =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                if (spent.count() >= timeoutMs) return;
                wait = timeoutMs - static_cast<int>(spent.count());
            }
            WaitForSynchronizing({&FHost.FCallsDrained}, wait);
            FHost.FCallsDrained.ResetEvent();
        }
        FDrained = true;
    }
    bool Drained() const { return FDrained; }
    ~TPluginBindScope() {
        std::lock_guard<std::mutex> g(FHost.FCallLock);
        FHost.FBinding.store(false);
        FHost.FCallsChanged.notify_all();
    }
    TPluginBindScope(const TPluginBindScope&) = delete;
    TPluginBindScope& operator=(const TPluginBindScope&) = delete;

private:
    TPluginHost& FHost;
    bool FDrained = false;
};

TPluginHost::TPluginHost() : TPluginHost(TKXPluginLogerBase::GetIniFileName()) {}

TPluginHost::TPluginHost(const std::string& SettingsIniFile)
    : FSettings(std::make_unique<THostSettings>(SettingsIniFile)),
      FPoints{reinterpret_cast<void**>(&FWS_Initialize), reinterpret_cast<void**>(&FWS_Execute),
              reinterpret_cast<void**>(&FWS_ExecuteEx), reinterpret_cast<void**>(&FWS_Shutdown)} {
    FSettings->Load();
    FLastConnect.store(0);
    auto web = std::make_shared<TWebHost>();
    web->RunCommand = [this](const std::string& ACommand, std::string& AReply, TReplyRoom& ARoom) {
        return ProcessCommand(ACommand, AReply, &ARoom);
    };
    web->DomainList = &FSettings->Server().DomainList();
    web->AgentName = [this] {
        std::string agent;
        AgentName(agent);
        return agent;
    };
    web->StatusText = [this] {
        std::string status;
        StatusText(status);
        return status;
    };
    web->AntifrodInfo = [this] { return GetAntifrodInfo(*this); };
    FWebHost = std::move(web);
    FServers = std::make_unique<TServerListeners>(this, *FSettings, [this](bool ASecure, TDaemonSettings& ASettings) {
        return CreateDaemon(ASecure, ASettings);
    });
}

TPluginHost::~TPluginHost() {
    // No listener outlives the host, not even one a failed stop left behind.
    FServers.reset();
    try {
        // Every registration, in case the plugin was loaded more than once.
        while (LibManager()->ForgetPoints(FPoints)) {
        }
    } catch (...) {
    }
}

void TPluginHost::RouteLibraryReports() {
    TKXLibManager* manager = LibManager();
    manager->SetOnError([](const TObject* Sender, const std::string& Text, const std::string& Details) {
        HostLog(Sender, Text, lkError, Details);
    });
    manager->SetOnLog([](const TObject* Sender, const std::string& Text, const std::string& Details) {
        HostLog(Sender, Text, lkInfo, Details);
    });
}

bool TPluginHost::LoadPlugin() {
    RouteLibraryReports();
    bool result;
    {
        // Before the first load nothing is in flight; after a release that gave up, a command
        // may still be inside the old library and the variables must not change under it.
        TPluginBindScope binding(*this, INFINITE_WAIT);
        result = LoadDynLibrary(PluginLibraryName, FPoints, PluginProcNames());
    }
    if (result) {
        {
            // A file replaced in its place since an earlier load is read again.
            std::lock_guard<std::mutex> hold(FPluginVersionLock);
            FPluginVersionPath.clear();
        }
        HostLog(this, "Library version: " + PluginVersion());
        try {
            FWS_Initialize();
        } catch (const std::exception& e) {
            HostLogException(this, "Library initialization", e);
        } catch (...) {
            HostLog(this, "Library initialization: unknown exception", lkError);
        }
    }
    return result;
}

bool TPluginHost::UnloadPlugin() {
    bool result;
    {
        // Connection threads may still be inside a command: the library must not go from
        // under them.
        TPluginBindScope releasing(*this, FReleaseWaitMs.load());
        if (releasing.Drained()) {
            if (FWS_Shutdown) FWS_Shutdown();
            result = UnloadDynLibrary(PluginLibraryName);
        } else {
            KeepBusyLibrary();
            result = false;
        }
    }
    TKXLibManager* manager = LibManager();
    manager->SetOnError(nullptr);
    manager->SetOnLog(nullptr);
    return result;
}

void TPluginHost::KeepBusyLibrary() {
    const int inFlight = FCallsInFlight.load();
    HostLog(
        this, "Library not released: a command is still running in it", lkError,
        "Commands in the library after " + std::to_string(FReleaseWaitMs.load()) + " ms: " + std::to_string(inFlight));
    {
        // Whoever releases it later (the library manager at the end of the process) must
        // not unmap the code that command is running.
        std::lock_guard<TCriticalSection> hold(LibLock());
        if (TKXDynLibrary* library = LibManager()->FindLibrary(PluginLibraryName)) {
            if (!DynLibPin(library->Handle()))
                HostLog(this, "Library could not be kept in memory", lkError, DynLibLastErrorMessage());
        }
    }
    // No new command enters it, and WS_Shutdown is not called under the running one.
    while (LibManager()->ForgetPoints(FPoints)) {
    }
    ClearPoints(FPoints);
}

bool TPluginHost::IsPluginLoaded() const {
    std::lock_guard<TCriticalSection> hold(LibLock());
    return LibManager()->FindLibrary(PluginLibraryName) != nullptr;
}

std::string TPluginHost::PluginPath() const {
    // The path is copied under the lock: the library may be released right afterwards.
    std::lock_guard<TCriticalSection> hold(LibLock());
    TKXDynLibrary* library = LibManager()->FindLibrary(PluginLibraryName);
    return library ? library->Path() : std::string();
}

std::string TPluginHost::PluginVersion() const {
    std::string path = PluginPath();
    if (path.empty()) return {};
    // The status page shows it on every GET /: the file is read once per load, not per request.
    std::lock_guard<std::mutex> hold(FPluginVersionLock);
    if (path != FPluginVersionPath) {
        FPluginVersion = GetFileVersion(path);
        FPluginVersionPath = path;
    }
    return FPluginVersion;
}

bool TPluginHost::ProcessCommand(const std::string& Command, std::string& Reply, TReplyRoom* Room) {
    bool result = false;
    try {
        Reply.clear();
        HostLog(this, "Processing command...");
        TComScope com;
        try {
            TPluginCallScope call(*this);
            TWS_ExecuteExProc execute = FWS_ExecuteEx;
            if (!execute) {
                HostLog(this, "No executor! Library not loaded?", lkError);
                return false;
            }
            // The size counts the terminating zero and must fit the plugin's 32-bit argument.
            if (Command.size() >= static_cast<size_t>(INT32_MAX)) {
                HostLog(this, "ProcessCommand: Command too large!", lkError);
                return false;
            }
            const int32_t commandSize = static_cast<int32_t>(Command.size() + 1);
            // c_str(): an empty command is one zero byte, never a null address.
            int32_t replySize = 0;
            if (execute(Command.c_str(), commandSize, nullptr, &replySize, ModeQuerySize) < 0) {
                HostLog(this, "ProcessCommand: Error preparing reply!", lkError);
                return false;
            }
            // The size is the plugin's word: the memory is taken only for a reply within bounds.
            const int64_t maxReply = Room ? Room->MaxBytes() : MaxReplyBodyBytes;
            if (replySize > maxReply) {
                HostLog(this, "ProcessCommand: Reply too large!", lkError,
                        "Reply of " + IntToStr(replySize) + " bytes, more than " + IntToStr(maxReply));
                return false;
            }
            if (replySize > 0 && Room && !Room->Take(replySize)) return false;
            if (replySize > 0) {
                Reply.assign(static_cast<size_t>(replySize), '\0');
                // Whatever size the fetch stores, the reply keeps the length of the query.
                int32_t fetchSize = replySize;
                if (execute(Command.c_str(), commandSize, Reply.data(), &fetchSize, ModeFetch) < 0) {
                    HostLog(this, "ProcessCommand: Error receiving reply!", lkError);
                    return false;
                }
            }
            HostLog(this, "Command processed.");
            result = true;
        } catch (const std::exception& e) {
            HostLogException(this, "Processing error", e);
            result = false;
        } catch (...) {
            HostLog(this, "Processing error: unknown exception", lkError);
            result = false;
        }
    } catch (...) {
        // Nothing leaves towards the connection thread, not even a lack of memory here.
        result = false;
    }
    return result;
}

void TPluginHost::MarkActivity() { FLastConnect.store(Now(), std::memory_order_release); }

void TPluginHost::ReadProgramFile() const {
    std::call_once(FProgramFileOnce, [this] {
        const std::string program = ExeFileName();
        FProgramPath = program;
        FProgramVersion = GetFileVersion(program);
        FAgentName = ExtractFileBaseName(program) + "/" + FProgramVersion;
    });
}

void TPluginHost::AgentName(std::string& Text) const {
    ReadProgramFile();
    Text = FAgentName;
}

std::unique_ptr<ThttpDaemon> TPluginHost::CreateDaemon(bool Secure, TDaemonSettings& DaemonSettings) {
    TNotifyEvent onAccept = [this](TObject*) { MarkActivity(); };
    if (Secure) return std::make_unique<TsslDaemon>(&DaemonSettings, std::move(onAccept), FServerTimes, FWebHost);
    return std::make_unique<ThttpDaemon>(&DaemonSettings, std::move(onAccept), FServerTimes, FWebHost);
}

namespace {
// Appends one section of the status text, on a line of its own.
void AddSection(std::string& Text, const std::string& Section) {
    if (!Text.empty()) Text += "\r\n";
    Text += Section;
}
}  // namespace

void TPluginHost::StatusText(std::string& Text) const {
    ReadProgramFile();
    Text.clear();
    AddSection(Text, Format("Путь к хост-приложению: %s\r\nВерсия хост-приложения: %s", FProgramPath.c_str(),
                            FProgramVersion.c_str()));
    if (IsRunning())
        AddSection(Text, Format("Режим: HTTP/HTTPS\r\nПорты: %d / %d", FSettings->Server_RPC().Port(),
                                FSettings->Server_SSL().Port()));
    else
        AddSection(Text, "Сервер не запущен!");
    for (const std::string& problem : FServers->PortProblems()) AddSection(Text, problem);
    if (IsPluginLoaded())
        AddSection(Text,
                   Format("Библиотека: %s\r\nВерсия библиотеки: %s", PluginPath().c_str(), PluginVersion().c_str()));
    else
        AddSection(Text, "Библиотека не загружена!");
    AddSection(Text, AddressReport());
    AddSection(Text, OpenSSLReport());
    THostLoger* log = GetHostLog();
    if (log && log->IsActive())
        AddSection(Text, Format("Файл журнала: %s", log->TracerFileName().c_str()));
    else
        AddSection(Text, "Журнал не ведется!");
}

void KeepForRunningWorkers(std::unique_ptr<TPluginHost> AHost) {
    // Reachable from here for good, so leak checkers do not count it either.
    static std::mutex lock;
    static std::vector<TPluginHost*>* kept = new std::vector<TPluginHost*>;
    std::lock_guard<std::mutex> guard(lock);
    if (AHost) kept->push_back(AHost.release());
}
