#include "log/ICTracer.h"

#include "platform/Strings.h"
#include "system/KXSysTools_v20_2.h"

TICTracer::TICTracer(const std::string& ALogType, const std::string& AHeaderID)
    : FLogType(ALogType), FHeaderID(AHeaderID) {
    // Dispatched on the actual class when a file is created, so a derived header is used.
    SetOnNewFile([this](TKXLoger* Sender, TFileStream& Stream) { WriteHeader(Sender, Stream); });
    FFullName = ExeFileName();
    if (StartsText("\\\\?\\", FFullName)) FFullName.erase(0, 4);
    FVersion = GetFileVersion(FFullName);
    FBuildTime = FormatDateTime("yyyy.mm.dd hh:nn:ss", FileDate(FFullName));
    SetOnError([this](TKXLoger* Sender, const std::exception& E) { WriteErrorLog(Sender, E); });
}

TICTracer::~TICTracer() {
    // The handlers point at this object: drain while it is still whole.
    Shutdown();
}

std::string TICTracer::GetHeader() {
    std::string text;
    text += FLogType + ":" + LineEnd;
    text += "  LogType:      " + FLogType + LineEnd;
    text += "  Full name:    " + FFullName + LineEnd;
    text += "  Version:      " + FVersion + LineEnd;
    text += "  Build time:   " + FBuildTime + LineEnd;
    text += "  ID:           " + FHeaderID + LineEnd;
    return text;
}

void TICTracer::WriteHeader(TKXLoger* Sender, TFileStream& Stream) {
    std::string text;
    if (FOnGetHeader)
        FOnGetHeader(this, text);
    else
        text = GetHeader();
    std::string record = FormatTime(Now()) + VersionInfo + "\\" + std::to_string(text.size()) + LineEnd;
    record += text;
    Stream.Write(record);
}

std::string TICTracer::FormatPart(const std::string& Label, const std::string& Value) {
    std::string part;
    part.reserve(Label.size() + Value.size() + 4);
    AppendPart(part, Label, Value);
    return part;
}

void TICTracer::AppendPart(std::string& Out, std::string_view Label, std::string_view Value) {
    Out += '[';
    Out += Label;
    Out += LabelSeparator;
    Out += Value;
    Out += ']';
}

std::string TICTracer::FormatEntryHead(const std::string& TraceIDText, const std::string& DataIDText, int Size) {
    std::string head = FormatTime(Now());
    if (!TraceIDText.empty()) {
        head += FormatPart(TraceID, TraceIDText);
    } else if (FOnGetTraceID) {
        std::string text;
        FOnGetTraceID(this, text);
        head += FormatPart(TraceID, text);
    }
    if (!DataIDText.empty()) {
        if (Size > 0)
            head += FormatPart(DataID, DataIDText) + std::to_string(Size) + LineEnd;
        else
            head += DataIDText + LineEnd;
    } else {
        if (Size > 0) head += std::to_string(Size);
        head += LineEnd;
    }
    return head;
}

void TICTracer::WriteEntry(const std::string& Head, const void* Data, int64_t Length) {
    if (!Active()) return;
    TKXLockGuard hold(*this);
    // A final failure of the previous record may have switched the log off meanwhile.
    if (!Active()) return;
    WriteBuffer(Head.data(), static_cast<int64_t>(Head.size()));
    if (Length > 0) {
        WriteBuffer(Data, Length);
        WriteBuffer(LineEnd, 2);
    }
    if (Synchronous()) Writer()->Flush();
}

std::string TICTracer::FormatTime(TDateTime Moment) {
    // "[yyyy.mm.dd hh:nn:ss:zzz]", written digit by digit: every entry starts with it, and
    // the general pattern formatter costs as much as the rest of the record.
    const TDateTimeParts t = DecodeDateTime(Moment);
    char text[] = "[0000.00.00 00:00:00:000]";
    auto put = [&text](size_t at, int value, int digits) {
        for (size_t i = at + static_cast<size_t>(digits); i-- > at; value /= 10)
            text[i] = static_cast<char>('0' + value % 10);
    };
    put(1, t.year, 4);
    put(6, t.month, 2);
    put(9, t.day, 2);
    put(12, t.hour, 2);
    put(15, t.minute, 2);
    put(18, t.second, 2);
    put(21, t.millisecond, 3);
    return std::string(text, sizeof text - 1);
}

std::string TICTracer::FormatValue(const std::string& Name, const std::string& Value, const std::string& Indent) {
    std::string out;
    AppendValue(out, Name, Value, Indent);
    return out;
}

void TICTracer::AppendValue(std::string& Out, std::string_view Name, std::string_view Value, std::string_view Indent) {
    Out += Name;
    if (Value.find(LineEnd) == std::string_view::npos) {
        Out += ": ";
        Out += Value;
        return;
    }
    const std::string indented = PrefixLines(Value, Indent, LineEnd);
    Out += ":#";
    Out += std::to_string(Indent.size());
    Out += '\\';
    Out += std::to_string(indented.size());
    Out += LineEnd;
    Out += indented;
}

std::string TICTracer::ErrorLogFileName() const {
    return ExpandPathVars("%Temp%\\Kexo\\" + ClassName() + "\\Error.log");
}

void TICTracer::WriteErrorLog(TKXLoger* Sender, const std::exception& E) {
    try {
        std::string path = ErrorLogFileName();
        const std::string dir = ExtractFileDir(NormalizePath(path));
        if (!ForceDirectories(dir)) return;
        // The error log follows the log's own rules: no folder another user can replace,
        // no link (AppendLineToFile opens only a file of the user's own).
        std::string why;
        if (!IsPrivateFolderPath(dir, why)) return;
        AppendLineToFile(
            path, FormatTime(Now()) + "->Error write to file \"" + CurrentFileName() + "\" : " + ExceptionMessage(E));
    } catch (...) {
        // The error log is the last resort: a failure here has nowhere left to go.
    }
}
