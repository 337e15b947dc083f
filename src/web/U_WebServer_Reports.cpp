#include "web/U_WebServer_Reports.h"

#include <mutex>
#include <optional>

#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "settings/U_Settings.h"
#include "system/KXSysTools_v20_2.h"
#include "web/U_OpenSSL.h"

namespace {

// An empty optional means the report has not been built since start or since the last clear.
struct TReports {
    std::mutex Lock;
    std::optional<std::string> Address;
    std::optional<std::string> OpenSSL;
};

TReports& Reports() {
    static TReports reports;
    return reports;
}

std::string BuildAddressReport() {
    std::string address;
    if (ResolvePluginHost(address)) return Format("Адрес %s (%s) доступен!", PluginHostName, address.c_str());
    return Format("Адрес %s НЕ доступен!", PluginHostName);
}

std::string BuildOpenSSLReport() {
    std::string text = IsOpenSSLLoaded() ? "Библиотеки OpenSSL загружены" : "Библиотеки OpenSSL не загружены!";
    text += ":";
    for (const TOpenSSLLibrary& library : OpenSSLLibraries()) {
        const char* state = library.Loaded ? "загружена" : "не загружена";
        // A library that was not loaded is looked up in the search path, to show where it would be
        // found.
        std::string path = library.Loaded ? library.Path : FindInSearchPath(library.Name);
        text += CRLF;
        if (!path.empty() && FileExists(path))
            text += Format("\t[%s] %s (%s)", state, path.c_str(), GetFileVersion(path).c_str());
        else
            text += Format("\t%s не найдена!", library.Name.c_str());
    }
    return text;
}

// The build runs under the lock, so two first callers build the report once. A slow build of one
// report also holds up the other report's readers.
std::string Cached(std::optional<std::string>& slot, std::string (*build)()) {
    std::lock_guard<std::mutex> guard(Reports().Lock);
    if (!slot) slot = build();
    return *slot;
}

}  // namespace

bool IsLoopbackName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    constexpr std::string_view top = "localhost";
    // Example: "app.LOCALHOST." loses its dot and becomes "app.LOCALHOST" (13 chars). Its last 9
    // chars match "localhost" without regard to case, and name[3] is '.', so the result is true.
    if (name.size() < top.size() || !SameText(name.substr(name.size() - top.size()), top)) return false;
    if (name.size() == top.size()) return true;
    // A label of its own: "x.localhost", not "xlocalhost" nor ".localhost".
    return name.size() > top.size() + 1 && name[name.size() - top.size() - 1] == '.';
}

bool ResolvePluginHost(std::string& address, std::string_view hostName) {
    const std::string_view name = hostName.empty() ? std::string_view(PluginHostName) : hostName;
    THackStringList ips;
    ips.Add("0.0.0.0");
    ResolveNameToIP(name, ips);
    if (ips.Count() > 1) {
        address = ips[1];
        return true;
    }
    // Browsers answer every name under "localhost" with the loopback address themselves,
    // without asking the system; a machine whose resolver lacks a module for such names
    // (nss-myhostname) still serves every page that calls the host by its name.
    if (IsLoopbackName(name)) {
        address = "127.0.0.1";
        return true;
    }
    address.clear();
    return false;
}

bool IsPluginHostResolvable() {
    std::string address;
    return ResolvePluginHost(address);
}

std::string AddressReport() { return Cached(Reports().Address, &BuildAddressReport); }

std::string OpenSSLReport() { return Cached(Reports().OpenSSL, &BuildOpenSSLReport); }

void LogServerReports() {
    HostLog(nullptr, AddressReport(), lkInfo);
    HostLog(nullptr, OpenSSLReport(), lkInfo);
}

void ClearServerReports() {
    std::lock_guard<std::mutex> guard(Reports().Lock);
    Reports().Address.reset();
    Reports().OpenSSL.reset();
}
