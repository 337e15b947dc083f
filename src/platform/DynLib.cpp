#include "platform/DynLib.h"

#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"

namespace {
struct TLastError {
    int code = 0;
    std::string message;
};

// The loader's text is per thread and may be gone once read, so it is kept here for the
// callers that report it after more calls of their own.
thread_local TLastError LastError;
}  // namespace

void DynLibSetLastError(int code, std::string message) {
    LastError.code = code;
    LastError.message = std::move(message);
}

std::string DynLibProgramFolderCandidate(std::string_view fileName) {
    std::string name = NormalizePath(fileName);
    if (name.empty() || name.find('/') != std::string::npos) return {};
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

std::string DynLibLastErrorMessage() { return LastError.message; }

std::string DynLibErrorMessage(int code) {
    if (code != 0) return SysErrorMessage(code);
    if (!LastError.message.empty()) return LastError.message;
    return SysErrorMessage(LastError.code);
}

void TDynLibBinder::Missing(std::string_view name) {
    FError = "Function " + std::string(name) + " not found: " + DynLibLastErrorMessage();
}
