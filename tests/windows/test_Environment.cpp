// Environment variables on Windows: the system's own expansion (names without regard to
// case), %Temp% and %AppData% as Windows gives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/win32/Win32.h"

namespace {
// Sets (or removes, for nullopt) a variable for one test and puts the old value back.
class TScopedVar {
public:
    TScopedVar(const wchar_t* name, std::optional<std::wstring> value) : FName(name) {
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768) FOld = std::wstring(buf, n);
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~TScopedVar() { SetEnvironmentVariableW(FName.c_str(), FOld ? FOld->c_str() : nullptr); }

private:
    std::wstring FName;
    std::optional<std::wstring> FOld;
};

std::string SystemValue(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? Utf8(std::wstring_view(buf, n)) : std::string();
}
}  // namespace

TEST(WindowsEnvironment, NamesAreLookedUpAsWindowsDoes) {
    TScopedVar var(L"Kexo_Test_Value", L"Значение %USERNAME% ☃");
    TScopedVar nested(L"Kexo_Test_Nested", L"%Kexo_Test_Value%");
    const struct {
        const char* name;
        bool defined;
        std::string value;
    } cases[] = {
        {"Kexo_Test_Value", true, "Значение %USERNAME% ☃"},  // a value is not expanded again
        {"KEXO_TEST_VALUE", true, "Значение %USERNAME% ☃"},
        {"kexo_test_value", true, "Значение %USERNAME% ☃"},
        {"Kexo_Test_Nested", true, "%Kexo_Test_Value%"},
        {"Kexo_Test_Undefined", false, ""},
        {"Kexo%Test", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value;
        EXPECT_EQ(GetEnvVar(c.name, value), c.defined);
        if (c.defined) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(GetEnvVar(c.name), c.value);
    }
}

TEST(WindowsEnvironment, TempAndAppDataAreTheSystems) {
    for (const char* name : {"Temp", "TMP", "AppData"}) {
        SCOPED_TRACE(name);
        const std::string value = GetEnvVar(name);
        EXPECT_EQ(value, SystemValue(Wide(name).c_str()));
        EXPECT_TRUE(DirectoryExists(value)) << value;
    }
    EXPECT_EQ(UserTempDir(), SystemValue(L"TEMP"));
}

// A process started without TEMP (and TMP) still gets a temporary folder: the system's.
TEST(WindowsEnvironment, TempWithoutTheVariableIsTheSystemsTempPath) {
    TScopedVar temp(L"TEMP", std::nullopt);
    TScopedVar tmp(L"TMP", std::nullopt);
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    ASSERT_GT(n, 0u);
    const std::string expected = ExcludeTrailingPathDelimiter(Utf8(std::wstring_view(path, n)));
    EXPECT_EQ(UserTempDir(), expected);
    EXPECT_EQ(GetEnvVar("Temp"), expected);
    EXPECT_EQ(GetEnvVar("Tmp"), expected);
}
