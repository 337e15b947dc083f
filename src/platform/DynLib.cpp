#include "platform/DynLib.h"

#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"

namespace {
// The loader's text is per thread and may be gone once read, so it is kept here for the
// callers that report it after more calls of their own (cut at 2 KB; nothing in it to free
// when the thread ends, see TFixedText).
struct TLastError {
    int code = 0;
    TFixedText<2048> message;
};
thread_local TLastError LastError;
}  // namespace

void DynLibSetLastError(int code, std::string_view message) {
    LastError.code = code;
    LastError.message.Assign(message);
}

std::string DynLibProgramFolderCandidate(std::string_view fileName) {
    std::string name = NormalizePath(fileName);
    if (name.empty() || name.find(PathDelim) != std::string::npos) return {};
    std::string program;
    try {
        program = ProgramFileName();
    } catch (const std::exception&) {
        return {};
    }
    std::string folder = ExtractFilePath(program);
    return folder.empty() ? std::string() : folder + name;
}

int DynLibLastErrorCode() { return LastError.code; }

std::string DynLibLastErrorMessage() { return std::string(LastError.message.View()); }

std::string DynLibErrorMessage(int code) {
    if (code != 0) return SysErrorMessage(code);
    if (!LastError.message.Empty()) return DynLibLastErrorMessage();
    return SysErrorMessage(LastError.code);
}

void TDynLibBinder::Missing(std::string_view name) {
    FError = "Function " + std::string(name) + " not found: " + DynLibLastErrorMessage();
}
