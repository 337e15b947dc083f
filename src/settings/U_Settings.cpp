#include "settings/U_Settings.h"

#include <algorithm>
#include <chrono>

#include <libpsl.h>

#include "log/KXPluginLogerBase.h"
#include "log/U_LogFile.h"

// ---- NormalizeDomain ----

namespace {
void RemoveFirstText(std::string& s, std::string_view what) {
    size_t p = FindText(s, what);
    if (p != std::string::npos) s.erase(p, what.size());
}

// Where the port of a host text begins, npos when it has none. The colons of an IPv6
// literal stand inside its brackets: cutting at the first of them would reduce every such
// literal to "[", so the port is looked for after the closing bracket, and a literal that
// lacks one has no port that could be told apart from its address.
size_t PortColon(const std::string& s) {
    size_t colon = s.find(':');
    size_t open = s.find('[');
    if (colon == std::string::npos || open == std::string::npos || colon < open) return colon;
    size_t close = s.find(']', open);
    return close == std::string::npos ? std::string::npos : s.find(':', close);
}
}  // namespace

std::string NormalizeDomain(std::string_view Text, bool KeepPort) {
    std::string s = Trim(Text);
    RemoveFirstText(s, "http://");
    RemoveFirstText(s, "https://");
    size_t slash = s.find('/');
    if (slash != std::string::npos) s.erase(slash);
    if (!KeepPort) {
        size_t colon = PortColon(s);
        if (colon != std::string::npos) s.erase(colon);
    }
    return LowerCase(s);
}

// ---- ParseWebOrigin ----

namespace {
// The longest DNS name a resolver takes, and its longest label: a longer host cannot be the
// name of a page's server, and a request value may be as long as a header line.
constexpr size_t MaxHostNameChars = 253;
constexpr size_t MaxHostLabelChars = 63;
// Ports are 1 to 65535, in at most five digits.
constexpr size_t MaxPortDigits = 5;

bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (!IsDigit(c)) return false;
    return !s.empty();
}

// A text for the log: control characters as \xHH, in double quotes so that blanks show.
std::string Shown(std::string_view s) { return "\"" + EscapeControlChars(s) + "\""; }

// The groups of an IPv6 address part between "::" (lower-case hex, 1 to 4 digits each);
// -1 when malformed.
int Ipv6Groups(std::string_view s) {
    if (s.empty()) return 0;
    int groups = 0;
    for (;;) {
        const size_t colon = s.find(':');
        const std::string_view group = s.substr(0, colon);
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!IsHexDigit(c)) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        s.remove_prefix(colon + 1);
    }
}

// Browsers write IPv6 literals in hexadecimal groups only (no embedded IPv4 form, no zone).
bool IsIpv6Literal(std::string_view s) {
    const size_t gap = s.find("::");
    if (gap == std::string_view::npos) return Ipv6Groups(s) == 8;
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    const int before = Ipv6Groups(s.substr(0, gap)), after = Ipv6Groups(s.substr(gap + 2));
    return before >= 0 && after >= 0 && before + after <= 7;
}

// A browser reads a host whose last label is a number as an IPv4 address and writes it as
// four decimal numbers: any other numeric form reaches no page.
bool IsIpv4Address(std::string_view s) {
    int parts = 0;
    for (;;) {
        const size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) return parts == 4;
        s.remove_prefix(dot + 1);
    }
}

// A DNS name (letters, digits, '-', '_' in labels of 1 to 63 characters, no empty label, so
// no trailing dot either: one host would otherwise have two texts in the list), or a dotted
// IPv4 address. Lower case already.
bool IsHostName(std::string_view s) {
    if (s.empty() || s.size() > MaxHostNameChars) return false;
    const size_t lastDot = s.rfind('.');
    if (AllDigits(s.substr(lastDot == std::string_view::npos ? 0 : lastDot + 1))) return IsIpv4Address(s);
    size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_') || ++label > MaxHostLabelChars) return false;
    }
    return label > 0;
}

std::optional<TWebOrigin> Refused(std::string* AWhy, const char* why) {
    if (AWhy) *AWhy = why;
    return std::nullopt;
}
}  // namespace

std::string TWebOrigin::Domain() const { return ExplicitPort ? Host + ":" + std::to_string(Port) : Host; }

std::string TWebOrigin::Text() const { return Scheme + "://" + Domain(); }

std::optional<TWebOrigin> ParseWebOrigin(std::string_view AText, TWebValueKind AKind, std::string* AWhy) {
    // Only pages served over http and https are web origins here: "null" stands for every
    // sandboxed frame and data: document, and every extension of a kind shares its scheme,
    // so one Yes would trust all of them.
    const size_t separator = AText.find("://");
    if (separator == std::string_view::npos) return Refused(AWhy, "not a web origin");
    TWebOrigin origin;
    origin.Scheme = LowerCase(AText.substr(0, separator));
    if (origin.Scheme != "http" && origin.Scheme != "https") return Refused(AWhy, "not a web origin");
    // A browser writes these values in printable ASCII (percent-encoding the rest); a byte
    // outside it would also end up in a reply header once the value is echoed.
    for (unsigned char c : AText) {
        if (IsControlChar(c)) return Refused(AWhy, "control character");
        if (c == ' ' || c > 0x7E) return Refused(AWhy, "character outside the URL syntax");
    }

    std::string_view authority = AText.substr(separator + 3);
    const size_t end = authority.find_first_of("/?#");
    if (end != std::string_view::npos) {
        if (AKind == wvOrigin) return Refused(AWhy, "path in an origin");
        authority = authority.substr(0, end);
    }
    // Browsers never send user names (they strip them from referers): one here only makes
    // the value read as another host to a reader that does not expect it.
    if (authority.find('@') != std::string_view::npos) return Refused(AWhy, "user name in the address");

    std::string_view host = authority, port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Refused(AWhy, "malformed host");
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return Refused(AWhy, "malformed host");
        hasPort = !rest.empty();
        if (hasPort) port = rest.substr(1);
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty()) return Refused(AWhy, "no host");
    origin.Host = LowerCase(host);
    const bool literal = origin.Host[0] == '[';
    if (literal ? !IsIpv6Literal(std::string_view(origin.Host).substr(1, origin.Host.size() - 2))
                : !IsHostName(origin.Host))
        return Refused(AWhy, "malformed host");

    if (hasPort) {
        if (!AllDigits(port) || port.size() > MaxPortDigits) return Refused(AWhy, "malformed port");
        origin.Port = std::stoi(std::string(port));
        if (origin.Port < 1 || origin.Port > 65535) return Refused(AWhy, "malformed port");
        origin.ExplicitPort = true;
    } else {
        origin.Port = origin.Scheme == "https" ? 443 : 80;
    }
    return origin;
}

// ---- SiteOfHost ----

namespace {
// The public suffix list: Debian's (the newer of the library's own copy and the list the
// system keeps up to date), or the copy built into the Windows program. Read once, kept for
// the life of the process; lookups on it do not change it, so workers share it.
const psl_ctx_t* PublicSuffixList() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* found = psl_latest(nullptr);
        if (!found) found = psl_builtin();
        if (!found)
            HostLog(nullptr, "Public suffix list not found: every host name is a site of its own", lkError);
        return found;
    }();
    return list;
}
}  // namespace

std::string SiteOfHost(const std::string& AHost) {
    if (AHost.empty() || AHost[0] == '[' || IsIpv4Address(AHost) || AHost.find('.') == std::string::npos) return AHost;
    const psl_ctx_t* list = PublicSuffixList();
    const char* site = list ? psl_registrable_domain(list, AHost.c_str()) : nullptr;
    return site ? std::string(site) : AHost;
}

// ---- TBaseDomainList ----

TBaseDomainList::TBaseDomainList() {
    SetDelimiter(';');
    SetQuoteChar('"');
}

// ---- TDomainList ----

TDomainList::TDomainList() { ResetOrigins(); }

std::shared_ptr<const TDomainList::TOriginSet> TDomainList::Snapshot() const {
    std::lock_guard<std::mutex> guard(FOriginsLock);
    return FOrigins;
}

void TDomainList::Publish(std::shared_ptr<const TOriginSet> origins) {
    std::lock_guard<std::mutex> guard(FOriginsLock);
    FOrigins = std::move(origins);
}

TBaseDomainList TDomainList::Origins() const {
    TBaseDomainList copy;
    copy.TStringList::Add(PluginHostName);
    for (const auto& host : *Snapshot()) copy.TStringList::Add(host);
    return copy;
}

void TDomainList::SetHostPorts(int AHttpPort, int AHttpsPort) {
    auto port = [](int p) { return p >= 1 && p <= 65535 ? static_cast<uint32_t>(p) : 0u; };
    FHostPorts.store(port(AHttpPort) << 16 | port(AHttpsPort));
}

void TDomainList::ResetOrigins() { Publish(std::make_shared<const TOriginSet>()); }

void TDomainList::RemoveBlankEntries() {
    std::lock_guard<TCriticalSection> guard(FListLock);
    for (int i = TStringList::Count() - 1; i >= 0; --i)
        if (Trim(TStringList::Strings(i)).empty()) TStringList::Delete(i);
}

std::shared_ptr<const TDomainList::TOriginSet> TDomainList::BuildOrigins() const {
    auto origins = std::make_shared<TOriginSet>();
    for (const auto& entry : TStringList::Items()) {
        std::string host = Trim(NormalizeDomain(entry, false));
        if (!host.empty()) origins->push_back(std::move(host));
    }
    return origins;
}

void TDomainList::UpdateOrigins() {
    // Readers keep the previous set until the new one is complete: no worker is refused
    // for a moment while the text is being replaced.
    std::lock_guard<TCriticalSection> guard(FListLock);
    RemoveBlankEntries();
    Publish(BuildOrigins());
}

bool TDomainList::Contains(const TOriginSet& origins, const std::string& AHost) {
    return std::find(origins.begin(), origins.end(), AHost) != origins.end();
}

bool TDomainList::Trusts(const TOriginSet& origins, const TWebOrigin& AValue) const {
    if (Contains(origins, AValue.Host)) return true;
    if (AValue.Host != PluginHostName || !AValue.ExplicitPort) return false;
    const uint32_t ports = FHostPorts.load();
    const uint32_t port = static_cast<uint32_t>(AValue.Port);
    return port == ports >> 16 || port == (ports & 0xFFFF);
}

bool TDomainList::HostTrusted(const std::string& AHost) const { return Contains(*Snapshot(), AHost); }

bool TDomainList::MatchesOrigins(const TWebOrigin* AOrigin, const TWebOrigin* AReferer) const {
    auto origins = Snapshot();
    auto trusted = [&](const TWebOrigin* value) { return !value || Trusts(*origins, *value); };
    return trusted(AOrigin) && trusted(AReferer);
}

bool TDomainList::CheckDomain(const std::string& AOrigin, const std::string& AReferer) {
    std::optional<TWebOrigin> origin, referer;
    if (!AOrigin.empty() && !(origin = ParseWebOrigin(AOrigin, wvOrigin))) return false;
    if (!AReferer.empty() && !(referer = ParseWebOrigin(AReferer, wvReferer))) return false;
    return MatchesOrigins(origin ? &*origin : nullptr, referer ? &*referer : nullptr);
}

std::string TDomainList::AllowOriginValue(const std::string& AOrigin) const {
    // (Origins() is never empty: PluginHostName always heads it.)
    if (AOrigin.empty()) return "*";
    // Echoed only when it is an origin exactly as a browser writes it, which holds no byte
    // that could end the header line.
    const std::optional<TWebOrigin> origin = ParseWebOrigin(AOrigin, wvOrigin);
    return origin && Trusts(*Snapshot(), *origin) ? AOrigin : "null";
}

std::string TDomainList::DelimitedText() const {
    std::lock_guard<TCriticalSection> guard(FListLock);
    return TStringList::DelimitedText();
}

void TDomainList::SetDelimitedText(std::string_view text) {
    std::lock_guard<TCriticalSection> guard(FListLock);
    TStringList::SetDelimitedText(text);
    UpdateOrigins();
}

bool TDomainList::ReplaceText(std::string_view text) {
    std::lock_guard<TCriticalSection> guard(FListLock);
    if (TStringList::DelimitedText() == text) return false;
    TStringList::SetDelimitedText(text);
    UpdateOrigins();
    return true;
}

int TDomainList::Add(std::string s) {
    std::lock_guard<TCriticalSection> guard(FListLock);
    return TStringList::Add(std::move(s));
}

int TDomainList::Count() const {
    std::lock_guard<TCriticalSection> guard(FListLock);
    return TStringList::Count();
}

std::vector<std::string> TDomainList::Entries() const {
    std::lock_guard<TCriticalSection> guard(FListLock);
    return TStringList::Items();
}

void TDomainList::AddTrusted(const std::string& ADomain) {
    std::lock_guard<TCriticalSection> guard(FListLock);
    TStringList::Add(ADomain);
    auto origins = std::make_shared<TOriginSet>(*Snapshot());
    origins->push_back(NormalizeDomain(ADomain, false));
    Publish(std::move(origins));
}

// ---- TDomainListPlus ----

TDomainListPlus::TDomainListPlus() = default;

TOnConfirmDomain TDomainListPlus::OnConfirmDomain() const {
    std::lock_guard<std::mutex> guard(FEventsLock);
    return FOnConfirmDomain;
}

void TDomainListPlus::SetOnConfirmDomain(TOnConfirmDomain value) {
    // The old handler is destroyed outside the lock: it may own what it captured.
    std::lock_guard<std::mutex> guard(FEventsLock);
    std::swap(FOnConfirmDomain, value);
}

TOnNewDomain TDomainListPlus::OnNewDomain() const {
    std::lock_guard<std::mutex> guard(FEventsLock);
    return FOnNewDomain;
}

void TDomainListPlus::SetOnNewDomain(TOnNewDomain value) {
    std::lock_guard<std::mutex> guard(FEventsLock);
    std::swap(FOnNewDomain, value);
}

TDomainListPlus::TQuestionPtr TDomainListPlus::FindQuestion(const std::string& ADomain) const {
    for (const TQuestionPtr& question : FQuestions)
        if (SameText(question->Domain, ADomain)) return question;
    return nullptr;
}

int TDomainListPlus::WaitingCount() const {
    std::lock_guard<std::mutex> guard(FQuestionsLock);
    return FWaiters;
}

void TDomainListPlus::CloseQuestion(const TQuestionPtr& AQuestion, const std::string& ARefusedSite) {
    // The memory may pass its bound by the questions that were already queued when it
    // filled, never more: no new question is put once it is full.
    if (!ARefusedSite.empty()) FRefusedSites.insert(ARefusedSite);
    AQuestion->Closed = true;
    FQuestions.erase(std::remove(FQuestions.begin(), FQuestions.end(), AQuestion), FQuestions.end());
    FQuestionsChanged.notify_all();
}

bool TDomainListPlus::WaitUntilNotPending(const std::string& ADomain) {
    std::unique_lock<std::mutex> guard(FQuestionsLock);
    const TQuestionPtr question = FindQuestion(ADomain);
    if (!question) return true;
    while (!question->Closed) FQuestionsChanged.wait_for(guard, std::chrono::milliseconds(FPendingPollMs));
    return false;
}

TDomainListPlus::TAnswer TDomainListPlus::Question(const TOnConfirmDomain& Confirm, const std::string& APage,
                                                   const std::string& ADomain, const std::string& ASite,
                                                   const TQuestionWait& AWait) {
    std::unique_lock<std::mutex> guard(FQuestionsLock);
    if (FRefusedSites.count(ASite) > 0) {
        // Asking again and again would only wear the user down until a Yes; the settings
        // page stays the way to trust the domain after all.
        guard.unlock();
        HostLog(this, "Trusted domain REFUSED, refused by the user earlier: " + Shown(ADomain), lkWarning);
        return anNo;
    }
    // Looking the domain up and queueing its question is one step, so that requests about
    // the same new domain put exactly one question; the others wait for its answer.
    TQuestionPtr question = FindQuestion(ADomain);
    if (!question && FRefusedSites.size() >= MaxRefusedSites) {
        const bool first = !FRefusedFullLogged;
        FRefusedFullLogged = true;
        guard.unlock();
        if (first)
            HostLog(this, "Trusted domain REFUSED, " + IntToStr(static_cast<int64_t>(MaxRefusedSites)) +
                              " sites refused in this session already; no more questions: " + Shown(ADomain),
                    lkWarning);
        return anNo;
    }
    if (FWaiters >= MaxQuestionWaiters) {
        // Once per time the bound is met: a page inventing origins sends without end.
        const bool first = !FBusyLogged;
        FBusyLogged = true;
        guard.unlock();
        if (first)
            HostLog(this, "Trust question NOT PUT, " + IntToStr(MaxQuestionWaiters) +
                              " requests wait for questions already: " + Shown(ADomain), lkWarning);
        return anBusy;
    }
    if (!question) {
        question = std::make_shared<TQuestion>();
        question->Domain = ADomain;
        FQuestions.push_back(question);
    }
    ++question->Waiters;
    ++FWaiters;
    guard.unlock();
    if (AWait.Waiting) AWait.Waiting(true);
    // Every way out gives the place back, also when the question raised.
    struct TLeave {
        TDomainListPlus* Self;
        const TQuestionWait& Wait;
        ~TLeave() {
            {
                std::lock_guard<std::mutex> lock(Self->FQuestionsLock);
                if (--Self->FWaiters < MaxQuestionWaiters) Self->FBusyLogged = false;
            }
            if (Wait.Waiting) Wait.Waiting(false);
        }
    } leave{this, AWait};
    // Every return lets the lock go first: the place is given back under it.
    std::unique_lock<std::mutex> lock(FQuestionsLock);
    for (;;) {
        if (question->Closed) {
            --question->Waiters;
            lock.unlock();
            return anOthers;
        }
        // One question at a time, in the order they came: never a dialog over another.
        if (!FAsking && FQuestions.front() == question) {
            FAsking = true;
            question->Asking = true;
            lock.unlock();
            return Ask(question, Confirm, APage, ASite);
        }
        // Looked at without the lock: it may ask the system about the connection.
        lock.unlock();
        const bool gone = AWait.Gone && AWait.Gone();
        lock.lock();
        if (gone && !question->Closed) {
            // A question already on the screen stays until answered; one still queued goes
            // with its last waiter.
            if (--question->Waiters == 0 && !question->Asking) CloseQuestion(question, {});
            lock.unlock();
            return anGone;
        }
        if (!question->Closed) FQuestionsChanged.wait_for(lock, std::chrono::milliseconds(FPendingPollMs));
    }
}

TDomainListPlus::TAnswer TDomainListPlus::Ask(const TQuestionPtr& AQuestion, const TOnConfirmDomain& Confirm,
                                              const std::string& APage, const std::string& ASite) {
    // The queue moves on when this question is done with, on every way out.
    struct TDone {
        TDomainListPlus* Self;
        const TQuestionPtr& Question;
        ~TDone() {
            std::lock_guard<std::mutex> lock(Self->FQuestionsLock);
            --Question->Waiters;
            if (!Question->Closed) Self->CloseQuestion(Question, {});
            Self->FAsking = false;
            Self->FQuestionsChanged.notify_all();
        }
    } done{this, AQuestion};
    const std::string& domain = AQuestion->Domain;
    // Decided while it waited: the user trusted the domain, or said No to its site.
    if (HostTrusted(NormalizeDomain(domain, false))) return anOthers;
    {
        std::unique_lock<std::mutex> guard(FQuestionsLock);
        if (FRefusedSites.count(ASite) > 0) {
            guard.unlock();
            HostLog(this, "Trusted domain REFUSED, refused by the user earlier: " + Shown(domain), lkWarning);
            return anNo;
        }
    }
    // A dialog that failed is no answer and is not remembered (TDone closes the question).
    if (!Confirm(APage, domain)) {
        {
            std::lock_guard<std::mutex> guard(FQuestionsLock);
            CloseQuestion(AQuestion, ASite);
        }
        HostLog(this, "Trusted domain CANCELED: " + domain, lkWarning);
        return anNo;
    }
    AddTrusted(domain);
    {
        std::lock_guard<std::mutex> guard(FQuestionsLock);
        CloseQuestion(AQuestion, {});
    }
    HostLog(this, "Trusted domain ADDED: " + domain, lkInfo);
    // Taken now: the window may have gone while its question was open.
    if (TOnNewDomain told = OnNewDomain()) told();
    return anYes;
}

bool TDomainListPlus::ReadValue(const std::string& AText, TWebValueKind AKind, std::optional<TWebOrigin>& AValue) {
    if (AText.empty()) return true;  // an absent value puts no condition
    std::string why;
    AValue = ParseWebOrigin(AText, AKind, &why);
    if (!AValue) HostLog(this, "Trusted domain REFUSED, " + why + ": " + Shown(AText), lkWarning);
    return AValue.has_value();
}

bool TDomainListPlus::CheckDomain(const std::string& AOrigin, const std::string& AReferer) {
    return CheckTrust(AOrigin, AReferer, {}) == trTrusted;
}

TTrust TDomainListPlus::CheckTrust(const std::string& AOrigin, const std::string& AReferer,
                                   const TQuestionWait& AWait) {
    if (AOrigin.empty() && AReferer.empty()) return trRefused;
    std::optional<TWebOrigin> origin, referer;
    if (!ReadValue(AOrigin, wvOrigin, origin) || !ReadValue(AReferer, wvReferer, referer)) return trRefused;
    const TWebOrigin* const values[] = {origin ? &*origin : nullptr, referer ? &*referer : nullptr};
    if (MatchesOrigins(values[0], values[1])) return trTrusted;
    // Another server of this machine under the host's name is no page the user could judge
    // by its name: it never gets a question.
    for (const TWebOrigin* value : values) {
        if (value && value->Host == PluginHostName && !MatchesOrigins(value, nullptr)) {
            HostLog(this, "Trusted domain REFUSED, the host's own name on another port: " +
                              Shown(value == values[0] ? AOrigin : AReferer), lkWarning);
            return trRefused;
        }
    }
    // One copy for the test and the call: the window may clear the event in between.
    const TOnConfirmDomain confirm = OnConfirmDomain();
    if (!confirm) return trRefused;
    // The question shows the page's origin: the path is the page's own to choose. A No
    // covers the page's whole site, whatever its port and sub-domain.
    const TWebOrigin& page = referer ? *referer : *origin;
    switch (Question(confirm, page.Text(), page.Domain(), SiteOfHost(page.Host), AWait)) {
    case anYes:
        return trTrusted;
    case anOthers:
        return MatchesOrigins(values[0], values[1]) ? trTrusted : trRefused;
    case anBusy:
        return trBusy;
    case anGone:
        return trGone;
    case anNo:
        break;
    }
    return trRefused;
}

// ---- TDaemonSettings ----

void TDaemonSettings::InitPort(int value) {
    FPort.store(value);
    FDefaultPort.store(value);
}

void TDaemonSettings::LoadFrom(const TMemIniFile& Ini, const std::string& Section) {
    SetPort(Ini.ReadInteger(Section, "Port", DefaultPort()));
}

void TDaemonSettings::SaveTo(TMemIniFile& Ini, const std::string& Section) { Ini.WriteInteger(Section, "Port", Port()); }

std::string TDaemonSettings::AsText() const { return Format("Port: %d", Port()); }

bool TDaemonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const {
    return Ini.ReadInteger(Section, "Port", DefaultPort()) != Port();
}

bool TDaemonSettings::DiffersFromDefault() const { return Port() != DefaultPort(); }

// ---- TCommonSettings ----

TCommonSettings::TCommonSettings() : FDomainList(std::make_unique<TDomainListPlus>()) {}

std::string TCommonSettings::Domains() const { return FDomainList->DelimitedText(); }

void TCommonSettings::SetDomains(const std::string& value) { FDomainList->ReplaceText(value); }

void TCommonSettings::LoadFrom(const TMemIniFile& Ini, const std::string& Section) {
    SetDomains(Ini.ReadString(Section, "Domains", ""));
}

void TCommonSettings::SaveTo(TMemIniFile& Ini, const std::string& Section) {
    Ini.WriteString(Section, "Domains", Domains());
}

std::string TCommonSettings::AsText() const { return "Domains: " + Domains(); }

bool TCommonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const {
    return Ini.ReadString(Section, "Domains", "") != Domains();
}

bool TCommonSettings::DiffersFromDefault() const { return false; }

// ---- THostSettings ----

THostSettings::THostSettings() : THostSettings(TKXPluginLogerBase::GetIniFileName()) {}

THostSettings::THostSettings(const std::string& iniFileName)
    : FIniFile(std::make_unique<TMemIniFile>(iniFileName)),
      FServer_RPC(std::make_unique<TDaemonSettings>()),
      FServer_SSL(std::make_unique<TDaemonSettings>()),
      FServer(std::make_unique<TCommonSettings>()) {
    SetDefaults();
    // The host runs on its defaults then, and Save leaves the file alone for the whole run.
    if (FIniFile->ReadFailed())
        HostLog(this, "Settings file cannot be read: " + FIniFile->FileName(), lkError, FIniFile->ReadError());
}

THostSettings::~THostSettings() {
    FServer_RPC.reset();
    FServer_SSL.reset();
    FServer.reset();
    FIniFile.reset();
}

std::string THostSettings::LogFileName() const {
    std::lock_guard<std::mutex> guard(FTextLock);
    return FLogFileName;
}

void THostSettings::SetLogFileName(const std::string& value) {
    std::lock_guard<std::mutex> guard(FTextLock);
    FLogFileName = value;
}

namespace {
// THostSettings::TValue, read and written by its type.
using TSettingValue = std::variant<bool, int, std::string>;

TSettingValue ReadIniValue(const TMemIniFile& Ini, const char* Section, const char* Key,
                           const TSettingValue& Default) {
    return std::visit(
        [&](const auto& value) -> TSettingValue {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>) return Ini.ReadBool(Section, Key, value);
            else if constexpr (std::is_same_v<T, int>) return Ini.ReadInteger(Section, Key, value);
            else return Ini.ReadString(Section, Key, value);
        },
        Default);
}

void WriteIniValue(TMemIniFile& Ini, const char* Section, const char* Key, const TSettingValue& Value) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>) Ini.WriteBool(Section, Key, value);
            else if constexpr (std::is_same_v<T, int>) Ini.WriteInteger(Section, Key, value);
            else Ini.WriteString(Section, Key, value);
        },
        Value);
}
}  // namespace

const std::vector<THostSettings::TValueKey>& THostSettings::ValueKeys() {
    static const std::vector<TValueKey> keys = {
        {"Server", "DevMode", false, false, [](const THostSettings& s) -> TValue { return s.DevMode(); },
         [](THostSettings& s, const TValue& v) { s.FDevMode.store(std::get<bool>(v)); }},
        {"Server", "IdleTime", DefaultIdleTime, true, [](const THostSettings& s) -> TValue { return s.IdleTime(); },
         [](THostSettings& s, const TValue& v) { s.SetIdleTime(std::get<int>(v)); }},
        {"Log", "FileName", std::string(), true, [](const THostSettings& s) -> TValue { return s.LogFileName(); },
         [](THostSettings& s, const TValue& v) { s.SetLogFileName(std::get<std::string>(v)); }},
        {"Server", "ProxyMonitor", true, true, [](const THostSettings& s) -> TValue { return s.ProxyMonitor(); },
         [](THostSettings& s, const TValue& v) { s.SetProxyMonitor(std::get<bool>(v)); }},
    };
    return keys;
}

std::vector<THostSettings::TGroup> THostSettings::SettingGroups() const {
    return {{sgHTTP, FServer_RPC.get(), "Server_HTTP"},
            {sgHTTPS, FServer_SSL.get(), "Server_HTTPS"},
            {sgCommon, FServer.get(), "Server"}};
}

void THostSettings::Load() {
    std::lock_guard<TCriticalSection> guard(FFileLock);
    const TMemIniFile& ini = *FIniFile;
    for (const TValueKey& key : ValueKeys()) key.Set(*this, ReadIniValue(ini, key.Section, key.Key, key.Default));
    for (const TGroup& group : SettingGroups()) group.Settings->LoadFrom(ini, group.Section);
}

bool THostSettings::DiffersFromFile() const {
    std::lock_guard<TCriticalSection> guard(FFileLock);
    const TMemIniFile& ini = *FIniFile;
    for (const TValueKey& key : ValueKeys())
        if (ReadIniValue(ini, key.Section, key.Key, key.Default) != key.Get(*this)) return true;
    for (const TGroup& group : SettingGroups())
        if (group.Settings->DiffersFromFile(ini, group.Section)) return true;
    return false;
}

void THostSettings::Save(uint8_t Groups) {
    std::lock_guard<TCriticalSection> guard(FFileLock);
    if (!DiffersFromFile()) return;
    if (FIniFile->ReadFailed()) {
        // Its content is unknown to us: writing ours would lose every section we do not know.
        static const std::string refused = "Settings not saved: the settings file could not be read at start";
        HostLog(this, refused, lkError, FIniFile->FileName());
        throw EIniFileError(refused + ": \"" + FIniFile->FileName() + "\"");
    }
    // Work on a copy so that a failed write leaves the content as the file still holds it.
    TMemIniFile ini(*FIniFile);
    auto selected = [Groups](uint8_t bit) { return Groups == sgAll || (Groups & bit) != 0; };
    if (selected(sgHost))
        for (const TValueKey& key : ValueKeys())
            if (key.Saved) WriteIniValue(ini, key.Section, key.Key, key.Get(*this));
    for (const TGroup& group : SettingGroups())
        if (selected(group.Bit)) group.Settings->SaveTo(ini, group.Section);
    ini.UpdateFile();
    *FIniFile = std::move(ini);
}

bool THostSettings::DiffersFromDefault() const {
    return IdleTime() != DefaultIdleTime || !ProxyMonitor() || FServer_RPC->DiffersFromDefault() ||
           FServer_SSL->DiffersFromDefault() || FServer->DiffersFromDefault();
}

void THostSettings::SetDefaults() {
    for (const TValueKey& key : ValueKeys()) key.Set(*this, key.Default);
    FServer_RPC->InitPort(DefaultHTTPPort);
    FServer_SSL->InitPort(DefaultHTTPSPort);
}

void THostSettings::LogCurrentSettings() const {
    std::string text = Format("HTTP %s\r\nHTTPS %s\r\n%s\r\nIdle time: %d сек.\r\nProxy Monitor: %s",
                              FServer_RPC->AsText().c_str(), FServer_SSL->AsText().c_str(),
                              FServer->AsText().c_str(), IdleTime(), ProxyMonitor() ? "True" : "False");
    std::string logName = LogFileName();
    if (!logName.empty()) text += "\r\nLog File Name: " + logName;
    if (DevMode()) text += "\r\nDeveloper mode ON!";
    HostLog(this, "Current settings", lkInfo, text);
}
