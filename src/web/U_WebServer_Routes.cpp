// The route table, the trusted-domain gate with its cross-origin headers, the six handlers,
// and the start and end of the web server.

#include <algorithm>

#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "plugin/U_PluginHost.h"
#include "plugin/U_PluginJSON.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_CertRequest.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Reports.h"

namespace {

// Written only by InitializeWebServer and FinalizeWebServer, while no listener exists.
TRouteMap gRouteMap;
std::vector<std::string> gTestPages;
std::string gTestFolder;
std::string gAuthorityHost = TestAuthorityHost;

TPluginHost& Host() {
    if (!PluginHost) throw Exception("No plugin host");
    return *PluginHost;
}

}  // namespace

const TRouteMap& RouteMap() { return gRouteMap; }
const std::vector<std::string>& TestPages() { return gTestPages; }

void RegisterProcessor(std::initializer_list<std::string> AMethods, TRequestProcessor AProcessor,
                       const std::vector<std::string>& APaths) {
    for (const std::string& method : AMethods)
        for (const std::string& path : APaths) gRouteMap[method + "^" + path] = AProcessor;
}

bool RouteExists(const std::string& AURI) {
    const std::string tail = "^" + AURI;
    for (const auto& [key, processor] : gRouteMap) {
        if (key.size() >= tail.size() && SameText(std::string_view(key).substr(key.size() - tail.size()), tail))
            return true;
    }
    return false;
}

TRequestProcessor FindProcessor(const std::string& AMethod, const std::string& APath) {
    auto it = gRouteMap.find(AMethod + "^" + APath);
    return it == gRouteMap.end() ? nullptr : it->second;
}

bool IsLocalHostHeader(const std::string& AHost) {
    std::string name = AHost;
    if (!name.empty() && name[0] == '[') {
        size_t close = name.find(']');
        if (close != std::string::npos) name.erase(close + 1);
    } else {
        size_t colon = name.find(':');
        if (colon != std::string::npos) name.erase(colon);
    }
    for (const char* local : {"localhost", "127.0.0.1", "[::1]", PluginHostName})
        if (SameText(name, local)) return true;
    return false;
}

TRouteDecision RouteRequest(const std::string& AMethod, const std::string& AURI, TStringList& AHeaders,
                            const TObject* ASender) {
    TRouteDecision route;
    // None of the request's own lines may come back in a reply no handler framed.
    const std::string host = FindHeaderValue("host", AHeaders);
    if (!host.empty() && !IsLocalHostHeader(host)) {
        HostLog(ASender, "Request refused: the Host header names another host", lkWarning, host);
        AHeaders.Clear();
        route.Status = 403;
        return route;
    }
    if (!RouteExists(AURI)) {
        AHeaders.Clear();
        route.Status = 404;
        return route;
    }
    TRequestProcessor processor = FindProcessor(AMethod, AURI);
    if (!processor) processor = FindProcessor(AMethod, "*");
    if (!processor) {
        AHeaders.Clear();
        route.Status = 405;
        return route;
    }
    route.Processor = processor;
    route.Gated = processor == ProcessPreflight || processor == ProcessPluginCommand;
    route.UsesBody = processor == ProcessPluginCommand || processor == ProcessCertRequest;
    return route;
}

bool PassOriginGate(TStringList& AHeaders, int& AStatus, const TQuestionWait& AWait) {
    // A refused request's own lines never come back in its reply: the gate empties the list.
    return CheckOrigin(Host().Settings().Server().DomainList(), AHeaders, AStatus, AWait);
}

bool CheckOrigin(TDomainListPlus& AList, TStringList& AHeaders, int& AStatus, const TQuestionWait& AWait) {
    const std::string origin = FindHeaderValue("origin", AHeaders);
    const std::string referer = FindHeaderValue("referer", AHeaders);
    const TTrust trust = AList.CheckTrust(origin, referer, AWait);
    const bool ok = trust == trTrusted;
    AHeaders.Clear();
    if (trust == trBusy) {
        // Not a refusal: the page may ask again once the user has answered.
        AStatus = 503;
        return false;
    }
    if (ok) {
        // "*", "null" or an origin as a browser writes it: no byte there could end the line.
        AHeaders.Add("Access-Control-Allow-Origin: " + AList.AllowOriginValue(origin));
        AHeaders.Add("Access-Control-Allow-Headers: content-type, x-compress");
        AHeaders.Add("Access-Control-Allow-Private-Network: true");
    } else {
        AStatus = 403;
    }
    return ok;
}

// Behind the gate, which the worker passed before the body was read.
void ProcessPreflight(const std::string&, const std::string&, const std::string&, TStringList&, std::string&,
                      int& AResult, TReplyRoom&) {
    AResult = 200;
}

// Behind the gate, which the worker passed before the body was read.
void ProcessPluginCommand(const std::string&, const std::string&, const std::string& Data, TStringList&,
                          std::string& AReply, int& AResult, TReplyRoom& ARoom) {
    // The reply's room is taken after the plugin named its size, before the reply is fetched.
    if (Host().ProcessCommand(Data, AReply, &ARoom)) AResult = 200;
}

void ProcessStatusPage(const std::string&, const std::string&, const std::string&, TStringList& AHeaders,
                       std::string& AReply, int& AResult, TReplyRoom&) {
    TPluginHost& host = Host();
    AHeaders.Clear();
    AHeaders.Add("Content-Type: text/html; charset=utf-8");
    std::string status;
    host.StatusText(status);
    AReply = "<b>" + ApplicationTitle() + "</b><br/><pre>" + status + "</pre>";
    AResult = 200;
}

void ProcessAntifrodInfo(const std::string&, const std::string&, const std::string&, TStringList& AHeaders,
                         std::string& AReply, int& AResult, TReplyRoom&) {
    AHeaders.Clear();
    AHeaders.Add("Content-Type: text/html; charset=utf-8");
    AReply = GetAntifrodInfo();
    AResult = 200;
}

void ProcessTestPage(const std::string&, const std::string& URI, const std::string&, TStringList& AHeaders,
                     std::string& AReply, int& AResult, TReplyRoom&) {
    auto found = std::find_if(gTestPages.begin(), gTestPages.end(),
                              [&](const std::string& page) { return SameText(page, URI); });
    if (found == gTestPages.end()) {
        AHeaders.Clear();
        AResult = 404;
        return;
    }
    ServeFile(gTestFolder + *found, AHeaders, AReply, AResult);
}

void ServeFile(const std::string& AFileName, TStringList& AHeaders, std::string& AReply, int& AStatus) {
    AHeaders.Clear();
    if (!FileExists(AFileName)) {
        AStatus = 404;
        return;
    }
    AHeaders.Add(SameText(ExtractFileExt(AFileName), ".xml") ? "Content-Type: text/xml" : "Content-Type: text/html");
    AStatus = -200;
    AReply = ReadWholeFile(AFileName);
}

std::string FormDecode(const std::string& AText) {
    std::string out;
    out.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        char c = AText[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 1 < AText.size() && AText[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && i + 2 < AText.size()) {
            int high = HexDigitValue(AText[i + 1]), low = HexDigitValue(AText[i + 2]);
            out += high >= 0 && low >= 0 ? static_cast<char>(high * 16 + low) : ' ';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void ProcessCertRequest(const std::string&, const std::string&, const std::string& Data, TStringList& AHeaders,
                        std::string& AReply, int& AResult, TReplyRoom&) {
    AHeaders.Clear();
    AHeaders.Add("Content-Type: text/html");
    AHeaders.Add("Access-Control-Allow-Origin: *");
    if (RequestTestCertificate(FormDecode(Data), AReply, gAuthorityHost)) AResult = 200;
}

std::string TestPluginDir() { return IncludeTrailingPathDelimiter(ExtractFilePath(ModuleFileName())) + "TestPlugin"; }

void SetCertAuthorityHost(const std::string& AHost) { gAuthorityHost = AHost; }

bool PrepareTestPages(const std::string& AFolder) {
    std::vector<std::string> found = FindFilesRecursive(AFolder);
    gTestPages.assign(found.size(), std::string());
    // The first file found ends up last.
    size_t slot = found.size();
    for (const std::string& path : found) gTestPages[--slot] = std::string(1, '/').append(ExtractFileName(path));
    return !gTestPages.empty();
}

void InitializeWebServer(const std::string& ATestFolder) {
    LogServerReports();
    SetHttpClientReport([](const std::string& Text) { HostLog(nullptr, Text, lkError); });
    ServerThreads().Open();
    gRouteMap.clear();
    gTestFolder = ATestFolder;
    RegisterProcessor({"OPTIONS"}, ProcessPreflight, {"*"});
    RegisterProcessor({"POST"}, ProcessPluginCommand, {"/"});
    RegisterProcessor({"GET"}, ProcessStatusPage, {"/"});
    RegisterProcessor({"GET"}, ProcessAntifrodInfo, {"/antifrod/"});
    if (PrepareTestPages(ATestFolder)) {
        RegisterProcessor({"GET"}, ProcessTestPage, gTestPages);
        RegisterProcessor({"POST"}, ProcessCertRequest, {"/certsrv/"});
    }
}

void FinalizeWebServer() {
    CleanupServerThreads();
    SetHttpClientReport(nullptr);
    gRouteMap.clear();
    ClearServerReports();
    gTestPages.clear();
    gTestFolder.clear();
}
