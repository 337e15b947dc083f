// A page's requests as a real client sends them: libcurl, over HTTP and HTTPS, to the host's
// own listeners with the echo fixture as the plugin.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "WebServerTestSupport.h"
#include "settings/U_Settings.h"
#include "web/U_OpenSSL.h"

using ::testing::HasSubstr;

namespace {

// libcurl write and header callback: appends each chunk to the std::string given as user data;
// returning size * count tells libcurl every byte was taken, and any other value would abort the
// transfer.
size_t CollectBytes(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Status stays 0 when no HTTP response arrived; Headers keeps the raw header lines with their CRLF
// endings, which the substring checks rely on.
struct TCurlReply {
    CURLcode Code = CURLE_OK;
    long Status = 0;
    std::string Headers, Body;
};

// One request as a browser page would send it, to PluginHostName resolved to 127.0.0.1 by
// the client; over HTTPS the certificate is verified against the test authority.
TCurlReply CurlRequest(const std::string& scheme, int port, const char* method, const std::string& body) {
    TCurlReply r;
    CURL* curl = curl_easy_init();
    const std::string host = std::string(PluginHostName) + ":" + std::to_string(port);
    // A CURLOPT_RESOLVE entry of the form host:port:address pins the plugin host name to loopback
    // inside the client, so the request does not depend on the machine's resolver.
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":127.0.0.1").c_str());
    // The Origin header is what makes the server answer with the CORS headers the test expects
    // back.
    curl_slist* headers = curl_slist_append(nullptr, "Origin: https://bank.example");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, (scheme + "://" + host + "/").c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // Only POST carries a body; libcurl keeps a pointer to it, which is valid because body
    // outlives curl_easy_perform.
    if (std::string(method) == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, (std::string(KEXO_TLS_DIR) + "/ca.crt").c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // NOPROXY "*" keeps any proxy set in the environment from intercepting the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kTestWaitMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectBytes);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.Headers);
    r.Code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.Status);
    // The lists are freed only after the transfer, since the easy handle reads them during
    // curl_easy_perform.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return r;
}

TEST_F(ServerOperations, APageTalksToThePluginOverHttpAndHttps) {
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
    LoadEchoPlugin();
    ASSERT_TRUE(Host->StartServers());
    ASSERT_TRUE(Host->HttpDaemon()->WaitOpened(kTestWaitMs));
    ASSERT_TRUE(Host->SslDaemon()->WaitOpened(kTestWaitMs));
    const std::pair<std::string, int> servers[] = {{"http", Host->HttpDaemon()->Port()},
                                                   {"https", Host->SslDaemon()->Port()}};
    for (const auto& [scheme, port] : servers) {
        SCOPED_TRACE(scheme);
        // The preflight must echo the page's origin and allow content-type and x-compress before
        // the POST is sent.
        TCurlReply preflight = CurlRequest(scheme, port, "OPTIONS", "");
        ASSERT_EQ(preflight.Code, CURLE_OK) << curl_easy_strerror(preflight.Code);
        EXPECT_EQ(preflight.Status, 200);
        EXPECT_THAT(preflight.Headers, HasSubstr("Access-Control-Allow-Origin: https://bank.example\r\n"));
        EXPECT_THAT(preflight.Headers, HasSubstr("Access-Control-Allow-Headers: content-type, x-compress\r\n"));

        TCurlReply command = CurlRequest(scheme, port, "POST", R"({"cmd":"sign"})");
        ASSERT_EQ(command.Code, CURLE_OK) << curl_easy_strerror(command.Code);
        EXPECT_EQ(command.Status, 200);
        // The echo plugin answers with the request body prefixed by "echo:".
        EXPECT_EQ(command.Body, R"(echo:{"cmd":"sign"})");
    }
    Host->StopServers();
    UnloadOpenSSL();
}

}  // namespace
