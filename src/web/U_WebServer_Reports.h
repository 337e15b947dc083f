#pragma once
// The web server's two start-up reports, written to the host log when the web server
// starts and shown on the status page: whether PluginHostName resolves to an address, and
// whether and from where the OpenSSL libraries were loaded. Each is built on first use and
// kept until ClearServerReports.

#include <string>
#include <string_view>

#include "platform/Strings.h"

// A string list whose clear keeps its entries. Name resolution clears the list it fills;
// an entry put there first survives, so an empty answer can be told from the resolver's
// own fallback "0.0.0.0".
class THackStringList : public TStringList {
public:
    void Clear() override {}
};

// "localhost" or a name under it ("kexo-plugin.localhost"), without regard to case, with or
// without the root's trailing dot: a name that stands for the loopback address.
bool IsLoopbackName(std::string_view name);
// The first IPv4 address hostName resolves to; a loopback name the system's resolver does
// not know is 127.0.0.1, as in browsers; false and "" for any other name that resolves to
// none.
bool ResolvePluginHost(std::string& address, std::string_view hostName = {});
// Resolves PluginHostName afresh on every call.
bool IsPluginHostResolvable();

// "Адрес <name> (<address>) доступен!" or "Адрес <name> НЕ доступен!".
std::string AddressReport();
// A first line saying whether OpenSSL is loaded, then one tab-led line per library, the
// ssl library first: "[state] path (version)" for a file that is there, otherwise
// "<name> не найдена!". Lines end with CR LF (none after the last).
std::string OpenSSLReport();

// Start of the web server: both reports into the host log, address first.
void LogServerReports();
// Unit finalisation: forgets both reports.
void ClearServerReports();
