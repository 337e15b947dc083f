#include "support/RegistryTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Registry.h"

extern char** environ;

namespace {

std::string QuoteReg(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

// The desktop's ignore-hosts for an exception list.
std::vector<std::string> SplitHosts(const std::string& override) {
    std::vector<std::string> hosts;
    for (size_t start = 0; start <= override.size();) {
        size_t end = override.find(';', start);
        if (end == std::string::npos) end = override.size();
        if (end > start) hosts.push_back(override.substr(start, end - start));
        start = end + 1;
    }
    return hosts;
}

// The proxy settings as this process writes them for a test's starting state: through a
// settings object of its own on the same backend, so the store sees them at once.
GSettings* ProxySettings() {
    static GSettings* settings = [] {
        // The store first: the backend is then made on the store's thread, where GIO tells it
        // about changes made by other programs.
        if (!UsesDesktopProxySettings()) throw std::runtime_error("the desktop's proxy settings are not in use");
        return g_settings_new("org.gnome.system.proxy");
    }();
    return settings;
}

}  // namespace

const TTempDir& ProcessGSettingsSandbox() {
    static TTempDir dir;
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    return dir;
}

std::string RunGSettings(const std::vector<std::string>& args) {
    int pipeFds[2];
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
    close(pipeFds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
    if (rc != 0) throw std::runtime_error("cannot start gsettings");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("gsettings failed");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const char* ProxyStoreName(TProxyStoreKind kind) { return kind == TProxyStoreKind::File ? "File" : "Desktop"; }

TTestRegistry::TTestRegistry(TProxyStoreKind kind) : FKind(kind), FWasAllowed(DesktopProxySettingsAllowed()) {
    FEnv.Set("AppData", FAppData.Path());
    SetDesktopProxySettingsAllowed(kind == TProxyStoreKind::Desktop);
    if (kind == TProxyStoreKind::Desktop) {
        // Never the machine's own settings.
        const char* backend = std::getenv("GSETTINGS_BACKEND");
        if (!backend || std::string(backend) != "keyfile")
            throw std::runtime_error("the desktop's settings are used without ProcessGSettingsSandbox");
        GSettings* settings = ProxySettings();
        g_settings_reset(settings, "mode");
        g_settings_reset(settings, "ignore-hosts");
        g_settings_sync();
    }
}

TTestRegistry::~TTestRegistry() { SetDesktopProxySettingsAllowed(FWasAllowed); }

std::string TTestRegistry::FileName() const { return RegistryFileName(HKEY_CURRENT_USER); }

void TTestRegistry::WriteFile(const std::string& keys) const {
    ForceDirectories(ExtractFileDir(FileName()));
    WriteFileAtomic(FileName(), "Windows Registry Editor Version 5.00\r\n\r\n" + keys);
}

void TTestRegistry::SetProxy(std::optional<unsigned> enable, std::optional<std::string> override) const {
    if (FKind == TProxyStoreKind::File) {
        std::string keys = "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n";
        if (enable) {
            char hex[16];
            snprintf(hex, sizeof hex, "%08x", *enable);
            keys += std::string("\"ProxyEnable\"=dword:") + hex + "\r\n";
        }
        if (override) keys += "\"ProxyOverride\"=" + QuoteReg(*override) + "\r\n";
        WriteFile(keys);
        return;
    }
    if (!enable || !override) throw std::runtime_error("the desktop's proxy settings always have both values");
    SetDesktopProxy(*enable == 1 ? "manual" : "none", SplitHosts(*override));
}

void TTestRegistry::ChangeOverrideAsAnotherProgram(const std::string& override) const {
    if (FKind == TProxyStoreKind::File) {
        SetProxy(1, override);
        return;
    }
    std::vector<std::string> hosts = SplitHosts(override);
    std::vector<const gchar*> list;
    for (const std::string& h : hosts) list.push_back(h.c_str());
    GVariant* value = g_variant_ref_sink(g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(value);
    RunGSettings({"set", "org.gnome.system.proxy", "ignore-hosts", printed});
}

void SetDesktopProxy(const std::string& mode, const std::vector<std::string>& hosts) {
    GSettings* settings = ProxySettings();
    g_settings_set_string(settings, "mode", mode.c_str());
    std::vector<const gchar*> list;
    for (const std::string& h : hosts) list.push_back(h.c_str());
    list.push_back(nullptr);
    g_settings_set_strv(settings, "ignore-hosts", list.data());
    g_settings_sync();
}

std::optional<std::string> TTestRegistry::Override() const {
    if (FKind == TProxyStoreKind::File) {
        TRegistry reg(KEY_READ);
        if (!reg.OpenKeyReadOnly(InternetSettingsKey) || !reg.ValueExists("ProxyOverride")) return std::nullopt;
        return reg.ReadString("ProxyOverride");
    }
    std::string printed = RunGSettings({"get", "org.gnome.system.proxy", "ignore-hosts"});
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("as"), printed.c_str(), nullptr, nullptr, nullptr);
    if (!value) throw std::runtime_error("gsettings printed " + printed);
    std::string joined;
    gsize count = 0;
    const gchar** hosts = g_variant_get_strv(value, &count);
    for (gsize i = 0; i < count; ++i) joined += (i ? ";" : "") + std::string(hosts[i]);
    g_free(hosts);
    g_variant_unref(value);
    return joined;
}
