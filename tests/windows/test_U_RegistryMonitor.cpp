// The registry monitor on the system's registry: each change that another program (reg.exe)
// makes to the watched key reaches the owner on the main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/ProgramInfo.h"
#include "platform/Registry.h"
#include "support/MainThreadPump.h"
#include "system/U_RegistryMonitor.h"

namespace {
// Runs reg.exe through the shell with its output discarded; the result is the command's status,
// where 0 means success.
int Reg(const std::string& arguments) { return std::system(("reg " + arguments + " >NUL 2>NUL").c_str()); }
}  // namespace

TEST(WindowsRegistryMonitor, TellsAnotherProgramsChangesOnTheMainThread) {
    const std::string key = "Software\\KexoTest\\monitor-" + std::to_string(CurrentProcessID());
    const std::string full = "\"HKCU\\" + key + "\"";
    // The value exists before the monitor starts, so each later write changes a value the monitor
    // is already watching.
    ASSERT_EQ(Reg("add " + full + " /v Value /t REG_SZ /d 0 /f"), 0);
    struct TCall {
        bool onMainThread;
        std::string value;
    };
    std::vector<TCall> calls;
    TEvent called, watching, ended;
    auto monitor = std::make_unique<TRegMonThread>(true);
    monitor->Key = key;
    // The handler opens the key again with its own read-only TRegistry, so it records the value as
    // it stands after reg.exe's write. It also notes whether it runs on the main thread.
    monitor->OnChange = [&](TObject*) {
        TRegistry reg(KEY_READ);
        calls.push_back({IsMainThread(), reg.OpenKeyReadOnly(key) ? reg.ReadString("Value") : "<no key>"});
        called.SetEvent();
    };
    monitor->OnWatching = [&](TObject*) { watching.SetEvent(); };
    monitor->OnTerminate = [&](TThread*) { ended.SetEvent(); };
    monitor->Start();
    // Each write waits for OnWatching, so it lands after the watch is set. Both events are reset
    // so the next round needs fresh signals.
    for (const char* value : {"1", "2"}) {
        ASSERT_TRUE(PumpUntil(watching)) << "the monitor never watched the key";
        watching.ResetEvent();
        ASSERT_EQ(Reg("add " + full + " /v Value /t REG_SZ /d " + value + " /f"), 0);
        ASSERT_TRUE(PumpUntil(called)) << "reg.exe's change was not told";
        called.ResetEvent();
        EXPECT_EQ(calls.back().value, value);
        EXPECT_TRUE(calls.back().onMainThread);
    }
    // The monitor ends when stopped, and there is no call beyond the two writes.
    monitor->Stop();
    ASSERT_TRUE(PumpUntil(ended)) << "the monitor did not stop";
    monitor->WaitFor();
    EXPECT_EQ(calls.size(), 2u);
    Reg("delete " + full + " /f");
}
