// The trusted domains: the list the workers match requests against, and the bookkeeping
// that puts one trust question at a time and remembers the sites refused in the session.

#include <algorithm>
#include <chrono>

#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

namespace {
// A text for the log: control characters as \xHH, in double quotes so that blanks show.
std::string Shown(std::string_view s) { return "\"" + EscapeControlChars(s) + "\""; }
}  // namespace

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
            HostLog(this,
                    "Trusted domain REFUSED, " + IntToStr(static_cast<int64_t>(MaxRefusedSites)) +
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
            HostLog(this,
                    "Trust question NOT PUT, " + IntToStr(MaxQuestionWaiters) +
                        " requests wait for questions already: " + Shown(ADomain),
                    lkWarning);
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
            HostLog(this,
                    "Trusted domain REFUSED, the host's own name on another port: " +
                        Shown(value == values[0] ? AOrigin : AReferer),
                    lkWarning);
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
        case anYes: return trTrusted;
        case anOthers: return MatchesOrigins(values[0], values[1]) ? trTrusted : trRefused;
        case anBusy: return trBusy;
        case anGone: return trGone;
        case anNo: break;
    }
    return trRefused;
}
