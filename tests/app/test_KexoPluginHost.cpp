// The program as a user runs it: a process on Qt's offscreen platform (it picks that itself,
// as on a machine without a desktop), in a home, configuration, runtime and temporary folder
// of its own, with listeners on free ports, watched through its log file, its settings file
// and its sockets.

#include <X11/SM/SM.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/DesktopSession.h"
#include "log/LogRecords.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "plugin/PluginTestSupport.h"
#include "support/HttpExchange.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"

extern char** environ;

using ::testing::HasSubstr;

namespace {

// How often the bounded waits look again.
constexpr int kPollMs = 20;

// Polls `done` until it holds or timeoutMs passed; true when it held.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kTestWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        SleepMs(kPollMs);
    }
    return true;
}

int FreePort() {
    TTcpSocket probe;
    probe.Bind("127.0.0.1", "0");
    probe.Listen();
    return probe.LocalPort();
}

bool Accepts(int port) {
    TTcpSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    return client.LastError() == 0;
}

// The entries of a log file written so far (a record still being written is left out).
std::vector<TLogEntry> LogEntries(const std::string& file) {
    if (!FileExists(file)) return {};
    TLogFileParts parts = ParseLogFile(ReadWholeFile(file));
    std::vector<TLogEntry> out;
    for (size_t i = 0; i < parts.Records.size(); ++i)
        out.push_back(TLogEntry{parts.Records[i].substr(0, parts.Records[i].find("\r\n")), parts.Bodies[i]});
    return out;
}

std::vector<std::string> LogValues(const std::string& file) {
    std::vector<std::string> values;
    for (const TLogEntry& e : LogEntries(file)) values.push_back(e.Value());
    return values;
}

bool HasValue(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Whether `expected` occurs in `values` in this order (other values may stand between).
bool InOrder(const std::vector<std::string>& values, const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const std::string& v : values)
        if (next < expected.size() && v == expected[next]) ++next;
    return next == expected.size();
}

std::string Joined(const std::vector<std::string>& values) {
    std::string all;
    for (const std::string& v : values) all += "\n  " + v;
    return all;
}

class ProgramProcess : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"home", "config", "run", "tmp", "log", "bin"}) ForceDirectories(Dir.File(folder));
        // Runtime folders belong to their user alone; Qt insists.
        ::chmod(Dir.File("run").c_str(), 0700);
        HttpPort = FreePort();
        HttpsPort = FreePort();
        LogFile = Dir.File("log/host.log");
        IniFile = Dir.File("config/Kexo/KexoPlugin/KexoPluginHost.ini");
    }

    void TearDown() override {
        for (pid_t pid : Started) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (HasFailure()) {
            for (const char* name : {"out.txt", "err.txt"})
                std::cerr << "---- " << name << ":\n" << Dir.Read(name) << "\n";
        }
    }

    // The settings file: the test's ports and log file, proxy watching off, and `lines`
    // in the section of the host's values.
    void WriteSettings(const std::string& lines = "") {
        ForceDirectories(ExtractFileDir(IniFile));
        WriteFileAtomic(IniFile, "[Server]\r\nProxyMonitor=0\r\n" + lines + "[Log]\r\nFileName=" + LogFile +
                                     "\r\n[Server_HTTP]\r\nPort=" + std::to_string(HttpPort) +
                                     "\r\n[Server_HTTPS]\r\nPort=" + std::to_string(HttpsPort) + "\r\n");
    }

    // Starts the program (by default the one built beside the demo plugin) with these
    // arguments; without a display, with the folders of this test, and with `extraEnv`
    // (NAME=VALUE entries, a display among them for one).
    pid_t Launch(const std::vector<std::string>& args = {}, const std::string& program = KEXO_PROGRAM,
                 const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        static const char* const dropped[] = {"DISPLAY=",
                                              "WAYLAND_DISPLAY=",
                                              "QT_QPA_PLATFORM=",
                                              "HOME=",
                                              "XDG_",
                                              "AppData=",
                                              "TEMP=",
                                              "TMP=",
                                              "TMPDIR=",
                                              "SESSION_MANAGER=",
                                              "LD_PRELOAD=",
                                              "ASAN_OPTIONS=",
                                              "GSETTINGS_BACKEND="};
        for (char** e = environ; *e; ++e) {
            bool drop = false;
            for (const char* prefix : dropped) drop = drop || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
            if (!drop) env.emplace_back(*e);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back("HOME=" + Dir.File("home"));
        env.push_back("XDG_CONFIG_HOME=" + Dir.File("config"));
        env.push_back("XDG_RUNTIME_DIR=" + Dir.File("run"));
        env.push_back("TMPDIR=" + Dir.File("tmp"));
        // Desktop settings of the test's own, should the program look at the proxy settings.
        env.push_back("GSETTINGS_BACKEND=keyfile");
        if (asan) env.push_back(std::string("ASAN_OPTIONS=") + asan);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());

        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (std::string& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, Dir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        if (rc == 0) Started.push_back(pid);
        return pid;
    }

    // Waits for the process to end; its exit code, or -1 when it did not end in time or was
    // ended by a signal.
    int WaitExit(pid_t pid, int timeoutMs = kTestWaitMs) {
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool WaitForLog(const std::string& value, const std::string& file) {
        return WaitUntil([&] { return HasValue(LogValues(file), value); });
    }
    bool WaitForLog(const std::string& value) { return WaitForLog(value, LogFile); }

    // Launches the program and waits until its listeners run.
    pid_t StartHost(const std::vector<std::string>& args = {}) {
        pid_t pid = Launch(args);
        EXPECT_TRUE(WaitForLog("HTTP/HTTPS server started!")) << Joined(LogValues(LogFile));
        EXPECT_TRUE(WaitUntil([&] { return Accepts(HttpPort) && Accepts(HttpsPort); }));
        return pid;
    }

    TTempDir Dir;
    int HttpPort = 0, HttpsPort = 0;
    std::string LogFile, IniFile;
    std::vector<pid_t> Started;
};

TEST_F(ProgramProcess, StartsLogsItsStepsSavesTheSettingsAndEndsInOrderOnSIGTERM) {
    // The settings write domains back in their own form, so a save shows in the file.
    WriteSettings("Domains=a.example; b.example\r\n");
    pid_t pid = StartHost();
    EXPECT_TRUE(WaitUntil([&] {
        return ReadWholeFile(IniFile).find("Domains=a.example;b.example") != std::string::npos;
    })) << ReadWholeFile(IniFile);
    EXPECT_THAT(Exchange(HttpPort, "GET / HTTP/1.0\r\n\r\n"), HasSubstr("Режим: HTTP/HTTPS"));

    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_FALSE(Accepts(HttpPort));
    EXPECT_FALSE(Accepts(HttpsPort));
    const std::vector<std::string> values = LogValues(LogFile);
    EXPECT_TRUE(InOrder(values, {"Адрес kexo-plugin.localhost (127.0.0.1) доступен!",
                                 "No display: running headless; every question to the user is answered No",
                                 "Library loaded: npKexoPlugin.so", "Library version: 1.0.0.0",
                                 "Starting HTTP/HTTPS server...", "Starting HTTPS server...", "Starting HTTP server...",
                                 "HTTP/HTTPS server started!", "Reply: Status = 200", "Stopping HTTP/HTTPS server...",
                                 "Stopping HTTPS server...", "Stopping HTTP server...", "HTTP/HTTPS server stopped!",
                                 "Unloaded library npKexoPlugin.so", "LOG FINISH!"}))
        << Joined(values);
    // A clean start leaves the tray icon hidden until a request comes.
    EXPECT_FALSE(HasValue(values, "Tray icon shown"));
    EXPECT_EQ(values.back(), "LOG FINISH!");
    // It says where its files are and how it ends, and nothing on the console reads as a fault.
    const std::string out = Dir.Read("out.txt");
    EXPECT_THAT(out, HasSubstr("  settings: " + IniFile + "\n"));
    EXPECT_THAT(out, HasSubstr("  log:      " + LogFile + "\n"));
    EXPECT_THAT(out, HasSubstr(std::string("\"") + KEXO_PROGRAM + " exit\""));
    EXPECT_EQ(Dir.Read("err.txt"), "");
}

TEST_F(ProgramProcess, EveryEndSignalTearsDownInOrder) {
    WriteSettings();
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        std::filesystem::remove(LogFile);
        pid_t pid = StartHost();
        ::kill(pid, signo);
        EXPECT_EQ(WaitExit(pid), 0);
        EXPECT_FALSE(Accepts(HttpPort));
        EXPECT_FALSE(Accepts(HttpsPort));
        const std::vector<std::string> values = LogValues(LogFile);
        EXPECT_TRUE(InOrder(values, {"HTTP/HTTPS server stopped!", "Unloaded library npKexoPlugin.so", "LOG FINISH!"}))
            << Joined(values);
    }
}

// On a desktop with a session manager (X11): saving the session, at a checkpoint or at a
// logout another program then cancels, leaves the host serving; the order to end, when the
// logout goes on, tears it down in order. It asks not to be restarted with the session, as
// its autostart entry starts it at every login.
TEST_F(ProgramProcess, SessionManagerEndsItOnlyWhenTheSessionEnds) {
    TVirtualDisplay display;
    ASSERT_TRUE(display.Running()) << "Xvfb did not start";
    TTestSessionManager session;
    ASSERT_FALSE(session.Address().empty());
    WriteSettings();
    pid_t pid = Launch({}, KEXO_PROGRAM, {"DISPLAY=" + display.Name(), "SESSION_MANAGER=" + session.Address()});
    // Qt registers with the session manager while the program starts, and waits for it.
    ASSERT_TRUE(session.WaitForClient(kTestWaitMs));
    ASSERT_TRUE(WaitForLog("HTTP/HTTPS server started!")) << Joined(LogValues(LogFile));

    EXPECT_TRUE(session.Checkpoint(kTestWaitMs));
    EXPECT_EQ(session.Properties()["RestartStyleHint"], std::vector<std::string>{std::to_string(SmRestartNever)});
    EXPECT_TRUE(session.StartShutdown(kTestWaitMs));
    session.CancelShutdown();
    // Still serving, with its teardown never begun.
    EXPECT_THAT(Exchange(HttpPort, "GET / HTTP/1.0\r\n\r\n"), HasSubstr("Режим: HTTP/HTTPS"));
    EXPECT_FALSE(HasValue(LogValues(LogFile), "Stopping HTTP/HTTPS server...")) << Joined(LogValues(LogFile));
    EXPECT_FALSE(session.ClientGone());

    EXPECT_TRUE(session.StartShutdown(kTestWaitMs));
    session.Die();
    int status = -1;
    EXPECT_TRUE(WaitUntil([&] {
        session.Pump(kPollMs);
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Accepts(HttpPort));
    const std::vector<std::string> values = LogValues(LogFile);
    EXPECT_TRUE(InOrder(values, {"HTTP/HTTPS server stopped!", "Unloaded library npKexoPlugin.so", "LOG FINISH!"}))
        << Joined(values);
}

TEST_F(ProgramProcess, LaterCopyHandsItsArgumentsToTheFirstAndEnds) {
    const struct {
        std::vector<std::string> args;
        bool firstEnds;
    } cases[] = {{{}, false}, {{"exit"}, true}, {{"Exit"}, false}};
    WriteSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        for (const auto& entry : std::filesystem::directory_iterator(Dir.File("log"))) std::filesystem::remove(entry);
        std::filesystem::remove(Dir.File("out.txt"));
        pid_t first = StartHost();
        // The first copy's log is taken: the later copy writes the next one.
        const std::string secondLog = Dir.File("log/host_1.log");
        EXPECT_EQ(WaitExit(Launch(c.args)), 0);
        EXPECT_TRUE(HasValue(LogValues(secondLog), "Another instance is running! Exiting..."))
            << Joined(LogValues(secondLog));
        EXPECT_FALSE(HasValue(LogValues(secondLog), "Starting HTTP/HTTPS server..."));
        EXPECT_THAT(Dir.Read("out.txt"), HasSubstr(c.firstEnds ? "already runs in this session: it was told to end."
                                                               : "already runs in this session: its window is shown."));
        if (c.firstEnds) {
            EXPECT_EQ(WaitExit(first), 0);
            EXPECT_EQ(LogValues(LogFile).back(), "LOG FINISH!");
            EXPECT_FALSE(Accepts(HttpPort));
        } else {
            // Brought up: the tray icon shows (and the window, which leaves no trace outside).
            EXPECT_TRUE(WaitForLog("Tray icon shown")) << Joined(LogValues(LogFile));
            EXPECT_TRUE(Accepts(HttpPort));
            ::kill(first, SIGTERM);
            EXPECT_EQ(WaitExit(first), 0);
        }
    }
}

TEST_F(ProgramProcess, MissingPluginGivesTheErrorIconWhileTheServersStart) {
    // A copy of the program in a folder without the plugin.
    const std::string program = Dir.File("bin/KexoPluginHost");
    std::filesystem::copy_file(KEXO_PROGRAM, program);
    WriteSettings("Domains=a.example; b.example\r\n");
    pid_t pid = Launch({}, program);
    EXPECT_TRUE(WaitForLog("HTTP/HTTPS server started!")) << Joined(LogValues(LogFile));
    EXPECT_TRUE(
        WaitUntil([&] { return ReadWholeFile(IniFile).find("Domains=a.example;b.example") != std::string::npos; }));
    EXPECT_TRUE(Accepts(HttpPort));
    EXPECT_THAT(Exchange(HttpPort, "GET / HTTP/1.0\r\n\r\n"), HasSubstr("Библиотека не загружена!"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);

    const std::vector<TLogEntry> entries = LogEntries(LogFile);
    bool notLoaded = false, errorIcon = false;
    for (const TLogEntry& e : entries) {
        notLoaded = notLoaded || (e.IsError() && e.Value() == "Failed to load library npKexoPlugin.so");
        errorIcon = errorIcon || (e.Value() == "Tray icon shown" && e.Body.find("ERROR_ICO") != std::string::npos);
    }
    EXPECT_TRUE(notLoaded) << Joined(LogValues(LogFile));
    EXPECT_TRUE(errorIcon);
}

TEST_F(ProgramProcess, TrayIconShowsAfterARequestAndHidesAfterTheIdleTime) {
    WriteSettings("IdleTime=1\r\n");
    pid_t pid = StartHost();
    EXPECT_THAT(Exchange(HttpPort, "GET / HTTP/1.0\r\n\r\n"), HasSubstr("200 OK"));
    EXPECT_TRUE(WaitForLog("Tray icon hidden")) << Joined(LogValues(LogFile));
    const std::vector<std::string> values = LogValues(LogFile);
    EXPECT_TRUE(
        InOrder(values, {"HTTP/HTTPS server started!", "Reply: Status = 200", "Tray icon shown", "Tray icon hidden"}))
        << Joined(values);
    // Not before the request: the icon is hidden from the start.
    EXPECT_FALSE(InOrder(values, {"Tray icon shown", "Reply: Status = 200"})) << Joined(values);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
}

// Without a display, or with one named that does not answer (a stale DISPLAY of an ended
// X session, say), the host runs headless: it serves, and refuses an untrusted page at once.
TEST_F(ProgramProcess, WithoutAUsableDisplayAnUntrustedPageIsRefusedAtOnce) {
    ASSERT_FALSE(FileExists("/tmp/.X11-unix/X4242"));
    const struct {
        const char* name;
        std::vector<std::string> env;
        const char* detail;  // the headless entry's detail as the log writes it
    } cases[] = {
        {"no display", {}, "\r\n offscreen: \r\n"},
        {"stale display", {"DISPLAY=:4242"}, "\r\n offscreen; unusable: DISPLAY=:4242 (no answer): \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(LogFile);
        WriteSettings("Domains=a.example\r\n");
        pid_t pid = Launch({}, KEXO_PROGRAM, c.env);
        ASSERT_TRUE(WaitForLog("HTTP/HTTPS server started!")) << Joined(LogValues(LogFile));
        const std::string reply =
            Exchange(HttpPort, "POST / HTTP/1.0\r\nOrigin: https://bank.example\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.0 403"));
        EXPECT_TRUE(WaitForLog("Trusted domain CANCELED: bank.example")) << Joined(LogValues(LogFile));
        EXPECT_TRUE(
            HasValue(LogValues(LogFile), "No display: running headless; every question to the user is answered No"));
        EXPECT_THAT(ReadWholeFile(LogFile), HasSubstr(c.detail));
        ::kill(pid, SIGTERM);
        EXPECT_EQ(WaitExit(pid), 0);
        EXPECT_THAT(ReadWholeFile(IniFile), ::testing::Not(HasSubstr("bank.example")));
    }
}

}  // namespace
