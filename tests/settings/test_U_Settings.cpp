#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/HostLogCapture.h"
#include "platform/Files.h"
#include "platform/Sync.h"
#include "settings/U_Settings.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"

namespace {

TEST(NormalizeDomain, ReducesOriginsToHostNames) {
    struct {
        const char* text;
        const char* withoutPort;
        const char* withPort;
    } cases[] = {
        {"https://Site.Example:8443/page", "site.example", "site.example:8443"},
        {"  HTTP://site.example:8080/a/b?c  ", "site.example", "site.example:8080"},
        {"site.example", "site.example", "site.example"},
        {"null", "null", "null"},
        {"", "", ""},
        {"http://https://x.example/", "x.example", "x.example"},
        {"ftp://x.example", "ftp", "ftp:"},  // only the two web schemes are known
        // An IPv6 literal keeps its brackets and colons; the port follows the closing bracket.
        {"http://[::1]:8080", "[::1]", "[::1]:8080"},
        {"[::1]", "[::1]", "[::1]"},
        {"https://[2001:DB8::A]/page?x=[::2]:1", "[2001:db8::a]", "[2001:db8::a]"},
        {"http://[::1]x:80", "[::1]x", "[::1]x:80"},
        {"http://[::1:8080/", "[::1:8080", "[::1:8080"},  // no closing bracket: no port to find
        {"http://user@[::1]:8080", "user@[::1]", "user@[::1]:8080"},
        {"http://user:pw@[::1]:8080", "user", "user:pw@[::1]:8080"},  // a colon before the bracket
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizeDomain(c.text, false), c.withoutPort) << c.text;
        EXPECT_EQ(NormalizeDomain(c.text, true), c.withPort) << c.text;
    }
}

// Request values are read by the URL syntax, as a browser writes them; what a browser never
// sends is refused, so that no two readers of one value can disagree about its host.
TEST(ParseWebOrigin, AcceptsWhatABrowserSendsAndNothingElse) {
    using namespace std::string_literals;
    struct {
        std::string text;
        TWebValueKind kind;
        const char* origin;  // nullptr: refused
        int port;
    } cases[] = {
        {"https://bank.example", wvOrigin, "https://bank.example", 443},
        {"http://bank.example", wvOrigin, "http://bank.example", 80},
        {"HTTPS://Bank.EXAMPLE:8443", wvOrigin, "https://bank.example:8443", 8443},
        {"https://bank.example:443", wvOrigin, "https://bank.example:443", 443},
        {"https://my_host-1.example:1", wvOrigin, "https://my_host-1.example:1", 1},
        {"https://127.0.0.1:65535", wvOrigin, "https://127.0.0.1:65535", 65535},
        {"http://[::1]:8080", wvOrigin, "http://[::1]:8080", 8080},
        {"http://[2001:DB8::a]", wvOrigin, "http://[2001:db8::a]", 80},
        {"http://[1:2:3:4:5:6:7:8]", wvOrigin, "http://[1:2:3:4:5:6:7:8]", 80},
        {"https://bank.example:8443/page?x=1#top", wvReferer, "https://bank.example:8443", 8443},
        {"https://bank.example", wvReferer, "https://bank.example", 443},
        {"https://bank.example?x", wvReferer, "https://bank.example", 443},
        // not web origins
        {"null", wvOrigin, nullptr, 0},
        {"chrome-extension://abcdefgh", wvOrigin, nullptr, 0},
        {"file://", wvOrigin, nullptr, 0},
        {"ftp://bank.example", wvOrigin, nullptr, 0},
        {"bank.example", wvOrigin, nullptr, 0},
        {"//bank.example", wvReferer, nullptr, 0},
        // what no browser sends in an Origin
        {"https://bank.example/", wvOrigin, nullptr, 0},
        {"https://bank.example?x", wvOrigin, nullptr, 0},
        {"https://user@bank.example", wvOrigin, nullptr, 0},
        {"https://bank.example:x@evil.example/", wvReferer, nullptr, 0},
        {"https://@bank.example/", wvReferer, nullptr, 0},
        {"https://http://bank.example", wvOrigin, nullptr, 0},
        {"https://http://bank.example/", wvReferer, nullptr, 0},
        {"https://", wvOrigin, nullptr, 0},
        {"https:///page", wvReferer, nullptr, 0},
        {"https://:8080", wvOrigin, nullptr, 0},
        {" https://bank.example", wvOrigin, nullptr, 0},
        // hosts
        {"https://bank.example.", wvOrigin, nullptr, 0},
        {"https://.bank.example", wvOrigin, nullptr, 0},
        {"https://bank..example", wvOrigin, nullptr, 0},
        {"https://b\xc3\xa4nk.example", wvOrigin, nullptr, 0},
        {"https://bank.example\\evil.example", wvOrigin, nullptr, 0},
        {"https://bank%2eexample", wvOrigin, nullptr, 0},
        {"https://" + std::string(64, 'a') + ".example", wvOrigin, nullptr, 0},
        {"https://" + std::string(250, 'a') + ".ex", wvOrigin, nullptr, 0},
        {"https://999.0.0.1", wvOrigin, nullptr, 0},
        {"https://127.1", wvOrigin, nullptr, 0},
        {"https://127.0.0.01", wvOrigin, nullptr, 0},
        {"https://1.2.3.4.5", wvOrigin, nullptr, 0},
        {"http://[::1", wvOrigin, nullptr, 0},
        {"http://[::1]x", wvOrigin, nullptr, 0},
        {"http://[::g]", wvOrigin, nullptr, 0},
        {"http://[1::2::3]", wvOrigin, nullptr, 0},
        {"http://[1:2:3:4:5:6:7:8:9]", wvOrigin, nullptr, 0},
        {"http://[::ffff:127.0.0.1]", wvOrigin, nullptr, 0},
        {"http://[fe80::1%25eth0]", wvOrigin, nullptr, 0},
        {"http://[]", wvOrigin, nullptr, 0},
        // ports
        {"https://bank.example:", wvOrigin, nullptr, 0},
        {"https://bank.example:0", wvOrigin, nullptr, 0},
        {"https://bank.example:65536", wvOrigin, nullptr, 0},
        {"https://bank.example:000080", wvOrigin, nullptr, 0},
        {"https://bank.example:+80", wvOrigin, nullptr, 0},
        {"https://bank.example:80:80", wvOrigin, nullptr, 0},
        // bytes a header value may not hold, wherever they stand
        {"https://bank.example\r", wvOrigin, nullptr, 0},
        {"https://bank.example\nX-Injected: 1", wvOrigin, nullptr, 0},
        {"https://bank.example/\r\nX-Injected: 1", wvReferer, nullptr, 0},
        {"https://bank.example/a\x7f", wvReferer, nullptr, 0},
        {"https://bank.example/a\0b"s, wvReferer, nullptr, 0},
        {"https://bank.example/a b", wvReferer, nullptr, 0},
        {"https://bank.example/\xc3\xa4", wvReferer, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string why;
        const std::optional<TWebOrigin> parsed = ParseWebOrigin(c.text, c.kind, &why);
        SCOPED_TRACE((c.kind == wvOrigin ? "origin " : "referer ") + c.text);
        if (!c.origin) {
            EXPECT_FALSE(parsed) << parsed->Text();
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->Text(), c.origin);
        EXPECT_EQ(parsed->Port, c.port);
        // What it gives reads back as itself.
        const std::optional<TWebOrigin> again = ParseWebOrigin(parsed->Text(), wvOrigin);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Text(), parsed->Text());
        EXPECT_EQ(again->ExplicitPort, parsed->ExplicitPort);
    }
    // The domain the question names: the host with the port the page used.
    EXPECT_EQ(ParseWebOrigin("https://Bank.Example:8443/x", wvReferer)->Domain(), "bank.example:8443");
    EXPECT_EQ(ParseWebOrigin("https://Bank.Example", wvOrigin)->Domain(), "bank.example");
}

std::vector<std::string> OriginsOf(const TDomainList& list) { return list.Origins().Items(); }

TEST(DomainList, OriginsFollowTheEntries) {
    TDomainList list;
    EXPECT_EQ(OriginsOf(list), std::vector<std::string>{PluginHostName});
    list.SetDelimitedText("a.example;;b.example");
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(OriginsOf(list), (std::vector<std::string>{PluginHostName, "a.example", "b.example"}));
    list.SetDelimitedText("\"Site.Example:8443\"; https://Other.Example/x ;site.example");
    EXPECT_EQ(OriginsOf(list),
              (std::vector<std::string>{PluginHostName, "site.example", "other.example", "site.example"}));
    EXPECT_EQ(list.DelimitedText(), "Site.Example:8443;https://Other.Example/x;site.example");
}

TEST(DomainList, MatchingIsOnTheWholeHostName) {
    TDomainList list;
    list.SetDelimitedText("site.example;[::1]:8080");
    struct {
        const char* origin;
        const char* referer;
        bool passes;
    } cases[] = {
        {"https://Site.Example", "", true},
        {"", "http://site.example:8080/path/page.html", true},
        {"https://site.example", "http://site.example:1/x", true},
        {"https://a.site.example", "", false},  // a sub-domain is another domain
        {"https://site.example.evil", "", false},
        {"https://site.example", "https://other.example/", false},
        {"http://kexo-plugin.localhost:11754", "", false},  // the host's own name needs its ports
        {"", "", true},                                     // the plain list puts no condition on absent values
        {"http://[::1]", "http://[::1]:9/page", true},
        {"http://[::2]:8080", "", false},
        {"http://[::1]x", "", false},
        {"http://[::1", "", false},
        {"http://[", "", false},
        {"http://user@[::1]:8080", "", false},
        {"", "http://[::ffff:127.0.0.1]/[::1]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.CheckDomain(c.origin, c.referer), c.passes) << c.origin << " " << c.referer;
}

TEST(DomainList, AllowOriginValue) {
    TDomainList list;
    list.SetDelimitedText("site.example");
    EXPECT_EQ(list.AllowOriginValue(""), "*");
    EXPECT_EQ(list.AllowOriginValue("https://other.example"), "null");
    EXPECT_EQ(list.AllowOriginValue("https://Site.Example:8443"), "https://Site.Example:8443");
    // Only a well-formed origin is ever echoed, so no header line can be smuggled through it.
    for (const char* refused : {"null", "https://site.example/", "https://site.example\r", "https://site.example\n",
                                "https://site.example:1\r\nX-Injected: 1", "https://x@site.example"})
        EXPECT_EQ(list.AllowOriginValue(refused), "null") << refused;
}

// Every request value through the whole decision: refused at once, passed, or asked about
// (answered No), with what the question shows.
TEST(TrustDecision, OriginsAndReferersAsBrowsersSendThem) {
    struct {
        const char* origin;
        const char* referer;
        bool passes;
        const char* asked;  // "page|domain", or nullptr: no question
    } cases[] = {
        {"https://bank.example", "", true, nullptr},
        {"HTTPS://BANK.example:8443", "https://Bank.Example:8443/page?a=1", true, nullptr},
        {"", "http://bank.example/", true, nullptr},
        {"https://[::1]:9", "", true, nullptr},
        {"http://127.0.0.1:8080", "", true, nullptr},
        // pages that are not web pages: one Yes would trust all of their kind
        {"null", "", false, nullptr},
        {"chrome-extension://abcdefghijklmnop", "", false, nullptr},
        {"moz-extension://0123-4567", "", false, nullptr},
        {"file://", "", false, nullptr},
        {"", "file:///home/user/page.html", false, nullptr},
        {"https://bank.example", "null", false, nullptr},
        // values that read as a trusted host to one reader and as another host to the next
        {"", "https://bank.example:x@evil.example/", false, nullptr},
        {"", "https://bank.example@evil.example/", false, nullptr},
        {"https://http://bank.example", "", false, nullptr},
        {"https://bank.example/", "", false, nullptr},
        {"https://bank.example.", "", false, nullptr},
        {"https://bank.example\r", "", false, nullptr},
        {"https://bank.example", "https://bank.example/a\rb", false, nullptr},
        {"https://bank.example:0", "", false, nullptr},
        // a new domain: the question shows the page's origin, never the path a page chose
        {"https://new.example", "", false, "https://new.example|new.example"},
        {"", "https://New.Example:8443/login?next=/pay", false, "https://new.example:8443|new.example:8443"},
        {"https://bank.example", "https://other.example/p", false, "https://other.example|other.example"},
        {"http://my_host.example", "", false, "http://my_host.example|my_host.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.referer);
        TDomainListPlus list;
        list.SetDelimitedText("bank.example;[::1];127.0.0.1");
        std::vector<std::string> asked;
        list.SetOnConfirmDomain([&](const std::string& page, const std::string& domain) {
            asked.push_back(page + "|" + domain);
            return false;
        });
        EXPECT_EQ(list.CheckDomain(c.origin, c.referer), c.passes);
        EXPECT_EQ(asked, c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
    }
}

// The host's own name leads every *.localhost page of any local server to loopback, so only
// the host's own listeners may use it.
TEST(TrustDecision, TheHostsOwnNameOnlyOnTheListenerPorts) {
    TDomainListPlus list;
    int questions = 0;
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) { return ++questions, true; });
    const char* own = "http://kexo-plugin.localhost:11754";
    EXPECT_FALSE(list.CheckDomain(own, ""));  // no listener yet
    list.SetHostPorts(11754, 11755);
    struct {
        const char* origin;
        const char* referer;
        bool passes;
    } cases[] = {
        {"http://kexo-plugin.localhost:11754", "", true},
        {"https://KEXO-PLUGIN.localhost:11755", "", true},
        {"", "http://kexo-plugin.localhost:11754/TestPage.html", true},
        {"http://kexo-plugin.localhost:8080", "", false},
        {"http://kexo-plugin.localhost", "", false},  // port 80 is not a listener's
        {"https://kexo-plugin.localhost", "", false},
        {"http://kexo-plugin.localhost:11754", "http://kexo-plugin.localhost:8080/", false},
        {"", "http://kexo-plugin.localhost:3000/page", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.CheckDomain(c.origin, c.referer), c.passes) << c.origin << " " << c.referer;
    EXPECT_EQ(questions, 0);  // another server on this machine is never offered to the user
    EXPECT_EQ(list.AllowOriginValue("http://kexo-plugin.localhost:11754"), "http://kexo-plugin.localhost:11754");
    EXPECT_EQ(list.AllowOriginValue("http://kexo-plugin.localhost:8080"), "null");
    EXPECT_EQ(list.Count(), 0);

    // Other listener ports replace the earlier ones.
    list.SetHostPorts(2000, 2001);
    EXPECT_FALSE(list.CheckDomain(own, ""));
    EXPECT_TRUE(list.CheckDomain("https://kexo-plugin.localhost:2001", ""));

    // An entry of the user's own naming the host is an ordinary trusted domain.
    list.SetDelimitedText("kexo-plugin.localhost");
    EXPECT_TRUE(list.CheckDomain("http://kexo-plugin.localhost:8080", ""));
    EXPECT_TRUE(list.CheckDomain("http://kexo-plugin.localhost", ""));
}

// The trust question, answered by a script of answers; records what was asked.
class DomainListPlus : public ::testing::Test {
protected:
    void SetUp() override {
        list.SetOnConfirmDomain([this](const std::string& page, const std::string& domain) {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(page + "|" + domain);
            if (throwOnAsk) throw std::runtime_error("dialog failed");
            return answer;
        });
        list.SetOnNewDomain([this] { ++newDomains; });
    }
    TDomainListPlus list;
    std::mutex lock;
    std::vector<std::string> asked;
    bool answer = true;
    bool throwOnAsk = false;
    std::atomic<int> newDomains{0};
};

TEST_F(DomainListPlus, NoOriginAndNoRefererNeverPass) {
    EXPECT_FALSE(list.CheckDomain("", ""));
    EXPECT_TRUE(asked.empty());
}

TEST_F(DomainListPlus, OwnHostNamePassesWithoutAQuestion) {
    list.SetHostPorts(11754, 11755);
    EXPECT_TRUE(list.CheckDomain("https://kexo-plugin.localhost:11755", ""));
    EXPECT_TRUE(list.CheckDomain("", "http://KEXO-PLUGIN.localhost:11754/page"));
    EXPECT_TRUE(asked.empty());
}

TEST_F(DomainListPlus, YesAddsTheDomainWithItsPortAndTheHostToOrigins) {
    EXPECT_TRUE(list.CheckDomain("https://site.example:8443", "https://site.example:8443/page"));
    EXPECT_EQ(asked, std::vector<std::string>{"https://site.example:8443|site.example:8443"});
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"site.example:8443"});
    EXPECT_EQ(OriginsOf(list), (std::vector<std::string>{PluginHostName, "site.example"}));
    EXPECT_EQ(newDomains, 1);
    // Trusted now on every port, without another question.
    EXPECT_TRUE(list.CheckDomain("http://site.example", ""));
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(DomainListPlus, TheQuestionIsAboutTheRefererWhenThereIsOne) {
    list.SetDelimitedText("trusted.example");
    answer = false;
    EXPECT_FALSE(list.CheckDomain("https://trusted.example", "https://other.example/p"));
    EXPECT_EQ(asked, std::vector<std::string>{"https://other.example|other.example"});
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"trusted.example"});
    EXPECT_EQ(newDomains, 0);
}

// A page that could ask again after every No would ask until the user gives in.
TEST_F(DomainListPlus, ANoHoldsForTheSessionUntilTheUserTrustsTheDomain) {
    answer = false;
    EXPECT_FALSE(list.CheckDomain("https://site.example", ""));
    answer = true;
    EXPECT_FALSE(list.CheckDomain("https://site.example", "https://site.example/again"));
    EXPECT_FALSE(list.CheckDomain("", "https://SITE.example/"));
    EXPECT_EQ(asked, std::vector<std::string>{"https://site.example|site.example"});

    // The settings page stays the way to trust a refused domain.
    list.SetDelimitedText("site.example");
    EXPECT_TRUE(list.CheckDomain("https://site.example", ""));
    EXPECT_EQ(asked.size(), 1u);
}

TEST(SiteOfHost, TheRegistrableDomainByThePublicSuffixList) {
    const struct {
        const char* host;
        const char* site;
    } cases[] = {
        {"evil.example", "evil.example"},     {"a.evil.example", "evil.example"},
        {"a.b.evil.example", "evil.example"}, {"x.co.uk", "x.co.uk"},  // co.uk is a suffix the list names
        {"www.x.co.uk", "x.co.uk"},           {"co.uk", "co.uk"},      // a suffix itself is its own site
        {"user.github.io", "user.github.io"},                          // suffixes of the list's private part count too
        {"localhost", "localhost"},           {"a.localhost", "a.localhost"},
        {"127.0.0.1", "127.0.0.1"},           {"[::1]", "[::1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteOfHost(c.host), c.site) << c.host;
}

// A page that frames its own ports and sub-domains would put a new question with each: a No
// covers the site that was asked about, and only that.
TEST_F(DomainListPlus, ANoCoversTheWholeSite) {
    const struct {
        const char* refused;  // the page the user says No to
        std::vector<const char*> covered, others;
    } cases[] = {
        {"https://a.evil.example",
         {"https://b.evil.example:1002", "http://evil.example", "https://evil.example:8443",
          "https://x.a.evil.example"},
         {"https://evil.example.net", "https://notevil.example", "https://evil.test"}},
        {"https://x.co.uk", {"https://www.x.co.uk", "http://x.co.uk:81"}, {"https://y.co.uk", "https://co.uk"}},
        {"http://127.0.0.1:8080", {"http://127.0.0.1:9090"}, {"http://127.0.0.2"}},
        {"http://intranet", {"http://intranet:81"}, {"http://intranet.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        TDomainListPlus fresh;
        int questions = 0;
        bool answerYes = false;
        fresh.SetOnConfirmDomain([&](const std::string&, const std::string&) {
            ++questions;
            return answerYes;
        });
        EXPECT_FALSE(fresh.CheckDomain(c.refused, ""));
        EXPECT_EQ(questions, 1);
        answerYes = true;
        for (const char* page : c.covered) {
            EXPECT_FALSE(fresh.CheckDomain(page, "")) << page;
            EXPECT_FALSE(fresh.CheckDomain("", std::string(page) + "/frame")) << page;
        }
        EXPECT_EQ(questions, 1);
        for (const char* page : c.others) EXPECT_TRUE(fresh.CheckDomain(page, "")) << page;
        EXPECT_EQ(questions, 1 + static_cast<int>(c.others.size()));
    }
}

// Without a display every question is answered No at once, and a local program can invent
// names without end: the memory of Nos is bounded, and once it is full no earlier No is
// forgotten; names not yet refused are refused without a question, with one entry.
TEST_F(DomainListPlus, AFloodOfInventedNamesDoesNotWashOutAnEarlierNo) {
    answer = false;
    EXPECT_FALSE(list.CheckDomain("https://bank-lookalike.example", ""));
    THostLogCapture log;
    constexpr int kInvented = 3000;
    for (int i = 0; i < kInvented; ++i)
        EXPECT_FALSE(
            list.CheckDomain("https://www.d" + std::to_string(i) + ".test:" + std::to_string(1000 + i % 5), ""));
    // One question per invented site until the memory was full, none after.
    EXPECT_EQ(asked.size(), TDomainListPlus::MaxRefusedSites);
    std::vector<TLogEntry> entries = log.Entries();
    int full = 0;
    for (const TLogEntry& e : entries)
        if (e.Value().find("sites refused in this session already") != std::string::npos) ++full;
    EXPECT_EQ(full, 1);
    EXPECT_NE(log.Find(entries,
                       "Trusted domain REFUSED, 1024 sites refused in this session already; no more questions: "
                       "\"www.d1023.test:1003\""),
              nullptr);
    // The first No still holds, for its whole site; refused names stay refused.
    answer = true;
    EXPECT_FALSE(list.CheckDomain("https://www.bank-lookalike.example", ""));
    EXPECT_FALSE(list.CheckDomain("https://d5.test", ""));
    EXPECT_FALSE(list.CheckDomain("https://new.example", ""));
    EXPECT_EQ(asked.size(), TDomainListPlus::MaxRefusedSites);
    // Trusted domains still pass.
    list.SetDelimitedText("bank.example");
    EXPECT_TRUE(list.CheckDomain("https://bank.example", ""));
}

TEST_F(DomainListPlus, UnboundQuestionRefusesUntrustedDomains) {
    list.SetOnConfirmDomain(nullptr);
    list.SetHostPorts(11754, 11755);
    EXPECT_FALSE(list.CheckDomain("https://site.example", ""));
    EXPECT_TRUE(list.CheckDomain("https://kexo-plugin.localhost:11755", ""));
}

// A domain with a control character could never be saved (an ini value holds no line
// break), and one without a host name would be dropped at the next start: neither is asked.
TEST_F(DomainListPlus, ADomainThatCannotBeKeptIsRefusedWithoutAQuestion) {
    using namespace std::string_literals;
    list.SetDelimitedText("site.example");
    struct {
        const char* name;
        std::string origin;
        std::string referer;
    } cases[] = {
        {"CR", "https://a\r.example", ""},
        {"LF", "", "https://a\n.example/page"},
        {"TAB", "https://a\t.example:8443", ""},
        {"NUL", "https://a\0.example"s, ""},
        {"DEL", "https://a.example\x7f", ""},
        {"CR in the port of a trusted host", "https://site.example:80\r80", ""},
        {"CR in the referer of a trusted origin", "https://site.example", "https://a\r.example/page"},
        {"blanks only", "   ", ""},
        {"blanks only as referer of a trusted origin", "https://site.example", " \t "},
        {"no host", "https://", ""},
        {"no host, a port", "", "http://:8080/page"},
        {"CR after a trusted host", "https://site.example\r", ""},
        {"CR in the path of a trusted referer", "https://site.example", "https://site.example/a\rb"},
        {"LF in the path of a trusted referer", "", "https://site.example/\nX-Injected: 1"},
    };
    for (const auto& c : cases) EXPECT_FALSE(list.CheckDomain(c.origin, c.referer)) << c.name;
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"site.example"});
    EXPECT_EQ(OriginsOf(list), (std::vector<std::string>{PluginHostName, "site.example"}));
}

TEST_F(DomainListPlus, AnErrorOfTheHandlerReachesTheCallerAfterCleanup) {
    throwOnAsk = true;
    EXPECT_THROW(list.CheckDomain("https://site.example", ""), std::runtime_error);
    // Nothing stays pending: the next request asks (and does not wait forever).
    throwOnAsk = false;
    EXPECT_TRUE(list.WaitUntilNotPending("site.example"));
    EXPECT_TRUE(list.CheckDomain("https://site.example", ""));
    EXPECT_EQ(asked.size(), 2u);

    list.SetOnNewDomain([] { throw std::runtime_error("save failed"); });
    EXPECT_THROW(list.CheckDomain("https://b.example", ""), std::runtime_error);
    EXPECT_TRUE(list.WaitUntilNotPending("b.example"));
}

// Many workers asking about the same new domain at once: one question, one answer for all.
class DomainListConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(DomainListConcurrency, SameNewDomainIsAskedOnce) {
    const bool answer = GetParam();
    constexpr int kWorkers = 16;
    TDomainListPlus list;
    list.SetPendingPollMs(5);
    std::atomic<int> questions{0};
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
        ++questions;
        // Answer only once every other worker waits for this question, or at the latest when
        // this wait runs out: shorter than the wait for the workers, so that a second question
        // or a worker that never waited shows in the counts instead of as a stuck worker.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs / 3);
        while (list.WaitingCount() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(list.WaitingCount(), kWorkers) << "the other workers did not wait for the question";
        return answer;
    });
    TEvent go;
    std::atomic<int> passed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&] {
            go.WaitFor(kTestWaitMs);
            if (list.CheckDomain("https://new.example", "")) ++passed;
        });
    }
    go.SetEvent();
    JoinWithin(workers, "the workers asking about the same new domain");
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(passed, answer ? kWorkers : 0);
    EXPECT_EQ(list.Count(), answer ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, DomainListConcurrency, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Yes" : "No"; });

// Workers keep coming for a domain the user refused, during and after the answer: those
// waiting for the question get its No, and none of the later ones asks again.
TEST(RememberedNoConcurrency, OneQuestionWhateverTheWorkersTiming) {
    constexpr int kWorkers = 8;
    constexpr int kChecksEach = 200;
    TDomainListPlus list;
    list.SetPendingPollMs(5);
    std::atomic<int> questions{0}, passed{0};
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
        if (++questions > 1) return false;
        // The first answer comes once every other worker waits for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (list.WaitingCount() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(list.WaitingCount(), kWorkers) << "the other workers did not wait for the question";
        return false;
    });
    TEvent go;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&] {
            go.WaitFor(kTestWaitMs);
            for (int n = 0; n < kChecksEach; ++n)
                if (list.CheckDomain("https://nag.example", "https://nag.example/ask-again")) ++passed;
        });
    }
    go.SetEvent();
    JoinWithin(workers, "the workers asking about a refused domain");
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(passed, 0);
    EXPECT_EQ(list.Count(), 0);
}

// Requests about several new domains at once: the user gets one question at a time, in the
// order they came; beyond the bound of waiters a request is not asked; a request whose client
// left gives up its place, and a queued question nobody waits for any more is never put.
TEST(DomainListQuestionsConcurrency, OneAtATimeInOrderBoundedAndLeftByTheGone) {
    constexpr int kDomains = 4;
    constexpr int kWorkers = TDomainListPlus::MaxQuestionWaiters;
    TDomainListPlus list;
    list.SetPendingPollMs(5);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> asked;
    int inside = 0, mostInside = 0, answers = 0;
    list.SetOnConfirmDomain([&](const std::string&, const std::string& domain) {
        std::unique_lock<std::mutex> guard(lock);
        asked.push_back(domain);
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        // The user answers when the test says so.
        const bool answered = changed.wait_for(guard, std::chrono::milliseconds(kTestWaitMs),
                                               [&] { return answers >= static_cast<int>(asked.size()); });
        EXPECT_TRUE(answered) << "the test never answered " << domain;
        --inside;
        return false;
    });
    auto askedCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return asked.size();
    };
    auto waitFor = [&](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };

    // The last domain's clients leave while their question is still queued.
    std::atomic<bool> lastGone{false};
    std::vector<std::atomic<int>> results(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            const int domain = i % kDomains;
            TQuestionWait wait;
            if (domain == kDomains - 1) wait.Gone = [&] { return lastGone.load(); };
            results[i] = list.CheckTrust("https://q" + std::to_string(domain) + ".example", "", wait);
        });
        // One after the other, so that the queue's order is known.
        EXPECT_TRUE(waitFor([&] { return list.WaitingCount() == i + 1; })) << "worker " << i << " did not wait";
    }
    EXPECT_EQ(askedCount(), 1u);
    // The bound is met: another request is not asked, and is told so at once.
    // (Gone at once: a request that waited after all would come back at once too, as gone.)
    const TQuestionWait impatient{[] { return true; }, {}};
    EXPECT_EQ(list.CheckTrust("https://q0.example", "", impatient), trBusy);
    EXPECT_EQ(list.CheckTrust("https://other.example", "", impatient), trBusy);

    lastGone = true;
    EXPECT_TRUE(waitFor([&] { return list.WaitingCount() == kWorkers - kWorkers / kDomains; }))
        << "the requests whose clients left still wait: " << list.WaitingCount();
    // Room again: a request now waits instead of being turned away.
    std::thread late([&] { EXPECT_EQ(list.CheckTrust("https://q1.example", "", {}), trRefused); });
    EXPECT_TRUE(waitFor([&] { return list.WaitingCount() == kWorkers - kWorkers / kDomains + 1; }));

    // Each No lets the next question come, after the previous one closed.
    for (int n = 1; n < kDomains; ++n) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++answers;
            changed.notify_all();
        }
        if (n < kDomains - 1) {
            EXPECT_TRUE(waitFor([&] { return askedCount() == static_cast<size_t>(n + 1); })) << "question " << n + 1;
        }
    }
    workers.push_back(std::move(late));
    JoinWithin(workers, "the requests waiting for questions");
    EXPECT_EQ(asked, (std::vector<std::string>{"q0.example", "q1.example", "q2.example"}));
    EXPECT_EQ(mostInside, 1);
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(results[i].load(), i % kDomains == kDomains - 1 ? trGone : trRefused) << "worker " << i;
    EXPECT_EQ(list.WaitingCount(), 0);
    EXPECT_TRUE(list.WaitUntilNotPending("q3.example"));
}

TEST(DomainListReplaceConcurrency, ReadersNeverSeeATornList) {
    TDomainListPlus list;
    list.SetDelimitedText("a.example;x0.example");
    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0}, questions{0}, checks{0};
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
        ++questions;
        return false;
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            while (!stop) {
                if (!list.CheckDomain("https://a.example", "https://a.example/page")) ++wrongAnswers;
                if (list.AllowOriginValue("https://a.example") != "https://a.example") ++wrongAnswers;
                ++checks;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        list.SetDelimitedText(i % 2 ? "a.example;x1.example" : "x2.example; A.Example ;x3.example");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (checks < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GE(checks, 100) << "the readers did not get through their checks";
    stop = true;
    JoinWithin(workers, "the readers of the domain list");
    EXPECT_EQ(wrongAnswers, 0);
    EXPECT_EQ(questions, 0);
}

// The window binds the trust question once the host exists and clears it at teardown, while
// connection workers may be in CheckDomain.
TEST(DomainListEventsConcurrency, BindingAndClearingWhileWorkersAsk) {
    constexpr int kWorkers = 3;
    constexpr int kToggles = 20000;
    TDomainListPlus list;
    std::atomic<int> told{0};
    const TOnConfirmDomain confirm = [](const std::string&, const std::string&) { return true; };
    const TOnNewDomain newDomain = [&] { ++told; };
    std::atomic<bool> started{false}, stop{false};
    std::atomic<int> passed{0}, errors{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            // From the window's first change on, at least one check each, until it is done.
            // The window's thread looks at nothing the workers do, as at teardown.
            while (!started) std::this_thread::yield();
            int n = 0;
            do {
                // A new domain each time, so that every check gets as far as the question.
                const std::string origin = "https://w" + std::to_string(i) + "-" + std::to_string(n++) + ".example";
                try {
                    if (list.CheckDomain(origin, "")) ++passed;
                } catch (const std::bad_function_call&) {
                    ++errors;
                }
            } while (!stop);
        });
    }
    for (int t = 0; t < kToggles; ++t) {
        list.SetOnConfirmDomain(confirm);
        list.SetOnNewDomain(newDomain);
        list.SetOnConfirmDomain(nullptr);
        list.SetOnNewDomain(nullptr);
        started = true;
    }
    stop = true;
    JoinWithin(workers, "the workers checking while the handlers change");
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(list.Count(), passed);  // a request passed exactly when its yes added the domain
    EXPECT_LE(told, passed);
}

TEST(DomainListEventsConcurrency, ClearingDoesNotWaitForAnOpenQuestion) {
    TDomainListPlus list;
    TEvent asking, cleared;
    std::atomic<int> told{0};
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
        asking.SetEvent();
        // The window is torn down while its question is still on the screen.
        return cleared.WaitFor(kTestWaitMs) == TWaitResult::wrSignaled;
    });
    list.SetOnNewDomain([&] { ++told; });
    std::atomic<bool> passed{false};
    std::thread worker([&] { passed = list.CheckDomain("https://site.example", ""); });
    EXPECT_EQ(asking.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    list.SetOnConfirmDomain(nullptr);
    list.SetOnNewDomain(nullptr);
    cleared.SetEvent();
    JoinWithin(worker, "the worker whose question was open at the teardown");
    EXPECT_TRUE(passed);  // the answer given before the teardown still counts
    EXPECT_EQ(list.Entries(), std::vector<std::string>{"site.example"});
    EXPECT_EQ(told, 0);  // but the cleared handler is not called any more
}

// ---- THostSettings ----

class HostSettings : public ::testing::Test {
protected:
    std::string Ini() const { return dir.File("cfg/KexoPluginHost.ini"); }
    std::string FileText() const { return dir.Read("cfg/KexoPluginHost.ini"); }
    TTempDir dir;
};

TEST_F(HostSettings, FirstStartWithoutAFileHasDefaultsAndWritesNothing) {
    THostSettings s(Ini());
    s.Load();
    EXPECT_EQ(s.Server_RPC().Port(), 11754);
    EXPECT_EQ(s.Server_SSL().Port(), 11755);
    EXPECT_EQ(s.IdleTime(), 300);
    EXPECT_TRUE(s.ProxyMonitor());
    EXPECT_FALSE(s.DevMode());
    EXPECT_EQ(s.LogFileName(), "");
    EXPECT_FALSE(s.DiffersFromFile());
    s.Save(sgAll);
    EXPECT_FALSE(DirectoryExists(dir.File("cfg")));
}

TEST_F(HostSettings, TrustingTheFirstDomainCreatesAFileWithOnlyTheDomains) {
    THostSettings s(Ini());
    s.Load();
    s.Server().SetDomains("site.example:8443");
    s.Save(sgCommon);
    EXPECT_EQ(FileText(), "[Server]\r\nDomains=site.example:8443\r\n");
}

TEST_F(HostSettings, ValuesThatDoNotParseTakeTheirDefaults) {
    dir.Write("cfg/KexoPluginHost.ini",
              "[Server]\r\nDevMode=true\r\nProxyMonitor=\r\nIdleTime=abc\r\n\r\n[Server_HTTP]\r\nPort=\r\n"
              "\r\n[Server_HTTPS]\r\nPort=8443\r\n\r\n[Log]\r\nFileName=%Temp%\\host.log\r\n");
    THostSettings s(Ini());
    s.Load();
    EXPECT_FALSE(s.DevMode());
    EXPECT_TRUE(s.ProxyMonitor());
    EXPECT_EQ(s.IdleTime(), 300);
    EXPECT_EQ(s.Server_RPC().Port(), 11754);
    EXPECT_EQ(s.Server_SSL().Port(), 8443);
    EXPECT_EQ(s.LogFileName(), "%Temp%\\host.log");
    EXPECT_TRUE(s.DiffersFromDefault());

    dir.Write("cfg/KexoPluginHost.ini", "[server]\r\ndevmode=1\r\n");
    THostSettings t(Ini());
    t.Load();
    EXPECT_TRUE(t.DevMode());
    EXPECT_FALSE(t.DiffersFromFile());  // developer mode is only read, never written
}

TEST_F(HostSettings, FullSaveWritesEveryGroupInItsPlace) {
    dir.Write("cfg/KexoPluginHost.ini", "[Mine]\r\nKeep=1\r\n\r\n[Server]\r\nDevMode=1\r\n");
    THostSettings s(Ini());
    s.Load();
    s.SetIdleTime(60);
    s.Server().SetDomains("a.example;\"b c\"");
    s.Save(sgAll);
    EXPECT_EQ(FileText(),
              "[Mine]\r\nKeep=1\r\n\r\n"
              "[Server]\r\nDevMode=1\r\nIdleTime=60\r\nProxyMonitor=1\r\nDomains=a.example;\"b c\"\r\n\r\n"
              "[Log]\r\nFileName=\r\n\r\n"
              "[Server_HTTP]\r\nPort=11754\r\n\r\n"
              "[Server_HTTPS]\r\nPort=11755\r\n");
    THostSettings again(Ini());
    again.Load();
    EXPECT_EQ(again.Server().DomainList().Entries(), (std::vector<std::string>{"a.example", "b c"}));
    EXPECT_FALSE(again.DiffersFromFile());
}

TEST_F(HostSettings, SaveWritesOnlyTheSelectedGroups) {
    THostSettings s(Ini());
    s.Load();
    s.Server().SetDomains("site.example");
    s.Save(sgHost);  // only the domains differ, yet the host values are what gets written
    EXPECT_EQ(FileText(), "[Server]\r\nIdleTime=300\r\nProxyMonitor=1\r\n\r\n[Log]\r\nFileName=\r\n");
    EXPECT_TRUE(s.DiffersFromFile());
    s.Save(sgHTTP | sgCommon);
    EXPECT_EQ(FileText(),
              "[Server]\r\nIdleTime=300\r\nProxyMonitor=1\r\nDomains=site.example\r\n\r\n"
              "[Log]\r\nFileName=\r\n\r\n[Server_HTTP]\r\nPort=11754\r\n");
    EXPECT_FALSE(s.DiffersFromFile());
}

TEST_F(HostSettings, DiffersFromFileSeesEveryValue) {
    struct {
        const char* name;
        std::function<void(THostSettings&)> change;
    } cases[] = {
        {"IdleTime", [](THostSettings& s) { s.SetIdleTime(1); }},
        {"LogFileName", [](THostSettings& s) { s.SetLogFileName("x.log"); }},
        {"ProxyMonitor", [](THostSettings& s) { s.SetProxyMonitor(false); }},
        {"HTTP port", [](THostSettings& s) { s.Server_RPC().SetPort(1); }},
        {"HTTPS port", [](THostSettings& s) { s.Server_SSL().SetPort(1); }},
        {"Domains", [](THostSettings& s) { s.Server().SetDomains("x"); }},
    };
    for (const auto& c : cases) {
        THostSettings s(Ini());
        s.Load();
        c.change(s);
        EXPECT_TRUE(s.DiffersFromFile()) << c.name;
    }
}

TEST_F(HostSettings, DefaultsIgnoreTrustedDomains) {
    THostSettings s(Ini());
    s.Load();
    s.Server().SetDomains("site.example");
    s.SetIdleTime(10);
    s.Server_SSL().SetPort(1);
    EXPECT_TRUE(s.DiffersFromDefault());
    s.SetDefaults();
    EXPECT_FALSE(s.DiffersFromDefault());
    EXPECT_EQ(s.Server().Domains(), "site.example");
    s.SetProxyMonitor(false);
    EXPECT_TRUE(s.DiffersFromDefault());
}

TEST_F(HostSettings, AFailedWriteRaisesAndIsRetriedLater) {
    dir.Write("cfg", "a file where the folder should be");
    THostSettings s(Ini());
    s.Load();
    s.SetIdleTime(5);
    EXPECT_THROW(s.Save(sgAll), EIniFileError);
    EXPECT_EQ(s.IdleTime(), 5);
    EXPECT_TRUE(s.DiffersFromFile());
}

}  // namespace
