#pragma once
// The bridge between the local web server and the crypto plugin library: owns the
// settings, loads the plugin and binds its four exports, hands each command to it and
// returns its reply, and records when a listener last saw a connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/LibraryNames.h"
#include "platform/Object.h"
#include "platform/Sync.h"
#include "plugin/KXLibUtils_v20_2.h"
#include "settings/U_Settings.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Listeners.h"

// How long releasing the plugin waits for commands still inside it. The release runs while
// the program ends; a command stuck in the plugin must not keep the process from ending,
// and a few seconds cover any command that is merely slow.
inline constexpr int PluginReleaseWaitMs = 5000;

// The plugin's exports. WS_ExecuteEx: command (zero-terminated), command size counting the
// zero, reply buffer, reply size (in/out), mode (1 size query, 2 fetch); negative is failure.
using TWS_InitializeProc = int32_t (*)();
using TWS_ExecuteProc = int32_t (*)(const char* Command, int32_t CommandSize, char* Reply, int32_t ReplySize);
using TWS_ExecuteExProc = int32_t (*)(const char* Command, int32_t CommandSize, char* Reply, int32_t* ReplySize,
                                      int32_t Mode);
using TWS_ShutdownProc = int32_t (*)();

class TPluginHost : public TObject {
public:
    // Creates the settings and loads them from the host ini file.
    TPluginHost();
    // The same with the settings in the given ini file.
    explicit TPluginHost(const std::string& SettingsIniFile);
    // Frees the settings without saving them. The plugin should have been released before;
    // if it was not, this object's variables are taken out of the library's bookkeeping so
    // that a later release cannot write into freed memory.
    ~TPluginHost() override;
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;

    THostSettings& Settings() const { return *FSettings; }
    // Local time of the last accepted connection; 0 until then. Any thread.
    TDateTime LastConnect() const { return FLastConnect.load(std::memory_order_acquire); }

    // Loads the plugin through the library manager and calls WS_Initialize. True only when
    // all four exports were found; what WS_Initialize does does not change it.
    bool LoadPlugin();
    // Waits up to ReleaseWaitMs for the commands inside the plugin (serving synchronous
    // calls meanwhile on the main thread), then calls WS_Shutdown (unguarded: what it raises
    // reaches the caller) and releases the library, which sets the four variables to none.
    // When a command is still inside after that wait, the library is neither shut down nor
    // released: it stays in memory for the rest of the process, this host's variables are
    // set to none, an error entry says so, and the result is false.
    bool UnloadPlugin();
    int ReleaseWaitMs() const { return FReleaseWaitMs.load(); }
    void SetReleaseWaitMs(int value) { FReleaseWaitMs.store(value); }
    bool IsPluginLoaded() const;
    std::string PluginPath() const;
    std::string PluginVersion() const;

    // Runs one command through the plugin: a size query, then the fetch. A reply larger than
    // the room's MaxBytes (MaxReplyBodyBytes without a room) is refused with an error entry,
    // and one the room cannot take (Refused) is refused too; neither is fetched. Never raises;
    // safe from many threads at once (the plugin must be too).
    bool ProcessCommand(const std::string& Command, std::string& Reply, TReplyRoom* Room = nullptr);

    // The listeners' OnAccept: LastConnect := now. Any thread.
    void MarkActivity();
    // Program file name without extension + "/" + its file version, for the "Server: " header.
    void AgentName(std::string& Text) const;
    // What the listeners' routes need of this host (its commands, its trusted domains, its
    // agent name, its status text, the plugin's antifraud information), handed to each
    // listener it makes. Valid as long as this host.
    const std::shared_ptr<const TWebHost>& WebHost() const { return FWebHost; }

    // The listeners' start and stop (TServerListeners::Start and Stop), with this host as the
    // entries' sender; the port a listener could not bind is named by the status text.
    bool StartServers() { return FServers->Start(); }
    void StopServers() { FServers->Stop(); }
    // Both listeners listen on their ports. Any thread.
    bool IsRunning() const { return FServers->IsRunning(); }
    // The status text of the status page and the status route. Any thread.
    void StatusText(std::string& Text) const;
    // The listeners, for whoever needs their ports; none while not running (main thread).
    ThttpDaemon* HttpDaemon() const { return FServers->HttpDaemon(); }
    ThttpDaemon* SslDaemon() const { return FServers->SslDaemon(); }
    // Waits of the listeners created from now on (tests pass small ones).
    void SetServerTimes(const TServerTimes& Times) { FServerTimes = Times; }

    // The export variables, for whoever needs to see what is bound.
    TWS_InitializeProc WS_Initialize() const { return FWS_Initialize; }
    TWS_ExecuteProc WS_Execute() const { return FWS_Execute; }
    TWS_ExecuteExProc WS_ExecuteEx() const { return FWS_ExecuteEx; }
    TWS_ShutdownProc WS_Shutdown() const { return FWS_Shutdown; }

protected:
    // Makes one listener; a test may make it fail.
    virtual std::unique_ptr<ThttpDaemon> CreateDaemon(bool Secure, TDaemonSettings& DaemonSettings);

private:
    friend class TPluginCallScope;
    friend class TPluginBindScope;
    void RouteLibraryReports();
    // Gives up a release that commands still run in (see UnloadPlugin).
    void KeepBusyLibrary();

    std::unique_ptr<THostSettings> FSettings;
    std::atomic<TDateTime> FLastConnect{0};
    TWS_InitializeProc FWS_Initialize = nullptr;
    TWS_ExecuteProc FWS_Execute = nullptr;
    TWS_ExecuteExProc FWS_ExecuteEx = nullptr;
    TWS_ShutdownProc FWS_Shutdown = nullptr;
    // The addresses of the four variables above, in export order.
    const TProcPoints FPoints;
    // Commands inside the plugin, and whether the exports are being bound or released: a
    // release waits for the commands in flight, and no command starts meanwhile.
    std::mutex FCallLock;
    std::condition_variable FCallsChanged;
    std::atomic<int> FCallsInFlight{0};
    std::atomic<bool> FBinding{false};
    TEvent FCallsDrained{true, false};  // set by the last command out while FBinding
    std::atomic<int> FReleaseWaitMs{PluginReleaseWaitMs};
    TServerTimes FServerTimes;
    std::shared_ptr<const TWebHost> FWebHost;
    std::unique_ptr<TServerListeners> FServers;
    // The program's path, its file version and the agent name, for the "Server: " header of
    // every reply and the status text: the program file does not change while it runs, so
    // they are read once.
    void ReadProgramFile() const;
    mutable std::once_flag FProgramFileOnce;
    mutable std::string FProgramPath;
    mutable std::string FProgramVersion;
    mutable std::string FAgentName;
    // The version of the loaded library's file, read once per load and path.
    mutable std::mutex FPluginVersionLock;
    mutable std::string FPluginVersionPath;
    mutable std::string FPluginVersion;
};

// Takes a plugin host that connection workers still run in (ones the clean-up could not end)
// and keeps it, never freed, until the process ends: freeing it would pull it from under them.
void KeepForRunningWorkers(std::unique_ptr<TPluginHost> AHost);
