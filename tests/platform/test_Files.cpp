#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"

namespace {

TEST(PathNames, SplitWithEitherDelimiter) {
    struct Case {
        const char* name;
        const char* path;
        const char* dir;
        const char* file;
        const char* ext;
        const char* base;
    } cases[] = {
        {"/a/b/host.log", "/a/b/", "/a/b", "host.log", ".log", "host"},
        {"C:\\Temp\\Kexo\\Error.log", "C:\\Temp\\Kexo\\", "C:\\Temp\\Kexo", "Error.log", ".log", "Error"},
        {"a\\b/c.tar.gz", "a\\b/", "a\\b", "c.tar.gz", ".gz", "c.tar"},
        {"noext", "", "", "noext", "", "noext"},
        {"/dir.d/noext", "/dir.d/", "/dir.d", "noext", "", "noext"},
        {"/top", "/", "/", "top", "", "top"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.name), c.path) << c.name;
        EXPECT_EQ(ExtractFileDir(c.name), c.dir) << c.name;
        EXPECT_EQ(ExtractFileName(c.name), c.file) << c.name;
        EXPECT_EQ(ExtractFileExt(c.name), c.ext) << c.name;
        EXPECT_EQ(ExtractFileBaseName(c.name), c.base) << c.name;
    }
    EXPECT_EQ(ChangeFileExt("/opt/kexo/KexoPluginHost", ".ini"), "/opt/kexo/KexoPluginHost.ini");
    EXPECT_EQ(ChangeFileExt("/opt/k.d/host.exe", ".ini"), "/opt/k.d/host.ini");
    EXPECT_EQ(NormalizePath("%Temp%\\Kexo\\\\TPluginICTracer\\Error.log"), "%Temp%/Kexo/TPluginICTracer/Error.log");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a//"), "/a");
    EXPECT_EQ(ExpandFileName("/a/./b/../c\\d"), "/a/c/d");
}

class Files : public ::testing::Test {
protected:
    TTempDir dir;
};

TEST_F(Files, ExistsSizeReadAppend) {
    std::string f = dir.File("x.txt");
    EXPECT_FALSE(FileExists(f));
    EXPECT_EQ(FileSize(f), -1);
    EXPECT_THROW(ReadWholeFile(f), EFileError);
    AppendToFile(f, "ab");
    AppendToFile(f, std::string("c\0d", 3));
    EXPECT_TRUE(FileExists(f));
    EXPECT_FALSE(FileExists(dir.Path()));  // a folder is not a file
    EXPECT_TRUE(DirectoryExists(dir.Path()));
    EXPECT_EQ(FileSize(f), 5);
    EXPECT_EQ(ReadWholeFile(f), std::string("abc\0d", 5));
}

TEST_F(Files, ABoundedReadRefusesAFileLongerThanItsLimit) {
    // Around the read buffer's size too, where a file ends just inside or just beyond a read.
    const struct {
        size_t size;
        size_t limit;
    } cases[] = {{0, 0}, {1, 0}, {10, 10}, {11, 10}, {65536, 65536}, {65537, 65536}, {65537, 70000}, {200000, 131072}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string bytes(c.size, 'x');
        std::string f = dir.Write("bounded.bin", bytes);
        if (c.size <= c.limit) {
            EXPECT_EQ(ReadWholeFile(f, c.limit), bytes);
            continue;
        }
        try {
            ReadWholeFile(f, c.limit);
            ADD_FAILURE() << "read";
        } catch (const EFileError& e) {
            EXPECT_EQ(e.ErrorCode(), FileTooLongError());
        }
    }
}

TEST_F(Files, BackslashNamesReachTheSameFile) {
    std::string f = dir.Path() + "\\sub\\y.txt";
    ASSERT_TRUE(ForceDirectories(dir.Path() + "\\sub\\"));
    AppendToFile(f, "z");
    EXPECT_EQ(dir.Read("sub/y.txt"), "z");
}

TEST_F(Files, ForceDirectoriesCreatesParentsAndFailsOnAFileInTheWay) {
    EXPECT_TRUE(ForceDirectories(dir.File("a/b/c")));
    EXPECT_TRUE(DirectoryExists(dir.File("a/b/c")));
    EXPECT_TRUE(ForceDirectories(dir.File("a/b/c")));  // already there
    dir.Write("file", "x");
    EXPECT_FALSE(ForceDirectories(dir.File("file/sub")));
}

TEST_F(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    std::string f = dir.Write("s.ini", "old content that is longer");
    WriteFileAtomic(f, "new");
    EXPECT_EQ(dir.Read("s.ini"), "new");
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++count;
    EXPECT_EQ(count, 1);
    EXPECT_THROW(WriteFileAtomic(dir.File("missing/s.ini"), "x"), EFileError);
}

TEST_F(Files, AFailedAtomicWriteLeavesNoTemporaryFileBehind) {
    // The temporary file is a whole copy of the new content: a rename that fails (a
    // non-empty folder holds the name) must take it away again.
    dir.Write("s.ini/kept", "x");
    EXPECT_THROW(WriteFileAtomic(dir.File("s.ini"), "trusted list"), EFileError);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"s.ini"});
    EXPECT_EQ(dir.Read("s.ini/kept"), "x");
}

TEST_F(Files, AtomicWriteRefusesAFolderOthersCanReplace) {
    ASSERT_TRUE(ForceDirectories(dir.File("shared")));
    ASSERT_EQ(chmod(dir.File("shared").c_str(), 0777), 0);
    EXPECT_THROW(WriteFileAtomic(dir.File("shared/s.ini"), "trusted list"), EFileError);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("shared")));
}

TEST_F(Files, AtomicWriteRemovesTemporaryFilesThatADeadWriterLeft) {
    // What a writer killed between creating its temporary file and renaming it leaves.
    struct {
        const char* name;
        int ageSeconds;
        bool kept;
    } cases[] = {
        {"s.ini.tmp-dead01", 3600, false},
        {"s.ini.tmp-dead02", 61, false},
        {"s.ini.tmp-live01", 0, true},         // a writer that is still at it
        {"other.ini.tmp-dead03", 3600, true},  // another file's
        {"s.ini.bak", 3600, true},
    };
    std::string f = dir.Write("s.ini", "old");
    for (const auto& c : cases) {
        std::string path = dir.Write(c.name, "half");
        timespec times[2] = {{time(nullptr) - c.ageSeconds, 0}, {time(nullptr) - c.ageSeconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    WriteFileAtomic(f, "new");
    EXPECT_EQ(dir.Read("s.ini"), "new");
    for (const auto& c : cases) EXPECT_EQ(FileExists(dir.File(c.name)), c.kept) << c.name;
}

// Sets a known umask for one test and puts the old one back.
class FilesUmask : public Files {
protected:
    void SetUp() override { FSaved = umask(027); }
    void TearDown() override { umask(FSaved); }
    static mode_t ModeOf(const std::string& f) {
        struct stat st {};
        return stat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
    // The umask as the kernel reports it, read without changing it (as umask() would).
    static int ProcessUmask() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
        return -1;
    }
    mode_t FSaved = 0;
};

TEST_F(FilesUmask, EveryFileWrittenIsTheUsersAloneWhateverUmaskAndOldMode) {
    // The files hold command bodies and the trusted list: 0600 whatever the umask leaves
    // open or takes away, and whatever mode a file that is replaced or appended to had.
    const std::function<void(const std::string&)> writers[] = {
        [](const std::string& f) { WriteFileAtomic(f, "new"); },
        [](const std::string& f) { AppendToFile(f, "new"); },
        [](const std::string& f) { TFileStream(f, TFileStream::Mode::Append).Write("new"); },
        [](const std::string& f) { TFileStream(f, TFileStream::Mode::Create).Write("new"); },
    };
    struct {
        mode_t mask;
        int oldMode;  // -1: no file before
    } cases[] = {{0, -1}, {0, 0644}, {0, 0666}, {0277, -1}, {0277, 0600}, {027, 0640}};
    int n = 0;
    for (const auto& write : writers) {
        for (const auto& c : cases) {
            const std::string name = "f" + std::to_string(++n);
            SCOPED_TRACE(name + ": umask " + std::to_string(c.mask) + ", old mode " + std::to_string(c.oldMode));
            const std::string f = dir.File(name);
            if (c.oldMode >= 0) {
                dir.Write(name, "old");
                ASSERT_EQ(chmod(f.c_str(), static_cast<mode_t>(c.oldMode)), 0);
            }
            umask(c.mask);
            write(f);
            umask(027);
            EXPECT_EQ(ModeOf(f), 0600u);
        }
    }
}

TEST_F(FilesUmask, NewFoldersAreTheUsersAlone) {
    umask(0);
    ASSERT_TRUE(ForceDirectories(dir.File("a/b")));
    EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
    EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
}

TEST_F(FilesUmask, WritingNeverChangesTheProcessUmask) {
    // The umask is shared by all threads: while it is changed even for a moment, a file
    // that another thread creates gets the permissions the changed umask gives.
    ASSERT_EQ(ProcessUmask(), 027);
    std::atomic<bool> done{false};
    std::atomic<int> changed{0};
    std::thread watcher([&] {
        while (!done)
            if (ProcessUmask() != 027) ++changed;
    });
    for (int i = 0; i < 1000 && changed == 0; ++i) {
        const std::string f = dir.File("s.ini");
        WriteFileAtomic(f, "content");  // a new file each time
        DeleteFile(f);
    }
    done = true;
    JoinWithin(watcher, "the thread watching the umask");
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ProcessUmask(), 027);
}

TEST_F(Files, LastWriteTimeIsLocalTime) {
    std::string f = dir.Write("t", "x");
    TDateTime age = 0;
    ASSERT_TRUE(FileAgeLocal(f, age));
    EXPECT_LT(std::abs(age - Now()) * 86400.0, 60.0);  // written just now, in the same clock
    EXPECT_FALSE(FileAgeLocal(dir.File("missing"), age));
}

TEST_F(Files, StreamCreateTruncatesOpenNeedsAFile) {
    std::string f = dir.Write("s.bin", "0123456789");
    {
        TFileStream s(f, TFileStream::Mode::OpenWrite);
        s.Seek(0, SEEK_END);
        s.Write("ab");
        EXPECT_EQ(s.Size(), 12);
    }
    {
        TFileStream s(f, TFileStream::Mode::Create);
        EXPECT_EQ(s.Size(), 0);
        s.Write("x");
    }
    EXPECT_EQ(dir.Read("s.bin"), "x");
    EXPECT_THROW(TFileStream(dir.File("none"), TFileStream::Mode::OpenRead), EFileError);
    EXPECT_THROW(TFileStream(dir.Path(), TFileStream::Mode::OpenRead), EFileError);
}

TEST_F(Files, StreamAppendCreatesKeepsAndAlwaysWritesAtTheEnd) {
    {
        TFileStream s(dir.File("new.log"), TFileStream::Mode::Append);
        EXPECT_EQ(s.OpenedSize(), 0);
        EXPECT_EQ(s.Seek(0, SEEK_END), 0);
        s.Write("new");
    }
    EXPECT_EQ(dir.Read("new.log"), "new");

    std::string f = dir.Write("a.log", "0123");
    {
        TFileStream s(f, TFileStream::Mode::Append);
        // The size the open's check read, which the log takes instead of a seek.
        EXPECT_EQ(s.OpenedSize(), 4);
        EXPECT_EQ(s.Seek(0, SEEK_END), 4);
        s.Seek(0, SEEK_SET);
        char head[2] = {};
        EXPECT_EQ(s.Read(head, 2), 2u);
        EXPECT_EQ(std::string(head, 2), "01");
        s.Write("ab");  // at the end, wherever the stream was read
        s.SetSize(0);
        s.Write("cd");
        EXPECT_EQ(s.Size(), 2);
    }
    EXPECT_EQ(dir.Read("a.log"), "cd");
    EXPECT_THROW(TFileStream(dir.Path(), TFileStream::Mode::Append), EFileError);
    EXPECT_THROW(TFileStream(dir.File("missing/x.log"), TFileStream::Mode::Append), EFileError);
}

// What another user plants where the host is about to write must never be written, nor
// cut short: the bytes would land in a file of the user's that the planter chose.
TEST_F(Files, WritersRefuseLinksAndFilesThatAreNotTheUsersOwn) {
    const std::function<void(const std::string&)> writers[] = {
        [](const std::string& f) { AppendToFile(f, "planted"); },
        [](const std::string& f) { TFileStream(f, TFileStream::Mode::Append).Write("planted"); },
        [](const std::string& f) { TFileStream(f, TFileStream::Mode::Create).Write("planted"); },
    };
    int fifo = -1;
    // Each plants something at `f`, given the user's file `victim` that holds "key".
    struct Case {
        const char* label;
        std::function<bool(const std::string& victim, const std::string& f)> plant;
        const char* victimAfter;  // nullptr: the victim must not exist afterwards
    } cases[] = {
        {"link to a file", [](auto& v, auto& f) { return symlink(v.c_str(), f.c_str()) == 0; }, "key"},
        {"link to a missing file",
         [](auto& v, auto& f) { return unlink(v.c_str()) == 0 && symlink(v.c_str(), f.c_str()) == 0; }, nullptr},
        {"hard link", [](auto& v, auto& f) { return link(v.c_str(), f.c_str()) == 0; }, "key"},
        // Read at its other end, so that a writer that does not refuse it neither waits for
        // a reader nor goes unseen.
        {"FIFO",
         [&fifo](auto&, auto& f) {
             return mkfifo(f.c_str(), 0666) == 0 && (fifo = open(f.c_str(), O_RDONLY | O_NONBLOCK)) >= 0;
         },
         "key"},
        {"file of another user",
         [](auto&, auto& f) { return bool(std::ofstream(f) << "theirs") && GiveToAnotherUser(f); }, "key"},
    };
    int n = 0;
    for (const auto& write : writers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const std::string folder = dir.File(std::to_string(++n));
            ASSERT_TRUE(ForceDirectories(folder));
            const std::string victim = folder + "/authorized_keys", f = folder + "/host.log";
            std::ofstream(victim) << "key";
            if (!c.plant(victim, f)) {
                if (geteuid() != 0) continue;  // a file of another user needs root
                FAIL() << "could not plant";
            }
            EXPECT_THROW(write(f), EFileError);
            if (fifo >= 0) {
                char got[16];
                EXPECT_LE(read(fifo, got, sizeof got), 0);
                close(fifo);
                fifo = -1;
            }
            if (c.victimAfter) {
                EXPECT_EQ(ReadWholeFile(victim), c.victimAfter);
            } else {
                EXPECT_FALSE(FileExists(victim));
            }
            if (std::string(c.label) == "file of another user") {
                EXPECT_EQ(ReadWholeFile(f), "theirs");
            }
        }
    }
}

class PrivateFolderPath : public Files {
protected:
    // Folders of the scratch folder, and where the check looks.
    void SetUp() override {
        for (const char* name : {"own", "own/sub", "open", "open/sub", "sticky", "group", "other", "other/sub"})
            ASSERT_TRUE(ForceDirectories(dir.File(name)));
        chmod(dir.File("open").c_str(), 0777);
        chmod(dir.File("sticky").c_str(), 01777);
        chmod(dir.File("group").c_str(), 0770);
        dir.Write("file", "x");
        symlink("own", dir.File("to-own").c_str());
        symlink(dir.File("open/sub").c_str(), dir.File("to-open-sub").c_str());
        symlink("loop", dir.File("loop").c_str());
    }
    bool Private(const std::string& path, std::string& why) {
        why.clear();
        return IsPrivateFolderPath(path, why);
    }
};

TEST_F(PrivateFolderPath, NoFolderOnThePathMayBeReplacedByAnotherUser) {
    struct {
        const char* path;
        bool expected;
        const char* why;  // part of the reason
    } cases[] = {
        {"", true, ""},
        {"own/sub", true, ""},
        {"own/sub/", true, ""},
        {"sticky", true, ""},      // as /tmp: others cannot move what is not theirs
        {"to-own/sub", true, ""},  // a link of the user's own is followed
        {"open", false, "can be written by other users (mode 0777)"},
        {"open/sub", false, "/open\" can be written"},  // private itself, under an open one
        {"group", false, "can be written by other users (mode 0770)"},
        {"to-open-sub", false, "/open\" can be written"},     // checked where the link leads
        {"to-open-sub/..", false, "/open\" can be written"},  // ".." steps back from there
        {"open/../own", false, "/open\" can be written"},     // as the kernel walks it
        {"missing", false, "cannot be examined"},
        {"file", false, "is not a folder"},
        {"loop", false, "Too many links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(Private(dir.File(c.path), why), c.expected);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        if (c.expected) {
            EXPECT_EQ(why, "");
        }
    }
}

TEST_F(PrivateFolderPath, AFolderOrALinkOfAnotherUserIsRefused) {
    if (!GiveToAnotherUser(dir.File("other"))) GTEST_SKIP() << "needs root to make files of another user";
    symlink("own", dir.File("others-link").c_str());
    ASSERT_TRUE(GiveToAnotherUser(dir.File("others-link")));
    struct {
        const char* path;
        const char* why;
    } cases[] = {
        {"other", "belongs to another user (uid 65534)"},
        {"other/sub", "/other\" belongs to another user"},
        {"others-link/sub", "Link \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_FALSE(Private(dir.File(c.path), why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
