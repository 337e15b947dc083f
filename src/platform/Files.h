#pragma once
// Files and paths. A backslash and a slash in a file or folder name are both path delimiters:
// NormalizePath turns each into the system's own (PathDelim), so that a path reads as the
// system writes it wherever the program shows or uses it, and every function that takes a
// path normalises it first. The functions that split names accept both '\' and '/'.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Object.h"

// The system's path delimiter: '\' on Windows, '/' elsewhere.
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
#else
inline constexpr char PathDelim = '/';
#endif

class EFileError : public EOSError {
public:
    using EOSError::EOSError;
};

// '\' and '/' -> PathDelim; runs of delimiters collapse to one (a leading pair as well).
std::string NormalizePath(std::string_view path);
bool IsPathDelimiter(char c);  // '\' or '/'

// Folder part including its trailing delimiter ("" when none).
std::string ExtractFilePath(std::string_view fileName);
// Folder part without a trailing delimiter (but the delimiter for a file in the root).
std::string ExtractFileDir(std::string_view fileName);
std::string ExtractFileName(std::string_view fileName);
// Extension with its dot ("" when none); a dot in a folder name is not an extension.
std::string ExtractFileExt(std::string_view fileName);
// File name without folder and extension.
std::string ExtractFileBaseName(std::string_view fileName);
// Replaces the extension, or appends `ext` when there is none; `ext` includes its dot.
std::string ChangeFileExt(std::string_view fileName, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// Absolute form of a path (relative to the current folder), normalised, without resolving links.
std::string ExpandFileName(std::string_view path);

bool FileExists(std::string_view fileName);  // a regular file (or a link to one)
bool DirectoryExists(std::string_view dirName);
// Full paths of the regular files in the folder and all its sub-folders, in the order the
// directory listing gives them; none when the folder is missing or unreadable.
std::vector<std::string> FindFilesRecursive(std::string_view dirName);
int64_t FileSize(std::string_view fileName);  // -1 when it does not exist
// Creates the folder with all missing parents; true when it exists afterwards. New folders
// are the user's alone (0700): the host keeps logs, settings and the trusted list in them.
bool ForceDirectories(std::string_view dirName);
// True when no other user can replace the folder or any folder above it, so that a file
// put there stays where it was put: every folder on the path, after resolving links, is
// owned by the user or root and cannot be written by group or others unless it has the
// sticky bit (as /tmp), and every link on the path is owned by the user or root. A folder
// that is missing or cannot be examined is not private. False gives the reason in `why`.
bool IsPrivateFolderPath(std::string_view dir, std::string& why);
// Stricter, for a folder in which nobody else may even create a name (a lock, a socket): an
// absolute path of a folder the user owns that group and others cannot write, on a private
// path as above.
bool IsOwnPrivateFolder(std::string_view dir);
bool DeleteFile(std::string_view fileName);

// The system's error numbers for what callers tell apart: a file, or a folder on its path,
// that does not exist (ENOENT, ENOTDIR; on Windows 2 and 3), and a file longer than a reader
// takes (EFBIG; on Windows 223).
bool IsNotFoundError(int code);
int FileTooLongError();

// Whole file; raises EFileError when it cannot be opened or read.
std::string ReadWholeFile(std::string_view fileName);
// The same for a file that may not be longer than maxBytes: a longer one raises EFileError
// (FileTooLongError()) after no more than maxBytes + 1 bytes were read.
std::string ReadWholeFile(std::string_view fileName, size_t maxBytes);
// Every file the host writes (logs, settings, the registry file store) holds command bodies
// or the trusted list, and is the user's alone: it ends with mode 0600 whatever the umask
// and whatever mode a file it replaces had. A file opened for appending must be the user's
// own regular file with no other name: a symbolic link is never followed (a link planted
// in a shared folder would send the bytes into any file of the user), and a file of
// another user, or one with hard links, is refused with EFileError.

// Appends bytes, creating the file when missing (not its folder); raises EFileError.
void AppendToFile(std::string_view fileName, std::string_view bytes);
// Replaces the file atomically: temporary file in the same folder, flushed, then renamed.
// Raises EFileError, and leaves neither the temporary file nor a change behind, on failure,
// also when the folder is not private (IsPrivateFolderPath): another user could swap the
// file in it. Temporary files of earlier replaces of the file that are over a minute old
// (their writer died before its rename) are removed after a successful one.
void WriteFileAtomic(std::string_view fileName, std::string_view bytes);
// Six random letters and digits: the part of a temporary file's name that keeps writers of
// the same file apart.
std::string RandomNameSuffix();

// Last-write time in local time; false when the file does not exist.
bool FileAgeLocal(std::string_view fileName, TDateTime& result);

// A file opened for reading and/or writing. On this platform others may always read and
// write the same file while it is open.
class TFileStream : public TObject {
public:
    // Append opens for reading and appending: it creates a missing file, keeps the content
    // of an existing one, and every write goes to the end of the file.
    enum class Mode { Create, OpenRead, OpenWrite, OpenReadWrite, Append };
    // Create truncates or creates; the Open modes need an existing file. Create and Append
    // open only a file of the user's own, as AppendToFile does, and leave it at mode 0600.
    // Raises EFileError.
    TFileStream(std::string_view fileName, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    void Write(const void* data, size_t count);  // all bytes or EFileError
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    size_t Read(void* data, size_t count);     // up to count bytes; 0 at the end
    int64_t Seek(int64_t offset, int whence);  // SEEK_SET / SEEK_CUR / SEEK_END
    int64_t Position() const;
    int64_t Size() const;
    // Cuts or extends the file to `size` bytes; raises EFileError.
    void SetSize(int64_t size);
    // The size of a Create or Append stream's file when it was opened (0 for Create), as the
    // open's own check of the file read it: no further look at the file. -1 for the other modes.
    int64_t OpenedSize() const { return FOpenedSize; }
    void Close();
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    intptr_t FHandle = -1;  // a descriptor, or the value of a Windows handle
    int64_t FOpenedSize = -1;
};
