#include "platform/Files.h"

#include <cstdio>

#include "platform/win32/Win32.h"

// Every file the host opens lets others read, write, rename and delete it while it is open
// (a log being read in an editor, the settings file replaced by MoveFileExW while another
// thread still reads it); a file another program holds without sharing gives that
// program's refusal (ERROR_SHARING_VIOLATION) to the caller.

namespace {
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Names tried for the temporary file of an atomic write before giving up: each is random,
// so this many clashes in a row mean something is wrong with the folder.
constexpr int MaxTempNameAttempts = 100;
// A temporary file of a replace older than this was left by a writer that died between
// creating and renaming it.
constexpr int StaleTempFileSeconds = 60;

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool Attributes(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

int64_t FileTimeTicks(const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD code = GetLastError()) {
    throw EFileError(static_cast<int>(code), what + " \"" + path + "\"");
}

// Opens (creating when missing) a file the host writes: a regular file, never a link in its
// place (a reparse point is opened as itself and refused), with sharing as above. The size
// the check read goes to `size` when given.
HANDLE OpenOwnFile(const std::string& path, DWORD access, const char* what, int64_t* size = nullptr) {
    HANDLE h = CreateFileW(WidePath(path).c_str(), access, ShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail(what, path);
    BY_HANDLE_FILE_INFORMATION info{};
    std::string refusal;
    DWORD code = 0;
    if (!GetFileInformationByHandle(h, &info)) {
        code = GetLastError();
    } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        code = ERROR_ACCESS_DENIED, refusal = " (not a regular file)";
    } else if (info.nNumberOfLinks > 1) {
        code = ERROR_ACCESS_DENIED,
        refusal = " (it has other names: " + std::to_string(info.nNumberOfLinks) + " links)";
    }
    if (code != 0) {
        CloseHandle(h);
        throw EFileError(static_cast<int>(code), std::string(what) + " \"" + path + "\"" + refusal);
    }
    if (size) *size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return h;
}

void WriteAll(HANDLE h, const void* data, size_t count, const std::string& what, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) Fail(what, path);
        p += written;
        count -= written;
    }
}

// Removes the temporary files of earlier replaces of `path` that their writers left.
void RemoveStaleTempFiles(const std::string& path) {
    const std::string folder = ExtractFilePath(path);
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(WidePath(path + ".tmp-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const int64_t limit = FileTimeTicks(now) - StaleTempFileSeconds * 10000000LL;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && FileTimeTicks(found.ftLastWriteTime) < limit)
            DeleteFileW(WidePath(folder + Utf8(found.cFileName)).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
}  // namespace

std::wstring WidePath(std::string_view path) { return Wide(NormalizePath(path)); }

bool IsNotFoundError(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
int FileTooLongError() { return ERROR_FILE_TOO_LARGE; }

std::string ExpandFileName(std::string_view path) {
    const std::wstring wide = WidePath(path.empty() ? std::string_view(".") : path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return NormalizePath(path);
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(m);
    return NormalizePath(Utf8(full));
}

bool FileExists(std::string_view fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(fileName, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view dirName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return Attributes(dirName, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> FindFilesRecursive(std::string_view dirName) {
    std::vector<std::string> result;
    std::vector<std::string> pending{ExcludeTrailingPathDelimiter(NormalizePath(dirName))};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(WidePath(dir + PathDelim + "*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring_view name(found.cFileName);
            if (name == L"." || name == L"..") continue;
            const std::string full = dir + PathDelim + Utf8(name);
            // A folder link is not followed: a loop of them would never end.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                pending.push_back(full);
            else
                result.push_back(full);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return result;
}

int64_t FileSize(std::string_view fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Attributes(fileName, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool ForceDirectories(std::string_view dirName) {
    const std::string dir = ExcludeTrailingPathDelimiter(NormalizePath(dirName));
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    const std::string parent = ExtractFileDir(dir);
    if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
    // A new folder inherits the access list of its parent: under the user's profile
    // (%AppData%, %Temp%) that is the user's alone.
    if (CreateDirectoryW(WidePath(dir).c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && DirectoryExists(dir);
}

bool IsPrivateFolderPath(std::string_view dir, std::string& why) {
    // Windows keeps a user's folders private through their access lists, which the profile
    // sets up; what is looked at here is that the path leads through real folders and no
    // link on it sends the files somewhere else.
    why.clear();
    std::string path = ExcludeTrailingPathDelimiter(ExpandFileName(dir.empty() ? std::string_view(".") : dir));
    for (;;) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!Attributes(path, data)) {
            why = "Folder \"" + path + "\" cannot be examined: " + SysErrorMessage(static_cast<int>(GetLastError()));
            return false;
        }
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            why = "\"" + path + "\" is not a folder";
            return false;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            why = "Folder \"" + path + "\" is a link";
            return false;
        }
        const std::string parent = ExcludeTrailingPathDelimiter(ExtractFileDir(path));
        if (parent.empty() || parent == path || parent.back() == ':') return true;
        path = parent;
    }
}

bool IsOwnPrivateFolder(std::string_view dir) {
    std::string why;
    return !dir.empty() && DirectoryExists(dir) && IsPrivateFolderPath(dir, why);
}

bool DeleteFile(std::string_view fileName) { return DeleteFileW(WidePath(fileName).c_str()) != 0; }

void AppendToFile(std::string_view fileName, std::string_view bytes) {
    const std::string path = NormalizePath(fileName);
    HANDLE h = OpenOwnFile(path, FILE_APPEND_DATA | SYNCHRONIZE, "Cannot open file");
    try {
        WriteAll(h, bytes.data(), bytes.size(), "Cannot write file", path);
    } catch (...) {
        CloseHandle(h);
        throw;
    }
    CloseHandle(h);
}

void WriteFileAtomic(std::string_view fileName, std::string_view bytes) {
    const std::string path = NormalizePath(fileName);
    std::string why;
    if (!IsPrivateFolderPath(ExtractFileDir(path), why))
        throw EFileError(ERROR_ACCESS_DENIED, "Cannot replace file \"" + path + "\": " + why);
    std::string tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < MaxTempNameAttempts && h == INVALID_HANDLE_VALUE; ++i) {
        tmp = path + ".tmp-" + RandomNameSuffix();
        h = CreateFileW(WidePath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) Fail("Cannot create file", path);
    auto discard = [&](const char* what) {
        const DWORD code = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // The temporary file is a whole copy of the new content: it must not stay behind.
        DeleteFileW(WidePath(tmp).c_str());
        Fail(what, path, code);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) discard("Cannot write file");
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(h)) discard("Cannot write file");
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(WidePath(tmp).c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        discard("Cannot replace file");
    RemoveStaleTempFiles(path);
}

bool FileAgeLocal(std::string_view fileName, TDateTime& result) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Attributes(fileName, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // File times count 100 ns steps from 1601-01-01.
    const int64_t sinceUnix = FileTimeTicks(data.ftLastWriteTime) - 116444736000000000LL;
    result = UnixToLocalDateTime(sinceUnix / 10000000, static_cast<int>(sinceUnix % 10000000) * 100);
    return true;
}

// ---- TFileStream ----

TFileStream::TFileStream(std::string_view fileName, Mode mode) : FFileName(NormalizePath(fileName)) {
    HANDLE h = INVALID_HANDLE_VALUE;
    switch (mode) {
        case Mode::Create:
            h = OpenOwnFile(FFileName, GENERIC_READ | GENERIC_WRITE, "Cannot create file");
            if (!SetEndOfFile(h)) {
                const DWORD code = GetLastError();
                CloseHandle(h);
                Fail("Cannot create file", FFileName, code);
            }
            FOpenedSize = 0;
            break;
        case Mode::Append:
            // Without FILE_WRITE_DATA every write goes to the end of the file.
            h = OpenOwnFile(FFileName, GENERIC_READ | FILE_APPEND_DATA, "Cannot open file", &FOpenedSize);
            break;
        default: {
            const DWORD access = mode == Mode::OpenRead    ? GENERIC_READ
                                 : mode == Mode::OpenWrite ? GENERIC_WRITE
                                                           : GENERIC_READ | GENERIC_WRITE;
            h = CreateFileW(WidePath(FFileName).c_str(), access, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) Fail("Cannot open file", FFileName);
        }
    }
    FHandle = reinterpret_cast<intptr_t>(h);
}

TFileStream::~TFileStream() { Close(); }

void TFileStream::Close() {
    if (FHandle != -1) {
        CloseHandle(AsHandle(FHandle));
        FHandle = -1;
    }
}

void TFileStream::Write(const void* data, size_t count) {
    if (FHandle == -1) throw EFileError(ERROR_INVALID_HANDLE, "Stream write error \"" + FFileName + "\"");
    WriteAll(AsHandle(FHandle), data, count, "Stream write error", FFileName);
}

size_t TFileStream::Read(void* data, size_t count) {
    if (FHandle == -1) throw EFileError(ERROR_INVALID_HANDLE, "Stream read error \"" + FFileName + "\"");
    DWORD got = 0;
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (!ReadFile(AsHandle(FHandle), data, chunk, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        Fail("Stream read error", FFileName);
    }
    return got;
}

int64_t TFileStream::Seek(int64_t offset, int whence) {
    const DWORD method = whence == SEEK_CUR ? FILE_CURRENT : whence == SEEK_END ? FILE_END : FILE_BEGIN;
    LARGE_INTEGER distance{}, position{};
    distance.QuadPart = offset;
    if (!SetFilePointerEx(AsHandle(FHandle), distance, &position, method)) Fail("Stream seek error", FFileName);
    return position.QuadPart;
}

int64_t TFileStream::Position() const {
    LARGE_INTEGER zero{}, position{};
    return SetFilePointerEx(AsHandle(FHandle), zero, &position, FILE_CURRENT) ? position.QuadPart : -1;
}

void TFileStream::SetSize(int64_t size) {
    const int64_t keep = Position();
    LARGE_INTEGER target{};
    target.QuadPart = size;
    if (!SetFilePointerEx(AsHandle(FHandle), target, nullptr, FILE_BEGIN) || !SetEndOfFile(AsHandle(FHandle)))
        Fail("Stream size error", FFileName);
    if (keep >= 0) {
        target.QuadPart = keep;
        SetFilePointerEx(AsHandle(FHandle), target, nullptr, FILE_BEGIN);
    }
}

int64_t TFileStream::Size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(AsHandle(FHandle), &size) ? size.QuadPart : -1;
}
