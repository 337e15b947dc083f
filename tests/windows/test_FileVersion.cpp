// Version resources on Windows: the VERSIONINFO the build compiles into a file (windres),
// read back from the file with GetFileVersionInfoW.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/FileVersion.h"
#include "platform/ProgramInfo.h"
#include "platform/win32/Win32.h"
#include "support/TempDir.h"

namespace {
using TValues = std::map<std::string, std::string>;

// The numeric version of the file's fixed part, "a.b.c.d"; "" when it has none.
std::string FixedVersion(const std::string& path) {
    // GetFileVersionInfoSizeW gives the buffer size GetFileVersionInfoW needs next. It returns
    // zero for a missing file, a file that is not a module, or a module without a version
    // resource, and each of those cases returns "".
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(Wide(path).c_str(), &ignored);
    if (size == 0) return {};
    std::unique_ptr<unsigned char[]> info(new unsigned char[size]);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(Wide(path).c_str(), 0, size, info.get()) ||
        !VerQueryValueW(info.get(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed)
        return {};
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}
}  // namespace

TEST(WindowsFileVersion, TheRecordTheBuildCompiledIn) {
    TTempDir dir;
    const struct {
        const char* name;
        std::string file;
        bool found;
        TValues values;
        std::string fixed;
    } cases[] = {
        {"library",
         KEXO_VERSIONED_LIB,
         true,
         {{"FileVersion", "1.2.3.4"}, {"ProductVersion", "1.2.3.4"}, {"FileDescription", "Kexo fixture module"}},
         "1.2.3.4"},
        {"the program",
         ProgramFileName(),
         true,
         {{"FileVersion", "2.5.0.7"}, {"ProductVersion", "2.5.0.7"}, {"FileDescription", "Kexo version test"}},
         "2.5.0.7"},
        {"library without one", KEXO_UNVERSIONED_LIB, false, {}, ""},
        {"not a module", dir.Write("text.dll", "MZ but nothing else"), false, {}, ""},
        {"missing", dir.File("none.dll"), false, {}, ""},
    };
    // Each case checks the string record and the fixed part separately. A failed read must leave
    // values empty, even for a file that starts with "MZ".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TValues values;
        EXPECT_EQ(ReadVersionRecord(c.file, values), c.found);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(FixedVersion(c.file), c.fixed);
    }
}
