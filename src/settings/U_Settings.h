#pragma once
// Host settings, their ini file, and the trusted-domain lists: the origin parser and the
// domain texts in _Origin, the trusted domains and the trust question's bookkeeping in
// _Domains, the groups of settings and their ini file in _Ini.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

// The host's own DNS name (resolves to the loopback address). Browsers send every *.localhost
// name to loopback, so any local web server can be visited under it: it is trusted only on the
// host's own listener ports (TDomainList::SetHostPorts).
inline constexpr const char* PluginHostName = "kexo-plugin.localhost";

// Reduces a domain entry of the user's (the settings page, the settings file) to its host
// name (lower case), with or without its port. Request values go through ParseWebOrigin.
std::string NormalizeDomain(std::string_view Text, bool KeepPort);

// What a request value is: an Origin is exactly scheme://host[:port]; a Referer is an
// absolute URL, of which only its origin counts.
enum TWebValueKind { wvOrigin, wvReferer };

// The origin of a web page (http or https) as a request names it.
struct TWebOrigin {
    std::string Scheme;  // "http" or "https"
    std::string Host;    // lower case: a DNS name, a dotted IPv4 address or a bracketed IPv6 literal
    int Port = 0;        // as written, otherwise the scheme's default
    bool ExplicitPort = false;

    // The host with the port when one was written: the domain the trust question names.
    std::string Domain() const;
    // scheme://host[:port], which ParseWebOrigin reads back as the same origin.
    std::string Text() const;
};

// Reads an Origin or Referer value by the URL syntax, refusing whatever a browser never sends
// (other schemes and "null", user names, an Origin with a path, hosts that are no DNS name
// nor address, bytes outside printable ASCII). Empty when refused, with the reason in AWhy.
std::optional<TWebOrigin> ParseWebOrigin(std::string_view AText, TWebValueKind AKind, std::string* AWhy = nullptr);

// A list of domain texts whose delimited text uses ';' and the double quote.
class TBaseDomainList : public TStringList {
public:
    TBaseDomainList();
};

// The trusted domains as entered or confirmed, and the set of host names requests are
// matched against. Connection workers read the list on every request while a worker that
// got a yes, or the main thread replacing the text, changes it: the operations below are
// guarded, and the host names live in an immutable snapshot that is swapped whole, so no
// reader ever sees a torn list.
class TDomainList : public TBaseDomainList {
public:
    TDomainList();

    // A copy of the current host names: PluginHostName first, then one per non-blank entry.
    TBaseDomainList Origins() const;
    // The ports the host's listeners bound (0: none), told when they start; PluginHostName
    // is trusted only with an explicit one of them. Read by every worker.
    void SetHostPorts(int AHttpPort, int AHttpsPort);
    void ResetOrigins();
    void RemoveBlankEntries();
    void UpdateOrigins();

    virtual bool CheckDomain(const std::string& AOrigin, const std::string& AReferer);
    std::string AllowOriginValue(const std::string& AOrigin) const;

    // Guarded forms of the list operations that may race with the workers.
    std::string DelimitedText() const;
    // Replaces the entries by the parsed text and rebuilds the host names, as one change.
    void SetDelimitedText(std::string_view text);
    // Replaces the entries only when the text differs (exactly) from the current one.
    bool ReplaceText(std::string_view text);
    int Add(std::string s);
    int Count() const;
    std::vector<std::string> Entries() const;

protected:
    // True when each value given (not null) is trusted: its host is a trusted host name, or
    // PluginHostName on a listener port.
    bool MatchesOrigins(const TWebOrigin* AOrigin, const TWebOrigin* AReferer) const;
    // Whether the host name (lower case, without port) is among the user's trusted domains.
    bool HostTrusted(const std::string& AHost) const;
    // Adds an entry with its port and its host name, as one change.
    void AddTrusted(const std::string& ADomain);

private:
    // The host names of the user's entries; PluginHostName is matched by its own rule.
    using TOriginSet = std::vector<std::string>;
    std::shared_ptr<const TOriginSet> Snapshot() const;
    void Publish(std::shared_ptr<const TOriginSet> origins);
    std::shared_ptr<const TOriginSet> BuildOrigins() const;  // under FListLock
    bool Trusts(const TOriginSet& origins, const TWebOrigin& AValue) const;
    static bool Contains(const TOriginSet& origins, const std::string& AHost);

    mutable TCriticalSection FListLock;
    mutable std::mutex FOriginsLock;  // held only to copy or swap the pointer
    std::shared_ptr<const TOriginSet> FOrigins;
    // Both listener ports in one value (HTTP in the high half), so a worker never reads
    // one listener's new port with the other's old one.
    std::atomic<uint32_t> FHostPorts{0};
};

// Asks the user whether a page may use the plugin and its domain be trusted.
using TOnConfirmDomain = std::function<bool(const std::string& APage, const std::string& ADomain)>;
// Told (on the worker that got the yes) after a domain was added.
using TOnNewDomain = std::function<void()>;

// The site a host name belongs to: its registrable domain by the public suffix list
// (a.evil.example and evil.example are the site evil.example; x.co.uk and y.co.uk are two
// sites). An IP address, a name of one label (localhost) and a public suffix itself are
// sites of their own. AHost is lower case, without port.
std::string SiteOfHost(const std::string& AHost);

// What a request that waits for the user's answer to a trust question offers the list.
struct TQuestionWait {
    // Looked at while the request waits: true once nobody wants the answer any more (its
    // client closed the connection, the server ends), and the request gives up its place.
    std::function<bool()> Gone;
    // Told true when the request begins to wait for a question, false when it stops.
    std::function<void(bool)> Waiting;
};

// What the trust decision makes of a request.
enum TTrust {
    trTrusted,  // it passes
    trRefused,  // it does not
    trBusy,     // too many requests wait for questions already: not asked, try later
    trGone,     // it gave up waiting for its question (TQuestionWait::Gone)
};

class TDomainListPlus : public TDomainList {
public:
    // Most requests that wait for trust questions at once, the one being asked included.
    // The user answers one question at a time; a page asks about its own site with a
    // request or two, and a browser sends at most six at once to one host (every page
    // reaches the host under the same name): sixteen leave room for the pages of two or
    // three sites, while a page inventing origins holds no more than these.
    static constexpr int MaxQuestionWaiters = 16;
    // Most sites a session remembers a No for. Each one cost the user a No (or, without a
    // display, the host's own automatic one, which a local program can draw for names it
    // invents). Once this many are refused, a site not yet asked about is refused without a
    // question for the rest of the session: a flood of invented names can neither wash out
    // an earlier No nor put more questions.
    static constexpr size_t MaxRefusedSites = 1024;

    TDomainListPlus();

    bool CheckDomain(const std::string& AOrigin, const std::string& AReferer) override;
    // CheckDomain for a request that may wait for a question: one question is put to the
    // user at a time, in the order they came; a request whose question is not yet on the
    // screen leaves when AWait says it is gone (the question with it, when nobody else waits
    // for it); beyond MaxQuestionWaiters a request is not asked (trBusy).
    TTrust CheckTrust(const std::string& AOrigin, const std::string& AReferer, const TQuestionWait& AWait);
    // True when no question about ADomain is open; otherwise waits until it is closed and
    // gives false.
    bool WaitUntilNotPending(const std::string& ADomain);

    // Requests waiting for trust questions now, the one whose question is on the screen
    // included.
    int WaitingCount() const;
    // How often a waiting request looks whether it is still wanted, in milliseconds; the
    // wait also ends at once when its question closes.
    void SetPendingPollMs(int ms) { FPendingPollMs = ms; }

    // The window binds and clears the events while workers may be in CheckDomain: they are
    // set under a lock, and a worker calls a copy taken under it (never the lock held while
    // the user is asked), so a handler cleared meanwhile is either called whole or not at all.
    TOnConfirmDomain OnConfirmDomain() const;
    void SetOnConfirmDomain(TOnConfirmDomain value);
    TOnNewDomain OnNewDomain() const;
    void SetOnNewDomain(TOnNewDomain value);

private:
    // One open question: its domain (host and port, as the user is asked), the requests
    // waiting for it, and whether it is on the screen or closed.
    struct TQuestion {
        std::string Domain;
        int Waiters = 0;
        bool Asking = false;
        bool Closed = false;
    };
    using TQuestionPtr = std::shared_ptr<TQuestion>;
    enum TAnswer { anYes, anNo, anOthers, anBusy, anGone };  // anOthers: decided by another question or the user
    // The one way a question is put: queue, wait for the turn, ask, add or remember.
    TAnswer Question(const TOnConfirmDomain& Confirm, const std::string& APage, const std::string& ADomain,
                     const std::string& ASite, const TQuestionWait& AWait);
    // The asking part, once the question is first in the queue and nothing else is asked.
    TAnswer Ask(const TQuestionPtr& AQuestion, const TOnConfirmDomain& Confirm, const std::string& APage,
                const std::string& ASite);
    // Takes the question out of the queue and wakes its waiters; a No is remembered in the
    // same step, so no request can put the question again in between. Under FQuestionsLock.
    void CloseQuestion(const TQuestionPtr& AQuestion, const std::string& ARefusedSite);
    TQuestionPtr FindQuestion(const std::string& ADomain) const;  // under FQuestionsLock
    // Reads a request value; logs why it is refused.
    bool ReadValue(const std::string& AText, TWebValueKind AKind, std::optional<TWebOrigin>& AValue);

    mutable std::mutex FEventsLock;  // held only to copy or replace a handler
    TOnConfirmDomain FOnConfirmDomain;
    TOnNewDomain FOnNewDomain;

    // The open questions in the order they came; the first is on the screen or next.
    mutable std::mutex FQuestionsLock;
    std::condition_variable FQuestionsChanged;
    std::deque<TQuestionPtr> FQuestions;
    bool FAsking = false;  // a question is on the screen (or being decided)
    int FWaiters = 0;      // requests waiting for questions, the asking one included
    // The bound of waiters was met; its entry is written once until there is room again.
    bool FBusyLogged = false;
    // The sites the user said No to in this session; the entry of a full memory is written once.
    std::unordered_set<std::string> FRefusedSites;
    bool FRefusedFullLogged = false;
    int FPendingPollMs = 100;
};

// One group of settings.
class TBasicSettings : public TObject {
public:
    virtual void LoadFrom(const TMemIniFile& Ini, const std::string& Section) = 0;
    virtual void SaveTo(TMemIniFile& Ini, const std::string& Section) = 0;
    virtual std::string AsText() const = 0;
    virtual bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const = 0;
    virtual bool DiffersFromDefault() const = 0;
};

// The settings of one listener.
class TDaemonSettings : public TBasicSettings {
public:
    int Port() const { return FPort.load(); }
    void SetPort(int value) { FPort.store(value); }
    int DefaultPort() const { return FDefaultPort.load(); }
    void InitPort(int value);

    void LoadFrom(const TMemIniFile& Ini, const std::string& Section) override;
    void SaveTo(TMemIniFile& Ini, const std::string& Section) override;
    std::string AsText() const override;
    bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const override;
    bool DiffersFromDefault() const override;

private:
    std::atomic<int> FPort{0};
    std::atomic<int> FDefaultPort{0};
};

// The settings common to both listeners: the trusted domains.
class TCommonSettings : public TBasicSettings {
public:
    TCommonSettings();

    TDomainListPlus& DomainList() const { return *FDomainList; }
    std::string Domains() const;
    void SetDomains(const std::string& value);

    void LoadFrom(const TMemIniFile& Ini, const std::string& Section) override;
    void SaveTo(TMemIniFile& Ini, const std::string& Section) override;
    std::string AsText() const override;
    bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const override;
    bool DiffersFromDefault() const override;

private:
    std::unique_ptr<TDomainListPlus> FDomainList;
};

// Group bits of THostSettings::Save; 0 selects every group.
enum : uint8_t { sgCommon = 1, sgHTTP = 2, sgHTTPS = 4, sgHost = 8, sgAll = 0 };

class THostSettings : public TObject {
public:
    static constexpr int DefaultIdleTime = 300;
    static constexpr int DefaultHTTPPort = 11754;
    static constexpr int DefaultHTTPSPort = 11755;

    // Opens the host ini file (the log's rule) without reading values yet. A file that
    // exists but cannot be read is reported as an error entry; the settings keep their defaults.
    THostSettings();
    // The same on a given file.
    explicit THostSettings(const std::string& iniFileName);
    ~THostSettings() override;

    const TMemIniFile& IniFile() const { return *FIniFile; }
    bool DevMode() const { return FDevMode.load(); }
    int IdleTime() const { return FIdleTime.load(); }
    void SetIdleTime(int value) { FIdleTime.store(value); }
    std::string LogFileName() const;
    void SetLogFileName(const std::string& value);
    bool ProxyMonitor() const { return FProxyMonitor.load(); }
    void SetProxyMonitor(bool value) { FProxyMonitor.store(value); }
    TDaemonSettings& Server_RPC() const { return *FServer_RPC; }
    TDaemonSettings& Server_SSL() const { return *FServer_SSL; }
    TCommonSettings& Server() const { return *FServer; }

    void Load();
    // Writes the selected groups when anything differs from the file; raises when the
    // file cannot be written (the values in memory stay), and with an error entry in the
    // host log when the file exists but could not be read at start, which is never replaced.
    void Save(uint8_t Groups);
    bool DiffersFromFile() const;
    bool DiffersFromDefault() const;
    void SetDefaults();
    void LogCurrentSettings() const;

private:
    // A value of the host's own group: where the file keeps it, its default, and how these
    // settings hold it. Load, Save, DiffersFromFile and SetDefaults all go through one table
    // of them, in the order the keys are written to a new file.
    using TValue = std::variant<bool, int, std::string>;
    struct TValueKey {
        const char* Section;
        const char* Key;
        TValue Default;
        bool Saved;  // false: only ever set in the file by hand
        TValue (*Get)(const THostSettings&);
        void (*Set)(THostSettings&, const TValue&);
    };
    static const std::vector<TValueKey>& ValueKeys();
    // A group of settings with its own section, and the bit that selects it in Save.
    struct TGroup {
        uint8_t Bit;
        TBasicSettings* Settings;
        const char* Section;
    };
    std::vector<TGroup> SettingGroups() const;

    mutable TCriticalSection FFileLock;  // the ini content, between main thread and workers
    std::unique_ptr<TMemIniFile> FIniFile;
    std::atomic<bool> FDevMode{false};
    std::atomic<int> FIdleTime{DefaultIdleTime};
    mutable std::mutex FTextLock;
    std::string FLogFileName;
    std::atomic<bool> FProxyMonitor{true};
    std::unique_ptr<TDaemonSettings> FServer_RPC;
    std::unique_ptr<TDaemonSettings> FServer_SSL;
    std::unique_ptr<TCommonSettings> FServer;
};
