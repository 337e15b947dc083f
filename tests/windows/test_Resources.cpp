// The program's resources on Windows are the program file's own: the TLS material as RCDATA
// and the two icons as ICON resources, compiled by windres and read with the system's calls.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/win32/Win32.h"
#undef FindResource
#include "platform/Resources.h"

namespace {

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, which
// the check below treats as a failure rather than a match.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Callback for EnumResourceNamesW that adds each string name to the std::set passed through the
// LONG_PTR parameter. Names given as integer IDs are skipped, and returning TRUE keeps the
// enumeration going.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
    if (!IS_INTRESOURCE(name)) reinterpret_cast<std::set<std::string>*>(names)->insert(Utf8(name));
    return TRUE;
}

TEST(WindowsResources, TheTLSMaterialIsRCDataOfTheProgramFile) {
    std::set<std::string> names;
    EnumResourceNamesW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(10) /* RT_RCDATA */, CollectName,
                       reinterpret_cast<LONG_PTR>(&names));
    // The program file's names come back in upper case, yet the lookups below use mixed case and
    // still succeed, so FindProgramFileResource matches names without regard to case.
    EXPECT_EQ(names, (std::set<std::string>{"SSL_CERTCA", "SSL_CERTIFICATE", "SSL_PRIVATEKEY"}));

    const struct {
        const char* name;
        const char* file;
    } cases[] = {{"SSL_CertCA", "ca.crt"}, {"ssl_certificate", "server.crt"}, {"SSL_PRIVATEKEY", "server.key"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view bytes;
        ASSERT_TRUE(FindProgramFileResource(c.name, bytes));
        const std::string expected = FileBytes(std::string(KEXO_TLS_DIR) + "/" + c.file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(bytes, expected);
    }
    // These names must not be found: an empty name, a numeric-ID form, a prefix of a real name,
    // and an ICON resource's name, which is not RCDATA. On a miss, the output view must keep its
    // old value.
    for (const char* name : {"", "#10", "SSL_Cert", "MAIN_ICO"}) {
        SCOPED_TRACE(name);
        std::string_view bytes = "untouched";
        EXPECT_FALSE(FindProgramFileResource(name, bytes));
        EXPECT_EQ(bytes, "untouched");
    }
}

TEST(WindowsResources, ARegisteredTableStandsInFrontOfTheFilesResource) {
    static const unsigned char other[] = {'x'};
    static const TResourceEntry table[] = {{"SSL_CertCA", other, sizeof other}};
    std::string_view bytes;
    // Before any table is registered, the lookup returns the program file's CA certificate in PEM
    // form.
    ASSERT_TRUE(FindResource("ssl_certca", bytes));
    EXPECT_TRUE(bytes.starts_with("-----BEGIN CERTIFICATE-----"));
    // Once the table is registered, its entry is found in place of the file's resource for the
    // same name, again without regard to case.
    ASSERT_TRUE(RegisterResources(table, 1));
    ASSERT_TRUE(FindResource("ssl_certca", bytes));
    EXPECT_EQ(bytes, "x");
}

TEST(WindowsResources, BothIconsLoadInTheSizesTheShellAsksFor) {
    for (const wchar_t* name : {L"MAIN_ICO", L"ERROR_ICO"}) {
        for (int size : {16, 32, 48}) {
            SCOPED_TRACE(Utf8(name) + " " + std::to_string(size));
            // The size is asked for explicitly, so the colour bitmap below must have exactly that
            // width and height at 32 bits per pixel.
            HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), name, IMAGE_ICON, size, size, 0));
            ASSERT_NE(icon, nullptr) << GetLastError();
            ICONINFO info{};
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP colour{};
            ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof colour, &colour));
            EXPECT_EQ(colour.bmWidth, size);
            EXPECT_EQ(colour.bmHeight, size);
            EXPECT_EQ(colour.bmBitsPixel, 32);
            // GetIconInfo creates both bitmaps for the caller, so they are deleted here along with
            // the icon.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
    }
}

}  // namespace
