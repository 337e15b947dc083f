#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <vector>

namespace {
// Links followed while the path of a folder is checked. The kernel gives up after 40 links
// in one lookup (ELOOP), so no usable path has more; a loop of links ends here as well.
constexpr int MaxLinksOnPath = 40;
// Mode of every file the host writes: its logs and settings hold command bodies and the
// trusted list, which are nobody else's business.
constexpr mode_t OwnFileMode = 0600;
// Mode of every folder the host creates, for the same reason.
constexpr mode_t OwnFolderMode = 0700;
}  // namespace

namespace {
std::string Native(std::string_view path) { return NormalizePath(path); }
}  // namespace

bool IsNotFoundError(int code) { return code == ENOENT || code == ENOTDIR; }
int FileTooLongError() { return EFBIG; }

std::string ExpandFileName(std::string_view path) {
    std::string p = Native(path);
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) p = IncludeTrailingPathDelimiter(cwd) + p;
    }
    // Resolve "." and ".." textually.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    if (out.empty()) out = "/";
    if (p.size() > 1 && p.back() == '/' && out != "/") out += '/';
    return out;
}

bool FileExists(std::string_view fileName) {
    struct stat st {};
    return stat(Native(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view dirName) {
    struct stat st {};
    return stat(Native(dirName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FindFilesRecursive(std::string_view dirName) {
    std::vector<std::string> result;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(Native(dirName), error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError)) result.push_back(it->path().string());
    }
    return result;
}

int64_t FileSize(std::string_view fileName) {
    struct stat st {};
    if (stat(Native(fileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool ForceDirectories(std::string_view dirName) {
    std::string dir = ExcludeTrailingPathDelimiter(Native(dirName));
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    std::string parent = ExtractFileDir(dir);
    if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
    if (mkdir(dir.c_str(), OwnFolderMode) == 0) return true;
    return errno == EEXIST && DirectoryExists(dir);
}

namespace {
// The user the host runs as, asked once: nothing in the program changes it, and every entry
// of the log opens its file and compares the owner with it.
uid_t OwnUserId() {
    static const uid_t id = geteuid();
    return id;
}

bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == OwnUserId() || st.st_uid == 0; }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Appends the pieces of `path` between delimiters to `parts`.
void SplitPath(const std::string& path, std::deque<std::string>& parts) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
}

// A folder nobody else can replace: the user's or root's, and writable by nobody else
// unless the sticky bit keeps others from removing or renaming what is not theirs.
bool FolderIsSafe(const std::string& name, const struct stat& st, std::string& why) {
    if (!OwnedByUserOrRoot(st)) {
        why = "Folder \"" + name + "\" belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        why = "Folder \"" + name + "\" can be written by other users (mode " + ModeText(st.st_mode) + ")";
        return false;
    }
    return true;
}
}  // namespace

bool IsPrivateFolderPath(std::string_view dir, std::string& why) {
    why.clear();
    std::string path = Native(dir);
    if (path.empty()) path = ".";
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            why = "The current folder cannot be examined: " + SysErrorMessage(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    struct stat st {};
    if (lstat("/", &st) != 0 || !FolderIsSafe("/", st, why)) {
        if (why.empty()) why = "Folder \"/\" cannot be examined: " + SysErrorMessage(errno);
        return false;
    }
    // Walked the way the kernel walks it: a link is replaced by its target, read relative
    // to the folder that holds it, and ".." steps back from where the walk really is.
    std::deque<std::string> pending;
    SplitPath(path, pending);
    std::string resolved;  // the path walked so far, free of links; "" for the root
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved.erase(std::min(resolved.size(), resolved.rfind('/')));
            continue;
        }
        const std::string here = resolved + "/" + part;
        if (lstat(here.c_str(), &st) != 0) {
            why = "Folder \"" + here + "\" cannot be examined: " + SysErrorMessage(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            // Whoever owns the link decides where it leads.
            if (!OwnedByUserOrRoot(st)) {
                why = "Link \"" + here + "\" belongs to another user (uid " + std::to_string(st.st_uid) + ")";
                return false;
            }
            if (++links > MaxLinksOnPath) {
                why = "Too many links on the path \"" + path + "\"";
                return false;
            }
            char target[PATH_MAX];
            ssize_t n = readlink(here.c_str(), target, sizeof target);
            if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
                why = "Link \"" + here + "\" cannot be read: " + SysErrorMessage(n < 0 ? errno : ENAMETOOLONG);
                return false;
            }
            std::deque<std::string> parts;
            SplitPath(std::string(target, static_cast<size_t>(n)), parts);
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (n > 0 && target[0] == '/') resolved.clear();
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            why = "\"" + here + "\" is not a folder";
            return false;
        }
        if (!FolderIsSafe(here, st, why)) return false;
        resolved = here;
    }
    return true;
}

bool DeleteFile(std::string_view fileName) { return unlink(Native(fileName).c_str()) == 0; }

namespace {
// Opens (creating when missing) a file the host writes: the user's own regular file with no
// other name, never through a link in its last place (the folders above are the caller's
// check), left at OwnFileMode. `flags` must not hold O_TRUNC: a file is cut only once it is
// known to be ours. Raises EFileError with `what` ("Cannot open file") in its message. The
// size the check read goes to `size` when given.
int OpenOwnFile(const std::string& path, int flags, const char* what, int64_t* size = nullptr) {
    // O_NONBLOCK: a FIFO planted in the file's place must not hold the writer up before the
    // look below refuses it; it changes nothing for a regular file.
    int fd = open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, OwnFileMode);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP)
            throw EFileError(e, std::string(what) + " \"" + path + "\" (a symbolic link is never followed)");
        throw EFileError(e, std::string(what) + " \"" + path + "\"");
    }
    struct stat st {};
    int code = 0;
    std::string refusal;
    if (fstat(fd, &st) != 0) {
        code = errno;
    } else if (!S_ISREG(st.st_mode)) {
        code = EPERM, refusal = " (not a regular file)";
    } else if (st.st_uid != OwnUserId()) {
        code = EPERM, refusal = " (it belongs to another user, uid " + std::to_string(st.st_uid) + ")";
    } else if (st.st_nlink > 1) {
        // A hard link made by someone else to a file of the user is the user's file too.
        code = EPERM, refusal = " (it has other names: " + std::to_string(st.st_nlink) + " links)";
    } else if ((st.st_mode & 07777) != OwnFileMode && fchmod(fd, OwnFileMode) != 0) {
        code = errno;
    }
    if (code != 0) {
        close(fd);
        throw EFileError(code, std::string(what) + " \"" + path + "\"" + refusal);
    }
    if (size) *size = static_cast<int64_t>(st.st_size);
    return fd;
}
}  // namespace

void AppendToFile(std::string_view fileName, std::string_view bytes) {
    std::string path = Native(fileName);
    int fd = OpenOwnFile(path, O_WRONLY | O_APPEND, "Cannot open file");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            throw EFileError(e, "Cannot write file \"" + path + "\"");
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

namespace {
// Names tried for the temporary file of an atomic write before giving up. Each name is
// random, so a clash needs someone else to hold that very name in the same folder; this
// many in a row means something is wrong with the folder, not bad luck.
constexpr int MaxTempNameAttempts = 100;
// A temporary file of a replace that is older than this was left by a writer that died
// (killed, power cut) between creating it and renaming it; a live writer renames its own
// within milliseconds.
constexpr int StaleTempFileSeconds = 60;

// Creates a new temporary file beside `path` and gives its name in `tmp`; -1 with errno on
// failure. O_EXCL never opens what is already there, a link included. The file is set to
// OwnFileMode before its first byte, whatever the umask took away or left: the umask is
// never changed to avoid that, since it belongs to the whole process and a file another
// thread created meanwhile would get it.
int CreateTempFile(const std::string& path, std::string& tmp) {
    for (int i = 0; i < MaxTempNameAttempts; ++i) {
        tmp = path + ".tmp-" + RandomNameSuffix();
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OwnFileMode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && fchmod(fd, OwnFileMode) != 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}
// Removes the temporary files of earlier replaces of `path` that their writers left.
// Failures change nothing for the replace that just succeeded.
void RemoveStaleTempFiles(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(path);
    const std::string prefix = target.filename().string() + ".tmp-";
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const time_t limit = time(nullptr) - StaleTempFileSeconds;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < limit)
            unlink(it->path().c_str());
    }
}

}  // namespace

void WriteFileAtomic(std::string_view fileName, std::string_view bytes) {
    std::string path = Native(fileName);
    std::string why;
    if (!IsPrivateFolderPath(ExtractFileDir(path), why))
        throw EFileError(EACCES, "Cannot replace file \"" + path + "\": " + why);
    std::string tmp;
    int fd = CreateTempFile(path, tmp);
    if (fd < 0) throw EFileError(errno, "Cannot create file \"" + path + "\"");
    auto fail = [&](const char* what) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        throw EFileError(e, std::string(what) + " \"" + path + "\"");
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write file");
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) fail("Cannot write file");
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        throw EFileError(e, "Cannot write file \"" + path + "\"");
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // The temporary file is a whole copy of the new content (the trusted list among it):
        // it must not stay beside the file it failed to replace.
        int e = errno;
        unlink(tmp.c_str());
        throw EFileError(e, "Cannot replace file \"" + path + "\"");
    }
    RemoveStaleTempFiles(path);
}

bool FileAgeLocal(std::string_view fileName, TDateTime& result) {
    struct stat st {};
    if (stat(Native(fileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    result = UnixToLocalDateTime(st.st_mtim.tv_sec, static_cast<int>(st.st_mtim.tv_nsec));
    return true;
}

// ---- TFileStream ----

TFileStream::TFileStream(std::string_view fileName, Mode mode) : FFileName(Native(fileName)) {
    if (mode == Mode::Create || mode == Mode::Append) {
        const bool create = mode == Mode::Create;
        FHandle = OpenOwnFile(FFileName, create ? O_RDWR : O_RDWR | O_APPEND,
                              create ? "Cannot create file" : "Cannot open file", &FOpenedSize);
        if (create && ftruncate(FHandle, 0) != 0) {
            int e = errno;
            Close();
            throw EFileError(e, "Cannot create file \"" + FFileName + "\"");
        }
        if (create) FOpenedSize = 0;
        return;
    }
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::OpenRead: flags |= O_RDONLY; break;
        case Mode::OpenWrite: flags |= O_WRONLY; break;
        default: flags |= O_RDWR; break;
    }
    FHandle = open(FFileName.c_str(), flags);
    if (FHandle < 0) {
        throw EFileError(errno, "Cannot open file \"" + FFileName + "\"");
    }
    // Only a read-only open succeeds on a folder; the others fail with EISDIR by themselves,
    // so a stream that writes pays no extra look.
    struct stat st {};
    if (mode == Mode::OpenRead && fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(FHandle);
        FHandle = -1;
        throw EFileError(EISDIR, "Cannot open file \"" + FFileName + "\"");
    }
}

TFileStream::~TFileStream() { Close(); }

void TFileStream::Close() {
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}

void TFileStream::Write(const void* data, size_t count) {
    if (FHandle < 0) throw EFileError(EBADF, "Stream write error \"" + FFileName + "\"");
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(FHandle, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EFileError(errno, "Stream write error \"" + FFileName + "\"");
        }
        done += static_cast<size_t>(n);
    }
}

size_t TFileStream::Read(void* data, size_t count) {
    if (FHandle < 0) throw EFileError(EBADF, "Stream read error \"" + FFileName + "\"");
    for (;;) {
        ssize_t n = ::read(FHandle, data, count);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw EFileError(errno, "Stream read error \"" + FFileName + "\"");
    }
}

int64_t TFileStream::Seek(int64_t offset, int whence) {
    off_t r = lseek(FHandle, static_cast<off_t>(offset), whence);
    if (r < 0) throw EFileError(errno, "Stream seek error \"" + FFileName + "\"");
    return static_cast<int64_t>(r);
}

int64_t TFileStream::Position() const {
    off_t r = lseek(FHandle, 0, SEEK_CUR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t size) {
    for (;;) {
        if (ftruncate(FHandle, static_cast<off_t>(size)) == 0) return;
        if (errno != EINTR) throw EFileError(errno, "Stream size error \"" + FFileName + "\"");
    }
}

int64_t TFileStream::Size() const {
    struct stat st {};
    return fstat(FHandle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool IsOwnPrivateFolder(std::string_view dir) {
    if (dir.empty() || dir[0] != '/') return false;
    struct stat st {};
    std::string why;
    return stat(Native(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == OwnUserId() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && IsPrivateFolderPath(dir, why);
}
