/*
 * Sets up and reads the proxy settings that the program sees as registry values, in one of two
 * stores. One is a registry file written as .reg text; the other is the desktop's GSettings proxy
 * schema, changed by running the gsettings program. TTestRegistry chooses the store when it is
 * built, sets AppData and whether desktop settings are allowed, and restores that permission when
 * destroyed. For the desktop store, ProcessGSettingsSandbox must run first, so that GSettings uses
 * a keyfile in a temporary config directory; the constructor refuses otherwise. Desktop changes
 * are made in child processes and then awaited through a registry change notification.
 */
#include "support/RegistryTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "support/MainThreadPump.h"

extern char** environ;

namespace {

constexpr const char* ProxySchema = "org.gnome.system.proxy";

// Wraps a string in double quotes for a .reg file, escaping backslash and quote: a"b\c becomes
// "a\"b\\c".
std::string QuoteReg(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

// The desktop's ignore-hosts for an exception list, as `gsettings` takes them.
std::string HostsText(const std::vector<std::string>& hosts) {
    std::vector<const gchar*> list;
    for (const std::string& h : hosts) list.push_back(h.c_str());
    // ref_sink takes ownership of the floating new variant, so the single unref below frees it.
    GVariant* value = g_variant_ref_sink(g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
    // FALSE omits the type annotation, giving text such as ['localhost', '::1'] that gsettings
    // accepts as a value.
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(value);
    return printed;
}

std::vector<std::string> SplitHosts(const std::string& override) {
    std::vector<std::string> hosts;
    // The loop runs up to and including size() so that the last piece after a final separator is
    // seen. Empty pieces are dropped, so "a;;b;" gives {a, b}, and start reaching size()+1 ends
    // it.
    for (size_t start = 0; start <= override.size();) {
        size_t end = override.find(';', start);
        if (end == std::string::npos) end = override.size();
        if (end > start) hosts.push_back(override.substr(start, end - start));
        start = end + 1;
    }
    return hosts;
}

std::string JoinHosts(const std::vector<std::string>& hosts) {
    std::string joined;
    // The inverse of SplitHosts for non-empty hosts, with no trailing separator: {a, b} gives
    // "a;b".
    for (size_t i = 0; i < hosts.size(); ++i) joined += (i ? ";" : "") + hosts[i];
    return joined;
}

// Changes the desktop's proxy settings with `gsettings` runs and waits until the registry of
// this process sees the values the key then has. GIO learns of another program's change
// through its watch of the key file, some time later; the settings are never written from a
// test's own thread, where they would race with that reload.
void SetDesktopProxyAndWait(const std::vector<std::vector<std::string>>& runs, int enable,
                            const std::string& override) {
    TRegistry reg(KEY_READ);
    if (!reg.OpenKeyReadOnly(InternetSettingsKey)) throw std::runtime_error("no Internet Settings key");
    TEvent changed;
    // The notification is armed before any gsettings run, so a change landing before the wait
    // still sets the event.
    if (reg.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, changed) != 0) throw std::runtime_error("no notification");
    for (const auto& run : runs) RunGSettings(run);
    for (;;) {
        // The values are checked before each wait, since the change may already be visible or may
        // arrive across several notifications.
        if (reg.ReadInteger(ProxyEnableValue) == enable && reg.ReadString(ProxyOverrideValue) == override) return;
        if (!PumpUntil(changed)) throw std::runtime_error("the registry never saw the desktop's change");
        // The event is reset and the notification re-armed on every pass, so each later change is
        // caught again.
        changed.ResetEvent();
        reg.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, changed);
    }
}

}  // namespace

// The directory is created once per process and lives until the process ends. The environment is
// set on every call, before GSettings is used.
const TTempDir& ProcessGSettingsSandbox() {
    static TTempDir dir;
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    return dir;
}

std::string RunGSettings(const std::vector<std::string>& args) {
    int pipeFds[2];
    // With O_CLOEXEC the child gets no copy of either end; only its dup'd stdout stays open across
    // exec. Otherwise its own copy of the write end would keep the read below from ever seeing end
    // of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argText = {"gsettings"};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "gsettings", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so the read ends once the child exits.
    close(pipeFds[1]);
    std::string out;
    char buf[4096];
    // The loop is skipped if the spawn failed. It retries on EINTR and stops on other read errors
    // or at end of file.
    for (ssize_t n; rc == 0 && (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(pipeFds[0]);
    if (rc != 0) throw std::runtime_error("cannot start gsettings");
    int status = 0;
    // waitpid interrupted by a signal is retried so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("gsettings failed");
    // gsettings ends its output with one newline, which is dropped so that callers see the bare
    // value.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void SetDesktopProxy(const std::string& mode, const std::vector<std::string>& hosts) {
    SetDesktopProxyAndWait(
        {{"set", ProxySchema, "mode", "'" + mode + "'"}, {"set", ProxySchema, "ignore-hosts", HostsText(hosts)}},
        mode == "manual" ? 1 : 0, JoinHosts(hosts));
}

const char* ProxyStoreName(TProxyStoreKind kind) { return kind == TProxyStoreKind::File ? "File" : "Desktop"; }

// The previous permission is saved so the destructor can restore it.
TTestRegistry::TTestRegistry(TProxyStoreKind kind) : FKind(kind), FWasAllowed(DesktopProxySettingsAllowed()) {
    FEnv.Set("AppData", FAppData.Path());
    SetDesktopProxySettingsAllowed(kind == TProxyStoreKind::Desktop);
    if (kind == TProxyStoreKind::Desktop) {
        // Never the machine's own settings.
        const char* backend = std::getenv("GSETTINGS_BACKEND");
        if (!backend || std::string(backend) != "keyfile")
            throw std::runtime_error("the desktop's settings are used without ProcessGSettingsSandbox");
        if (!UsesDesktopProxySettings()) throw std::runtime_error("the desktop's proxy settings are not in use");
        // Resets both keys and waits until the registry reports the defaults: disabled, with these
        // three hosts as the override.
        SetDesktopProxyAndWait({{"reset", ProxySchema, "mode"}, {"reset", ProxySchema, "ignore-hosts"}}, 0,
                               "localhost;127.0.0.0/8;::1");
    }
}

TTestRegistry::~TTestRegistry() { SetDesktopProxySettingsAllowed(FWasAllowed); }

std::string TTestRegistry::FileName() const { return RegistryFileName(HKEY_CURRENT_USER); }

void TTestRegistry::WriteFile(const std::string& keys) const {
    ForceDirectories(ExtractFileDir(FileName()));
    // The header line that a .reg file must start with; the keys follow after a blank line.
    WriteFileAtomic(FileName(), "Windows Registry Editor Version 5.00\r\n\r\n" + keys);
}

void TTestRegistry::SetProxy(std::optional<unsigned> enable, std::optional<std::string> override) const {
    if (FKind == TProxyStoreKind::File) {
        std::string keys = "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n";
        if (enable) {
            char hex[16];
            // A dword value is written as eight hex digits: 1 gives 00000001.
            snprintf(hex, sizeof hex, "%08x", *enable);
            keys += std::string("\"ProxyEnable\"=dword:") + hex + "\r\n";
        }
        if (override) keys += "\"ProxyOverride\"=" + QuoteReg(*override) + "\r\n";
        WriteFile(keys);
        return;
    }
    // The desktop store cannot lack either value, so a partial setting is refused.
    if (!enable || !override) throw std::runtime_error("the desktop's proxy settings always have both values");
    // Only 1 maps to "manual"; any other number turns the proxy off.
    SetDesktopProxy(*enable == 1 ? "manual" : "none", SplitHosts(*override));
}

void TTestRegistry::ChangeOverrideAsAnotherProgram(const std::string& override) const {
    if (FKind == TProxyStoreKind::File) {
        // For the file store, the whole file is rewritten with the proxy enabled.
        SetProxy(1, override);
        return;
    }
    // Only ignore-hosts is set, and nothing waits for the registry to see it, as would happen with
    // a change made outside the process.
    RunGSettings({"set", ProxySchema, "ignore-hosts", HostsText(SplitHosts(override))});
}

std::optional<std::string> TTestRegistry::Override() const {
    if (FKind == TProxyStoreKind::File) {
        TRegistry reg(KEY_READ);
        // No key or no value gives nullopt, unlike an empty override.
        if (!reg.OpenKeyReadOnly(InternetSettingsKey) || !reg.ValueExists(ProxyOverrideValue)) return std::nullopt;
        return reg.ReadString(ProxyOverrideValue);
    }
    std::string printed = RunGSettings({"get", ProxySchema, "ignore-hosts"});
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("as"), printed.c_str(), nullptr, nullptr, nullptr);
    if (!value) throw std::runtime_error("gsettings printed " + printed);
    gsize count = 0;
    // get_strv returns an array owned by the caller, but the strings inside belong to the variant.
    // They are copied into the list before the variant is released.
    const gchar** hosts = g_variant_get_strv(value, &count);
    std::vector<std::string> list(hosts, hosts + count);
    g_free(hosts);
    g_variant_unref(value);
    return JoinHosts(list);
}
