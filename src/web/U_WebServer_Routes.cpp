// The route table, the trusted-domain gate with its cross-origin headers, the six handlers,
// and the start and end of the web server.

#include <algorithm>

#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_CertRequest.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Reports.h"

namespace {

// Written only by InitializeWebServer and FinalizeWebServer, while no listener exists.
std::vector<TRoute> gRoutes;
std::vector<std::string> gTestPages;
std::string gTestFolder;
std::string gAuthorityHost = TestAuthorityHost;

// A hook of the request's host that a route cannot do without. A listener made without a
// host has none: the request ends with an exception entry and no reply.
template <class THook>
const THook& Needed(const THook& AHook) {
    if (!AHook) throw Exception("No plugin host");
    return AHook;
}

}  // namespace

const std::vector<std::string>& TestPages() { return gTestPages; }

void RegisterProcessor(const TRoute& ARoute) {
    for (TRoute& route : gRoutes) {
        if (route.Method == ARoute.Method && route.Path == ARoute.Path) {
            route = ARoute;
            return;
        }
    }
    gRoutes.push_back(ARoute);
}

bool RouteExists(const std::string& AURI) {
    return std::any_of(gRoutes.begin(), gRoutes.end(), [&](const TRoute& route) { return SameText(route.Path, AURI); });
}

const TRoute* FindRoute(const std::string& AMethod, const std::string& APath) {
    for (const TRoute& route : gRoutes)
        if (route.Method == AMethod && route.Path == APath) return &route;
    return nullptr;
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

TRouteDecision RouteRequest(const TWebRequest& ARequest, const TObject* ASender) {
    TRouteDecision decision;
    const std::string host = FindHeaderValue("host", ARequest.Headers);
    if (!host.empty() && !IsLocalHostHeader(host)) {
        HostLog(ASender, "Request refused: the Host header names another host", lkWarning, host);
        decision.Status = 403;
        return decision;
    }
    if (!RouteExists(ARequest.URI)) {
        decision.Status = 404;
        return decision;
    }
    const TRoute* route = FindRoute(ARequest.Method, ARequest.URI);
    if (!route) route = FindRoute(ARequest.Method, "*");
    if (!route) {
        decision.Status = 405;
        return decision;
    }
    decision.Processor = route->Processor;
    decision.Gated = route->Gated;
    decision.UsesBody = route->ReadsBody;
    return decision;
}

bool PassOriginGate(const TWebRequest& ARequest, TWebReply& AReply, const TQuestionWait& AWait) {
    return CheckOrigin(*Needed(ARequest.Host->DomainList), ARequest.Headers, AReply, AWait);
}

bool CheckOrigin(TDomainListPlus& AList, const TStringList& ARequestHeaders, TWebReply& AReply,
                 const TQuestionWait& AWait) {
    const std::string origin = FindHeaderValue("origin", ARequestHeaders);
    const std::string referer = FindHeaderValue("referer", ARequestHeaders);
    const TTrust trust = AList.CheckTrust(origin, referer, AWait);
    if (trust == trBusy) {
        // Not a refusal: the page may ask again once the user has answered.
        AReply.Status = 503;
        return false;
    }
    if (trust != trTrusted) {
        AReply.Status = 403;
        return false;
    }
    // "*", "null" or an origin as a browser writes it: no byte there could end the line.
    AReply.Headers.Add("Access-Control-Allow-Origin: " + AList.AllowOriginValue(origin));
    AReply.Headers.Add("Access-Control-Allow-Headers: content-type, x-compress");
    AReply.Headers.Add("Access-Control-Allow-Private-Network: true");
    return true;
}

// Behind the gate, which the worker passed before the body was read.
TWebReply ProcessPreflight(const TWebRequest&) {
    TWebReply reply;
    reply.Status = 200;
    return reply;
}

// Behind the gate, which the worker passed before the body was read.
TWebReply ProcessPluginCommand(const TWebRequest& ARequest) {
    TWebReply reply;
    // The reply's room is taken after the plugin named its size, before the reply is fetched.
    if (Needed(ARequest.Host->RunCommand)(ARequest.Body, reply.Body, *ARequest.Room)) reply.Status = 200;
    return reply;
}

TWebReply ProcessStatusPage(const TWebRequest& ARequest) {
    const std::string status = Needed(ARequest.Host->StatusText)();
    TWebReply reply;
    reply.Headers.Add("Content-Type: text/html; charset=utf-8");
    reply.Body = "<b>" + ApplicationTitle() + "</b><br/><pre>" + status + "</pre>";
    reply.Status = 200;
    return reply;
}

TWebReply ProcessAntifrodInfo(const TWebRequest& ARequest) {
    TWebReply reply;
    reply.Headers.Add("Content-Type: text/html; charset=utf-8");
    // Without a plugin to ask there is no information: an empty page, as when the plugin fails.
    if (ARequest.Host->AntifrodInfo) reply.Body = ARequest.Host->AntifrodInfo();
    reply.Status = 200;
    return reply;
}

TWebReply ProcessTestPage(const TWebRequest& ARequest) {
    auto found = std::find_if(gTestPages.begin(), gTestPages.end(),
                              [&](const std::string& page) { return SameText(page, ARequest.URI); });
    if (found == gTestPages.end()) {
        TWebReply reply;
        reply.Status = 404;
        return reply;
    }
    return ServeFile(gTestFolder + *found);
}

TWebReply ServeFile(const std::string& AFileName) {
    TWebReply reply;
    if (!FileExists(AFileName)) {
        reply.Status = 404;
        return reply;
    }
    reply.Headers.Add(SameText(ExtractFileExt(AFileName), ".xml") ? "Content-Type: text/xml"
                                                                  : "Content-Type: text/html");
    reply.Status = 200;
    reply.LogBody = false;
    reply.Body = ReadWholeFile(AFileName);
    return reply;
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

TWebReply ProcessCertRequest(const TWebRequest& ARequest) {
    TWebReply reply;
    reply.Headers.Add("Content-Type: text/html");
    reply.Headers.Add("Access-Control-Allow-Origin: *");
    if (RequestTestCertificate(FormDecode(ARequest.Body), reply.Body, gAuthorityHost)) reply.Status = 200;
    return reply;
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
    gRoutes.clear();
    gTestFolder = ATestFolder;
    // clang-format off
    //                 method     path          handler               gated  reads body
    RegisterProcessor({"OPTIONS", "*",          ProcessPreflight,     true,  false});
    RegisterProcessor({"POST",    "/",          ProcessPluginCommand, true,  true});
    RegisterProcessor({"GET",     "/",          ProcessStatusPage,    false, false});
    RegisterProcessor({"GET",     "/antifrod/", ProcessAntifrodInfo,  false, false});
    if (PrepareTestPages(ATestFolder)) {
        for (const std::string& page : gTestPages) RegisterProcessor({"GET", page, ProcessTestPage, false, false});
        RegisterProcessor({"POST", "/certsrv/", ProcessCertRequest, false, true});
    }
    // clang-format on
}

void FinalizeWebServer() {
    CleanupServerThreads();
    SetHttpClientReport(nullptr);
    gRoutes.clear();
    ClearServerReports();
    gTestPages.clear();
    gTestFolder.clear();
}
