/*
 * Formats trace records for a plugin and hands them to a tracer that writes them synchronously to
 * a log file named in an ini file. The plugin logger creates its tracer once. On the first report,
 * Open reads the file name from the ini file and switches the tracer on; a missing name leaves the
 * logger silent for the rest of the run. Each Trace call builds a head line (time, object, thread
 * id, entry type, object info, body length) and a body of value and parameter lines, then writes
 * both in one WriteEntry. Per-thread caches spare most records from formatting the thread id and
 * the sender's address again.
 */
#include "log/KXPluginLogerBase.h"

#include <algorithm>

#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "system/KXSysTools_v20_2.h"

namespace {

// Indexed by the numeric value of TKXLogerTraceType. TraceTypeToString drops the first two
// characters, so "ttError" is written as "Error".
constexpr const char* TraceTypeNames[] = {
    "ttStartExecFunction", "ttEndExecFunction", "ttMessage", "ttError",
    "ttSetProperty",       "ttGetProperty",     "ttCreate",  "ttDestroy",
};

const std::string Indent1 = " ";

// "0x" and the calling thread's id; asking the kernel once per thread keeps a system call
// out of every record. (Thread-local texts are TFixedText: nothing to free when the thread
// ends.)
std::string_view ThreadIDText() {
    thread_local TFixedText<24> text;
    if (text.Empty()) text.Assign("0x" + IntToHex(CurrentThreadID(), 4));
    return text.View();
}

// The hex text of an object's address. The entries of one thread mostly name the same
// sender one after the other, and formatting the number showed in every record: the
// thread remembers the last one.
std::string_view AddressText(const TObject* Obj) {
    thread_local const TObject* last = nullptr;
    thread_local TFixedText<24> text;
    // Formatted again when the sender changes, or on the thread's first call. Empty covers a first
    // sender that is null, which equals the initial last.
    if (Obj != last || text.Empty()) {
        text.Assign(IntToHex(reinterpret_cast<uintptr_t>(Obj), 4));
        last = Obj;
    }
    return text.View();
}

}  // namespace

std::string TraceTypeToString(TKXLogerTraceType TraceType) {
    const size_t index = static_cast<size_t>(TraceType);
    // A value outside the table throws rather than reading past its end.
    if (index >= std::size(TraceTypeNames)) {
        throw EKXPluginLoger(Format("Wrong TraceType %d on TraceTypeToString", static_cast<int>(TraceType)));
    }
    // The +2 skips the "tt" prefix.
    return std::string(TraceTypeNames[index] + 2);
}

// ---- TPluginICTracer ----

TPluginICTracer::~TPluginICTracer() {
    // A file created while draining must still get the full header.
    Shutdown();
}

std::string TPluginICTracer::GetHeader() {
    // The base header, followed by two lines naming the computer and the operating system.
    std::string text = TICTracer::GetHeader();
    text += "  Host Name:    " + ComputerName() + LineEnd;
    text += "  OS Version:   " + OSDescription() + LineEnd;
    return text;
}

// ---- TKXPluginLogerBase ----

TKXPluginLogerBase::TKXPluginLogerBase() {
    // A constructor dispatches to the class being built: this is always our own tracer.
    FTracer = CreateTracer();
    // Every use of FTracer checks it for null. Error action 1 keeps a failure as LastError, and
    // synchronous mode writes on the reporting thread, so no writer thread is started. With
    // DeactivateOnError a failure switches tracing off for good, because Open never runs twice.
    if (FTracer) {
        FTracer->SetErrorAction(1);
        FTracer->SetSynchronous(true);
        FTracer->SetDeactivateOnError(true);
    }
}

TKXPluginLogerBase::~TKXPluginLogerBase() { FTracer.reset(); }

std::unique_ptr<TICTracer> TKXPluginLogerBase::CreateTracer() {
    return std::make_unique<TPluginICTracer>("KexoPluginTracer", std::to_string(ProgramModuleHandle()));
}

// Opens on the first call. Returns false without a tracer, when no file name was found, or after a
// failure switched the tracer off.
bool TKXPluginLogerBase::IsActive() {
    if (!FTracer) return false;
    if (!Opened()) Open();
    return Opened() && FTracer->Active();
}

void TKXPluginLogerBase::Open() {
    if (Opened()) return;
    // Two threads making their first report at once open the log once.
    TKXLockGuard hold(*this);
    if (Opened()) return;
    // Marks the logger opened on every way out below, throws included. An ini file with no name,
    // or a start that failed, is not looked at again on later reports.
    struct TMarkOpened {
        std::atomic<bool>& Flag;
        ~TMarkOpened() { Flag.store(true, std::memory_order_release); }
    } mark{FOpened};
    // A tracer already switched on elsewhere keeps its file.
    if (!FTracer || FTracer->Active()) return;
    std::string name = GetLogFileName();
    if (name.empty()) return;
    SetTracerFileName(name);
    FTracer->SetActive(true);
}

std::string TKXPluginLogerBase::IniFileNameFor(const std::string& ProgramFile) {
    std::string program = ProgramFile;
    // Drops the Windows long-path prefix so that the ini name built beside the program is an
    // ordinary path.
    if (StartsText("\\\\?\\", program)) program.erase(0, 4);
    std::string beside = ChangeFileExt(program, ".ini");
    // Example: a program "C:\App\Tool.exe" uses "C:\App\Tool.ini" when that exists. Otherwise it
    // uses Tool.ini in the expanded PluginIniFolder, whether that file exists or not.
    if (FileExists(beside)) return beside;
    std::string folder = IncludeTrailingPathDelimiter(ExpandPathVars(PluginIniFolder));
    return NormalizePath(folder + ExtractFileName(beside));
}

std::string TKXPluginLogerBase::GetIniFileName() {
    // Worked out once per process. The local static is initialised only once, even when threads
    // race to the first call.
    static const std::string name = IniFileNameFor(ExeFileName());
    return name;
}

std::string TKXPluginLogerBase::GetIniSection() { return "Log"; }

std::string TKXPluginLogerBase::GetIniKey() { return "FileName"; }

std::string TKXPluginLogerBase::GetLogFileName() {
    try {
        std::string ini = GetIniFileName();
        // A missing ini file, a missing key or any failure yields an empty name, which Open takes
        // as logging off.
        if (!FileExists(ini)) return {};
        return IniReadString(ini, GetIniSection(), GetIniKey(), "");
    } catch (...) {
        return {};
    }
}

void TKXPluginLogerBase::SetTracerFileName(const std::string& Name) {
    // A name given while the tracer is active is ignored, so the file stays the same while the
    // tracer runs.
    if (Name.empty() || !FTracer || FTracer->Active()) return;
    // Variables are replaced here, once: the file is decided once per run, not by date.
    FTracer->SetFileName(NormalizePath(ExpandPathVars(Name)));
}

std::string TKXPluginLogerBase::TracerFileName() const { return FTracer ? FTracer->FileName() : std::string(); }

std::string TKXPluginLogerBase::GetObjectText(const TObject* Obj) {
    if (!Obj) return {};
    // Example: a sender of class TButton at address 0x1A2B gives "TButton(0x1A2B)".
    std::string text = Obj->ClassName() + "(0x";
    text += AddressText(Obj);
    return text += ")";
}

namespace {
// The ObjectInfo value for an object text ("" without an object).
std::string ObjectParamOf(const std::string& objectText) {
    return objectText.empty() ? std::string() : "Object=\"" + objectText + "\"";
}
}  // namespace

std::string TKXPluginLogerBase::GetObjectParam(const TObject* Obj) { return ObjectParamOf(GetObjectText(Obj)); }

std::string TKXPluginLogerBase::FormatArgValue(const TVarRec& V) {
    switch (V.VType()) {
        case TVarRec::vtObject: return GetObjectParam(V.AsObject());
        case TVarRec::vtPointer:
            try {
                // Only an address whose object the caller named counts as a live object:
                // arbitrary memory cannot be examined safely.
                if (V.AsObject()) return GetObjectParam(V.AsObject());
                return "Pointer(" + IntToHex(reinterpret_cast<uintptr_t>(V.AsPointer()), 8) + ")";
            } catch (...) {
                return {};
            }
        default: return ValueToText(V);
    }
}

std::string TKXPluginLogerBase::FormatParams(const TKXNames& Names, const TKXValues& Values) {
    std::string out;
    // Example: names {"A"} with three values give lines A, Param2 and Param3. A name without a
    // value gets an empty value.
    const size_t count = std::max(Names.size(), Values.size());
    for (size_t i = 0; i < count; ++i) {
        std::string name = i < Names.size() ? Names[i] : "Param" + std::to_string(i + 1);
        std::string value = i < Values.size() ? FormatArgValue(Values[i]) : std::string();
        TICTracer::AppendValue(out, name, value, Indent1);
        out += LineEnd;
    }
    return out;
}

TKXPluginLogerBase::TRecord TKXPluginLogerBase::BuildRecord(const TObject* Sender, TKXLogerTraceType TraceType,
                                                            const std::string& Text, const TKXNames& Names,
                                                            const TKXValues& Values) {
    const std::string objectText = GetObjectText(Sender);

    std::string typeText;
    // Function and property entries add the caller's Text to the type name. Messages and errors
    // carry Text in the body instead.
    switch (TraceType) {
        case ttStartExecFunction:
        case ttEndExecFunction:
        case ttSetProperty:
        case ttGetProperty: typeText = TraceTypeToString(TraceType) + " " + Text; break;
        case ttMessage:
        case ttError: typeText = TraceTypeToString(TraceType); break;
        case ttCreate:
        case ttDestroy:
            typeText = TraceTypeToString(TraceType);
            // Without a sender there is no class to name.
            if (Sender) typeText += " " + Sender->ClassName();
            break;
        default: break;
    }

    TRecord r;
    std::string& body = r.Body;
    auto valueLine = [&body](std::string_view name, std::string_view value) {
        TICTracer::AppendValue(body, name, value, {});
        body += LineEnd;
    };
    // Only the first value is used here: the result of a function end or a property read, or the
    // value of a property write.
    switch (TraceType) {
        case ttEndExecFunction:
        case ttGetProperty:
            if (!Values.empty()) valueLine("Result", FormatArgValue(Values[0]));
            break;
        case ttSetProperty:
            if (!Values.empty()) valueLine("Value", FormatArgValue(Values[0]));
            break;
        case ttMessage:
        case ttError:
            if (!Text.empty()) valueLine("Value", Text);
            break;
        default: break;
    }
    // Function starts, messages, errors and creations also list every name and value as an
    // indented Params block.
    switch (TraceType) {
        case ttStartExecFunction:
        case ttMessage:
        case ttError:
        case ttCreate: {
            std::string params = FormatParams(Names, Values);
            if (!params.empty()) TICTracer::AppendValue(body, "Params", params, Indent1);
            break;
        }
        default: break;
    }

    // Built in place: a record is made for every entry.
    std::string& head = r.Head;
    head = TICTracer::FormatTime(Now());
    // Reserves room up front with a rough bound, so the appends below rarely grow the head again.
    head.reserve(head.size() + 2 * objectText.size() + typeText.size() + ThreadIDText().size() + 80);
    if (!objectText.empty()) TICTracer::AppendPart(head, TraceID, objectText);
    TICTracer::AppendPart(head, ThreadID, ThreadIDText());
    TICTracer::AppendPart(head, DataID, typeText);
    TICTracer::AppendPart(head, ObjectInfo, ObjectParamOf(objectText));
    // The head ends with the body's length in bytes when there is a body. An entry without a body
    // has no number there.
    if (!body.empty()) head += std::to_string(body.size());
    head += LineEnd;
    return r;
}

void TKXPluginLogerBase::Trace(const TObject* Sender, TKXLogerTraceType TraceType, const std::string& Text,
                               const TKXNames& Names, const TKXValues& Values) {
    // Checked first, so an inactive logger builds no record.
    if (!IsActive()) return;
    TRecord r = BuildRecord(Sender, TraceType, Text, Names, Values);
    // Head and body go to the tracer in a single call, as one entry.
    FTracer->WriteEntry(r.Head, r.Body.data(), static_cast<int64_t>(r.Body.size()));
}

void TKXPluginLogerBase::TraceMessage(const TObject* Sender, const std::string& Text) {
    if (IsActive()) Trace(Sender, ttMessage, Text, {}, {});
}

void TKXPluginLogerBase::TraceMessage(const TObject* Sender, const std::string& Text, const TKXNames& Names,
                                      const TKXValues& Values) {
    if (IsActive()) Trace(Sender, ttMessage, Text, Names, Values);
}

void TKXPluginLogerBase::TraceError(const TObject* Sender, const std::string& Text) {
    if (IsActive()) Trace(Sender, ttError, Text, {}, {});
}

void TKXPluginLogerBase::TraceError(const TObject* Sender, const std::string& Text, const TKXNames& Names,
                                    const TKXValues& Values) {
    if (IsActive()) Trace(Sender, ttError, Text, Names, Values);
}

void TKXPluginLogerBase::TraceStart(const TObject* Sender, const std::string& Text) {
    if (IsActive()) Trace(Sender, ttStartExecFunction, Text, {}, {});
}

void TKXPluginLogerBase::TraceStart(const TObject* Sender, const std::string& Text, const TKXNames& Names,
                                    const TKXValues& Values) {
    if (IsActive()) Trace(Sender, ttStartExecFunction, Text, Names, Values);
}

void TKXPluginLogerBase::TraceResult(const TObject* Sender, const std::string& Text, const TVarRec& Value) {
    // The single value becomes the body's Result line. ttEndExecFunction entries list no Params.
    if (IsActive()) Trace(Sender, ttEndExecFunction, Text, {}, {Value});
}
