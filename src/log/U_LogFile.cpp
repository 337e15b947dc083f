#include "log/U_LogFile.h"

#include <memory>

#include "platform/Strings.h"
#include "system/U_SystemLog.h"

namespace {

// Texts and details carry bytes of the network (request lines, headers, bodies) and of
// plugin replies. A line of the log ends only with CR LF, and an entry's own CR LF pairs are
// counted or indented; a bare CR or LF would let a client start a line of its own that reads
// like an entry of the host. Such a byte is written visibly instead, as \x0D or \x0A.
// Gives Text itself, not a copy, when it holds no CR or LF (the common case).
const std::string& WithoutBareLineBreaks(const std::string& Text, std::string& out) {
    if (Text.find_first_of("\r\n") == std::string::npos) return Text;
    out.clear();
    out.reserve(Text.size() + 8);
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += "\\x" + IntToHex(static_cast<unsigned char>(c), 2);
        } else {
            out += c;
        }
    }
    return out;
}

// Never freed: a late report from a thread that outlives the finish must still find it,
// and a report made before this unit's statics are set up must find it too.
TCriticalSection& LogLock() {
    static TCriticalSection* const lock = new TCriticalSection;
    return *lock;
}

// Shared so that a report already inside the object keeps it alive through a finish.
std::shared_ptr<THostLoger> HostLogObject;
bool Finished = false;

void SystemReport(const TObject* Sender, const std::string& Text, TSystemLogKind Kind, const std::string& Detail) {
    HostLog(Sender, Text, Kind == slkError ? lkError : lkInfo, Detail);
}

// The layer below reports through its hook: installed with the log object, so that whatever
// started the host log (the program entry, or the first report) also hears the system units.
void CreateHostLogObject() {
    if (HostLogObject) return;
    HostLogObject = std::make_shared<THostLoger>();
    SetSystemLogHook(&SystemReport);
}

std::shared_ptr<THostLoger> AcquireHostLog() {
    std::lock_guard<TCriticalSection> hold(LogLock());
    if (Finished) return nullptr;
    CreateHostLogObject();
    return HostLogObject;
}

}  // namespace

TCriticalSection& HostLogLock() { return LogLock(); }

bool LogFinished() {
    std::lock_guard<TCriticalSection> hold(LogLock());
    return Finished;
}

void InitHostLog() {
    std::lock_guard<TCriticalSection> hold(LogLock());
    Finished = false;
    CreateHostLogObject();
}

THostLoger* GetHostLog() {
    try {
        return AcquireHostLog().get();
    } catch (...) {
        return nullptr;
    }
}

void HostLog(const TObject* Sender, const std::string& Text, TLogKind Kind, const std::string& Detail) {
    try {
        std::shared_ptr<THostLoger> log = AcquireHostLog();
        if (!log || !log->IsActive()) return;
        if (Kind == lkNone) return;
        TKXNames names;
        std::string shownDetail, shownText;
        if (!Detail.empty()) names.push_back(WithoutBareLineBreaks(Detail, shownDetail));
        const std::string& text = WithoutBareLineBreaks(Text, shownText);
        if (Kind == lkError)
            log->TraceError(Sender, text, names, {});
        else
            log->TraceMessage(Sender, text, names, {});
    } catch (...) {
        // Reporting must never break the reporter.
    }
}

void HostLogException(const TObject* Sender, const std::string& Text, const std::exception& E) {
    try {
        HostLog(Sender, ExceptionReportText(Text, E), lkError);
    } catch (...) {
    }
}

void FinishHostLog() {
    std::shared_ptr<THostLoger> log;
    {
        std::lock_guard<TCriticalSection> hold(LogLock());
        if (Finished) return;
        Finished = true;
        log = std::move(HostLogObject);
        HostLogObject.reset();
        if (log) {
            try {
                log->TraceMessage(nullptr, "LOG FINISH!");
            } catch (...) {
            }
        }
    }
    // Freed here unless a report still inside the object holds it; then by that report.
    log.reset();
}
