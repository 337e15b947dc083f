// The file layer on Windows: wide paths, what other openers may do while the host holds a
// file, what it reports when another program holds one, and the replace by MoveFileExW.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/win32/Win32.h"
#include "support/TempDir.h"

namespace {
// Another program's open of the file, with its own share mode.
struct TOtherOpen {
    HANDLE h;
    TOtherOpen(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING)
        : h(CreateFileW(WidePath(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~TOtherOpen() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool Ok() const { return h != INVALID_HANDLE_VALUE; }
};

int ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EFileError& e) {
        return e.ErrorCode();
    }
    return 0;
}

const struct {
    const char* name;
    TFileStream::Mode mode;
} StreamModes[] = {
    {"Create", TFileStream::Mode::Create},       {"OpenRead", TFileStream::Mode::OpenRead},
    {"OpenWrite", TFileStream::Mode::OpenWrite}, {"OpenReadWrite", TFileStream::Mode::OpenReadWrite},
    {"Append", TFileStream::Mode::Append},
};
}  // namespace

// While the host holds a file in any mode, others read and write it, and rename and delete
// it (a log moved aside by another program while the host still writes it).
TEST(WindowsFiles, AnOpenStreamSharesReadWriteRenameAndDelete) {
    TTempDir dir;
    for (const auto& c : StreamModes) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("shared.txt", "old");
        TFileStream stream(path, c.mode);
        TOtherOpen other(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_TRUE(other.Ok()) << "error " << GetLastError();
        EXPECT_TRUE(MoveFileExW(WidePath(path).c_str(), WidePath(path + ".old").c_str(), 0))
            << "error " << GetLastError();
        EXPECT_TRUE(DeleteFile(path + ".old")) << "error " << GetLastError();
    }
}

// A file another program holds without sharing: the system's refusal reaches the caller
// with its own number, for every way the layer opens a file.
TEST(WindowsFiles, AFileHeldWithoutSharingGivesTheSharingViolation) {
    TTempDir dir;
    const std::string path = dir.Write("held.txt", "held");
    TOtherOpen other(path, GENERIC_READ, 0);
    ASSERT_TRUE(other.Ok());
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"read", [&] { ReadWholeFile(path); }},
        {"append", [&] { AppendToFile(path, "x"); }},
        {"stream create", [&] { TFileStream s(path, TFileStream::Mode::Create); }},
        {"stream write", [&] { TFileStream s(path, TFileStream::Mode::OpenWrite); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.call), ERROR_SHARING_VIOLATION);
    }
    EXPECT_NE(SysErrorMessage(ERROR_SHARING_VIOLATION), "System error 32");
}

// Names beyond the ANSI code page reach the system as UTF-16, both ways.
TEST(WindowsFiles, PathsAreWide) {
    TTempDir dir;
    const std::string folder = dir.Path() + "/Журнал ☃";
    ASSERT_TRUE(ForceDirectories(folder + "/вложенная"));
    const std::string file = folder + "\\вложенная/запись.log";
    AppendToFile(file, "строка");
    AppendToFile(file, "\r\n");
    EXPECT_NE(GetFileAttributesW((Wide(dir.Path()) + L"\\Журнал ☃\\вложенная\\запись.log").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadWholeFile(file), "строка\r\n");
    EXPECT_EQ(FileSize(file), 14);
    const auto found = FindFilesRecursive(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ExtractFileName(found[0]), "запись.log");
}

// A path keeps Windows' own delimiter wherever the program shows or uses it: a name given with
// slashes, backslashes or both comes back from the layer with backslashes only.
TEST(WindowsFiles, PathsComeBackWithTheSystemsDelimiter) {
    const struct {
        const char* given;
        const char* normalized;
    } names[] = {
        {"Z:\\Kexo\\logs\\host.log", "Z:\\Kexo\\logs\\host.log"},
        {"Z:/Kexo/logs/host.log", "Z:\\Kexo\\logs\\host.log"},
        {"Z:\\Kexo//logs\\/host.log", "Z:\\Kexo\\logs\\host.log"},
        {"logs/host.log", "logs\\host.log"},
    };
    for (const auto& c : names) EXPECT_EQ(NormalizePath(c.given), c.normalized) << c.given;

    // The names the system gives back (a full path, a folder's files) as well.
    TTempDir dir;
    const std::string folder = dir.Path() + "\\logs";
    ASSERT_TRUE(ForceDirectories(folder));
    AppendToFile(folder + "/host.log", "x");
    const std::string expected = folder + "\\host.log";
    EXPECT_EQ(ExpandFileName(folder + "/sub/../host.log"), expected);
    EXPECT_EQ(FindFilesRecursive(dir.Path()), std::vector<std::string>{expected});
}

TEST(WindowsFiles, ErrorNumbersAreTheSystems) {
    TTempDir dir;
    const std::string big = dir.Write("big.bin", std::string(100, 'x'));
    const struct {
        const char* name;
        std::function<void()> call;
        int code;
        bool notFound;
    } cases[] = {
        {"missing file", [&] { ReadWholeFile(dir.File("none.txt")); }, ERROR_FILE_NOT_FOUND, true},
        {"missing folder", [&] { ReadWholeFile(dir.File("none/none.txt")); }, ERROR_PATH_NOT_FOUND, true},
        {"too long", [&] { ReadWholeFile(big, 99); }, ERROR_FILE_TOO_LARGE, false},
        {"folder as file", [&] { TFileStream s(dir.Path(), TFileStream::Mode::OpenRead); }, ERROR_ACCESS_DENIED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = ErrorOf(c.call);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(IsNotFoundError(code), c.notFound);
    }
    EXPECT_EQ(ReadWholeFile(big, 100).size(), 100u);
}

// Append writes at the end wherever the stream was moved; Create cuts an existing file.
TEST(WindowsFiles, AppendAndCreate) {
    TTempDir dir;
    const std::string path = dir.Write("a.txt", "abc");
    {
        TFileStream s(path, TFileStream::Mode::Append);
        s.Seek(0, SEEK_SET);
        s.Write("de");
        EXPECT_EQ(s.Size(), 5);
    }
    EXPECT_EQ(ReadWholeFile(path), "abcde");
    {
        TFileStream s(path, TFileStream::Mode::Create);
        EXPECT_EQ(s.Size(), 0);
        s.Write("xyz");
        s.SetSize(2);
        EXPECT_EQ(s.Seek(0, SEEK_END), 2);
    }
    EXPECT_EQ(ReadWholeFile(path), "xy");
}

// A replace leaves the new content and no temporary file; the file keeps one name.
TEST(WindowsFiles, AtomicReplaceLeavesOnlyTheFile) {
    TTempDir dir;
    const std::string path = dir.File("settings.ini");
    for (const char* content : {"first", "second, longer", ""}) {
        WriteFileAtomic(path, content);
        EXPECT_EQ(ReadWholeFile(path), content);
        EXPECT_EQ(FindFilesRecursive(dir.Path()).size(), 1u);
    }
    TDateTime age = 0;
    ASSERT_TRUE(FileAgeLocal(path, age));
    EXPECT_LT(std::abs(age - Now()), 1.0 / 24 / 60) << "the file's time is not the local time of its write";
}
