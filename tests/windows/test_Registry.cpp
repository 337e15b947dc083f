// The registry on Windows: the system's own registry under HKEY_CURRENT_USER (no file
// store), and change notification on a key that another program writes (reg.exe).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Registry.h"
#include "platform/RegistryStore.h"
#include "platform/Sync.h"

namespace {
constexpr int WaitMs = 10000;

// A key of this test program's own under HKEY_CURRENT_USER\Software\KexoTest, removed
// afterwards by reg.exe.
class WindowsRegistry : public ::testing::Test {
protected:
    void SetUp() override { Path = "Software\\KexoTest\\" + std::to_string(CurrentProcessID()); }
    void TearDown() override { Reg("delete \"HKCU\\" + Path + "\" /f"); }
    // Runs reg.exe: another program, as an administrator's or a browser's change would be.
    static int Reg(const std::string& arguments) { return std::system(("reg " + arguments + " >NUL 2>NUL").c_str()); }
    std::string Path;
};
}  // namespace

TEST_F(WindowsRegistry, ValuesLiveInTheSystemsRegistry) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(Path, true));
    reg.WriteString("Text", "Значение ☃");
    reg.WriteInteger("Number", -5);
    reg.WriteExpandString("Folder", "%TEMP%\\Kexo");
    ASSERT_EQ(Reg("add \"HKCU\\" + Path + "\" /v FromReg /t REG_DWORD /d 7 /f"), 0);

    TRegistry other(KEY_READ);
    ASSERT_TRUE(other.OpenKeyReadOnly("\\" + Path + "\\"));
    const struct {
        const char* name;
        bool isText;
        std::string text;
        int number;
    } cases[] = {
        {"Text", true, "Значение ☃", 0},     {"text", true, "Значение ☃", 0},  // names without regard to case
        {"Folder", true, "%TEMP%\\Kexo", 0},                                   // kept as written, not expanded
        {"Number", false, "", -5},           {"FromReg", false, "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(other.ValueExists(c.name));
        if (c.isText) {
            EXPECT_EQ(other.ReadString(c.name), c.text);
            EXPECT_THROW(other.ReadInteger(c.name), ERegistryException);
        } else {
            EXPECT_EQ(other.ReadInteger(c.name), c.number);
            EXPECT_THROW(other.ReadString(c.name), ERegistryException);
        }
    }
    EXPECT_EQ(other.ReadString("Missing"), "");
    EXPECT_THROW(other.WriteString("Text", "x"), ERegistryException);  // opened read-only
    EXPECT_FALSE(FileExists(RegistryFileName(HKEY_CURRENT_USER))) << "a file store was written";
    EXPECT_FALSE(UsesDesktopProxySettings());
}

// The monitor's way of watching the proxy settings: a one-shot notification that another
// program's write sets, and that a closed key no longer sets.
TEST_F(WindowsRegistry, AnotherProgramsWriteSignalsTheWatchedKey) {
    TRegistry reg(KEY_READ);
    ASSERT_EQ(Reg("add \"HKCU\\" + Path + "\" /f"), 0);
    ASSERT_TRUE(reg.OpenKeyReadOnly(Path));
    TEvent changed;
    ASSERT_EQ(reg.NotifyChange(false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed), 0);
    EXPECT_EQ(changed.WaitFor(200), TWaitResult::wrTimeout) << "signalled without a change";

    ASSERT_EQ(Reg("add \"HKCU\\" + Path + "\" /v ProxyOverride /t REG_SZ /d \"<local>;kexo-plugin.localhost\" /f"), 0);
    ASSERT_EQ(changed.WaitFor(WaitMs), TWaitResult::wrSignaled) << "reg.exe's write was not noticed";
    EXPECT_EQ(reg.ReadString("ProxyOverride"), "<local>;kexo-plugin.localhost");

    TEvent afterClose;
    ASSERT_EQ(reg.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, afterClose), 0);
    reg.CloseKey();
    ASSERT_EQ(Reg("add \"HKCU\\" + Path + "\" /v ProxyEnable /t REG_DWORD /d 1 /f"), 0);
    EXPECT_EQ(afterClose.WaitFor(500), TWaitResult::wrTimeout) << "a closed key still notified";
}
