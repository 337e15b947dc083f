// The registry: the file store (values, the file format, files it must leave alone, keys,
// change notification) and the desktop's proxy settings on GIO's key-file backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/RegistryGSettings.h"
#include "platform/RegistryStore.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "support/MainThreadPump.h"
#include "support/RegistryTestSupport.h"

using ::testing::HasSubstr;

namespace {

// Before GIO first runs in this program.
const TTempDir& kGSettingsSandbox = ProcessGSettingsSandbox();

constexpr const char* TestKey = "Software\\Kexo\\Test";
const std::string Header = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string TestSection = "[HKEY_CURRENT_USER\\Software\\Kexo\\Test]\r\n";

std::string FileText(const TTestRegistry& reg) { return ReadWholeFile(reg.FileName()); }

// Each test constructs its own fixture, and with it a fresh TTestRegistry of the file kind.
class RegistryFile : public ::testing::Test {
protected:
    TTestRegistry Reg{TProxyStoreKind::File};
};

// ---- values and the file format ---------------------------------------------------------

TEST_F(RegistryFile, ValuesReadBackWithTheirTypesInRegeditsFormat) {
    // line is the exact text the file must hold for the value.
    struct Case {
        const char* name;
        uint32_t type;
        std::string text;
        int number;
        std::string line;  // as the file holds it
    };
    // Quotes and backslashes get a backslash each, an empty name is written as @, and UTF-8 is
    // kept as is. A string holding CR LF, and every expand string, go as UTF-16LE hex with a
    // two-byte terminator. For example, "one\r\ntwo" becomes 6f,00,...,0d,00,0a,00,...,00,00, and
    // the emoji becomes the surrogate pair 3d,d8,00,de. Dwords take eight lower-case hex digits,
    // so -1 is ffffffff.
    const std::vector<Case> cases = {
        {"Plain", REG_SZ, "<local>;kexo-plugin.localhost", 0, R"("Plain"="<local>;kexo-plugin.localhost")"},
        {"Quotes", REG_SZ, R"(say "hi" C:\dir\)", 0, R"("Quotes"="say \"hi\" C:\\dir\\")"},
        {"", REG_SZ, "default", 0, R"(@="default")"},
        {"Empty", REG_SZ, "", 0, R"("Empty"="")"},
        {"Cyrillic", REG_SZ, "Прокси", 0, R"("Cyrillic"="Прокси")"},
        {"Lines", REG_SZ, "one\r\ntwo", 0, R"("Lines"=hex(1):6f,00,6e,00,65,00,0d,00,0a,00,74,00,77,00,6f,00,00,00)"},
        {"Expand", REG_EXPAND_SZ, "%AppData%\\K😀", 0,
         R"("Expand"=hex(2):25,00,41,00,70,00,70,00,44,00,61,00,74,00,61,00,25,00,5c,00,4b,00,3d,d8,00,de,00,00)"},
        {"One", REG_DWORD, "", 1, R"("One"=dword:00000001)"},
        {"Minus", REG_DWORD, "", -1, R"("Minus"=dword:ffffffff)"},
        {"Max", REG_DWORD, "", 0x7FFFFFFF, R"("Max"=dword:7fffffff)"},
    };
    {
        // The writer is destroyed before the file is read, so the checks below see only what
        // reached the file.
        TRegistry writer;
        ASSERT_TRUE(writer.OpenKey(TestKey, true));
        for (const Case& c : cases) {
            if (c.type == REG_SZ) writer.WriteString(c.name, c.text);
            if (c.type == REG_EXPAND_SZ) writer.WriteExpandString(c.name, c.text);
            if (c.type == REG_DWORD) writer.WriteInteger(c.name, c.number);
        }
    }
    const std::string file = FileText(Reg);
    // rfind(x, 0) == 0 means the file begins with the header followed at once by the test key's
    // section.
    EXPECT_EQ(file.rfind(Header + TestSection, 0), 0u) << file;
    TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKeyReadOnly(TestKey));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CR LF on both sides makes each expected line match a whole line, not part of a longer
        // one.
        EXPECT_THAT(file, HasSubstr("\r\n" + c.line + "\r\n"));
        ASSERT_TRUE(reader.ValueExists(c.name));
        // The type check holds in both directions: a dword read as a string throws, and a string
        // read as an integer throws.
        if (c.type == REG_DWORD) {
            EXPECT_EQ(reader.ReadInteger(c.name), c.number);
            EXPECT_THROW(reader.ReadString(c.name), ERegistryException);
        } else {
            EXPECT_EQ(reader.ReadString(c.name), c.text);
            EXPECT_THROW(reader.ReadInteger(c.name), ERegistryException);
        }
    }
}

// A file as a user types it or as Windows exports it: comments, a key in two sections, a value
// given twice, long data over several lines, names in another case, another root's key, a
// line that is no value.
std::string HandWrittenKeys() {
    // The second current-user section names the same key in another case, with a trailing
    // backslash, and the test expects its Text ("second") over "first". The Path data continues
    // past a trailing backslash onto an indented line and decodes to %SystemRoot%. Number is 0x2A,
    // read as 42. Blob is plain hex, so it is no string.
    return "; proxy settings for the test\r\n"
           "\r\n"
           "[HKEY_CURRENT_USER\\Software\\Kexo\\Test]\r\n"
           "\"Text\"=\"first\"\r\n"
           "\"Number\"=dword:0000002A\r\n"
           "this line is no value\r\n"
           "\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Kexo\\Test]\r\n"
           "\"Foreign\"=\"not ours\"\r\n"
           "\r\n"
           "[hkey_current_user\\SOFTWARE\\kexo\\test\\]\r\n"
           "\"Text\"=\"second\"\r\n"
           "@=\"default\"\r\n"
           "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,\\\r\n"
           "  6f,00,74,00,25,00,00,00\r\n"
           "\"Blob\"=hex:01,02,03\r\n";
}

// Prefixes the FF FE byte order mark and follows each byte with a zero. This is valid UTF-16LE
// only for ASCII input, which Header and HandWrittenKeys are.
std::string Utf16LE(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

TEST_F(RegistryFile, ReadsAFileWrittenByHandInEachEncoding) {
    const std::string keys = HandWrittenKeys();
    const struct {
        const char* encoding;
        std::string bytes;
    } files[] = {
        {"UTF-8", Header + keys},
        {"UTF-8 with byte order mark, LF", "\xEF\xBB\xBF" + ReplaceAll(Header + keys, "\r\n", "\n")},
        {"UTF-16LE as regedit exports", Utf16LE(Header + keys)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.encoding);
        // Every encoding in turn overwrites the same file, so each iteration reads only its own
        // bytes.
        ForceDirectories(ExtractFileDir(Reg.FileName()));
        WriteFileAtomic(Reg.FileName(), f.bytes);
        TRegistry reg(KEY_READ);
        // The key and value names differ in case from the file's, so lookup must ignore case for
        // both.
        ASSERT_TRUE(reg.OpenKeyReadOnly("software\\KEXO\\Test"));
        EXPECT_EQ(reg.ReadString("text"), "second");
        EXPECT_EQ(reg.ReadInteger("NUMBER"), 42);
        EXPECT_EQ(reg.ReadString(""), "default");
        EXPECT_EQ(reg.ReadString("Path"), "%SystemRoot%");
        EXPECT_THROW(reg.ReadString("Blob"), ERegistryException);
        // Foreign lives under HKEY_LOCAL_MACHINE and must not show through the current user's key.
        EXPECT_FALSE(reg.ValueExists("Foreign"));
        EXPECT_FALSE(reg.ValueExists("this line is no value"));
    }
}

TEST_F(RegistryFile, AChangeKeepsWhatItDoesNotUnderstand) {
    // A single write rewrites the file, yet the comment, the unparsed line and the other root's
    // section must come through byte for byte.
    Reg.WriteFile(HandWrittenKeys());
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(TestKey, false));
    reg.WriteString("Added", "new");
    const std::string file = FileText(Reg);
    for (const char* kept : {"; proxy settings for the test\r\n", "this line is no value\r\n",
                             "[HKEY_LOCAL_MACHINE\\Software\\Kexo\\Test]\r\n\"Foreign\"=\"not ours\"\r\n"})
        EXPECT_THAT(file, HasSubstr(kept));
    // The key given twice keeps both its sections, with the data an import of the file would leave.
    EXPECT_THAT(file, HasSubstr("\"Text\"=\"first\""));
    // The later section still decides what is read, after the rewrite.
    EXPECT_EQ(reg.ReadString("Text"), "second");
    EXPECT_EQ(reg.ReadString("Path"), "%SystemRoot%");
    EXPECT_EQ(reg.ReadString("Added"), "new");
}

TEST_F(RegistryFile, ReadingAValueAsAnotherTypeRaises) {
    // No Header is passed, yet the key opens; the check after WriteFile("") in a later test shows
    // that Reg.WriteFile puts the header first.
    Reg.WriteFile(TestSection + "\"Text\"=\"1\"\r\n\"Number\"=dword:00000001\r\n\"Blob\"=hex:01\r\n");
    TRegistry reg(KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly(TestKey));
    const struct {
        const char* name;
        std::function<void()> read;
    } reads[] = {
        {"string as integer", [&] { reg.ReadInteger("Text"); }},
        {"integer as string", [&] { reg.ReadString("Number"); }},
        {"binary as string", [&] { reg.ReadString("Blob"); }},
        {"binary as integer", [&] { reg.ReadInteger("Blob"); }},
        {"missing as integer", [&] { reg.ReadInteger("Missing"); }},
    };
    for (const auto& r : reads) EXPECT_THROW(r.read(), ERegistryException) << r.name;
    // A missing value read as a string gives "" rather than throwing, unlike the integer read
    // above.
    EXPECT_EQ(reg.ReadString("Missing"), "");
}

// ---- keys -------------------------------------------------------------------------------

TEST_F(RegistryFile, KeysOpenCreateAndRefuseAsWindowsDoes) {
    TRegistry reg;
    EXPECT_FALSE(reg.OpenKeyReadOnly(TestKey));
    EXPECT_FALSE(reg.OpenKey(TestKey, false));
    // Opens that do not create must leave no file behind.
    EXPECT_FALSE(FileExists(Reg.FileName())) << "opening without creating made the file";
    EXPECT_TRUE(reg.OpenKeyReadOnly("")) << "the root key exists before its file";

    // Backslashes at either end are dropped, and creating the key writes its section into the file
    // at once.
    ASSERT_TRUE(reg.OpenKey("\\" + std::string(TestKey) + "\\", true));
    EXPECT_THAT(FileText(Reg), HasSubstr(TestSection));
    reg.WriteString("Value", "x");

    TRegistry other(KEY_READ);
    // A parent counts as existing although the file has no section for it.
    EXPECT_TRUE(other.OpenKeyReadOnly("Software\\Kexo")) << "a parent of a key exists";
    ASSERT_TRUE(other.OpenKeyReadOnly("SOFTWARE\\kexo\\TEST"));
    EXPECT_EQ(other.ReadString("value"), "x");
    EXPECT_FALSE(other.OpenKeyReadOnly("Software\\Kexo\\Test\\Deeper"));
    // The failed deeper open left the earlier key open, its path kept as spelled when it was
    // opened.
    EXPECT_EQ(other.CurrentPath(), "SOFTWARE\\kexo\\TEST") << "a failed open closed the key open before";

    const std::string before = FileText(Reg);
    // other was made with KEY_READ, so the write throws and the file stays identical.
    EXPECT_THROW(other.WriteString("Value", "y"), ERegistryException) << "written through a read-only key";
    EXPECT_EQ(FileText(Reg), before);
}

TEST_F(RegistryFile, AKeyRemovedAfterItWasOpenedTakesNoValue) {
    Reg.WriteFile(TestSection + "\"Value\"=\"x\"\r\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(TestKey, false));
    // The key's section disappears while the key is open. The next write must throw rather than
    // bring the key back, leaving only the header.
    Reg.WriteFile("");
    EXPECT_THROW(reg.WriteString("Value", "y"), ERegistryException);
    EXPECT_EQ(FileText(Reg), Header) << "the key came back";
}

TEST_F(RegistryFile, AFileThatIsNoRegistryFileIsNeitherReadNorReplaced) {
    const std::string keys = TestSection + "\"Value\"=\"x\"\r\n";
    // Builds a readable file of exactly total bytes: header and keys, then ";" starting a comment
    // filled with dots, then CR LF. The dot count is total - text.size() - 2, so the sum is total;
    // total must be at least text.size() + 2.
    auto padded = [&](size_t total) {
        std::string text = Header + keys + ";";
        return text + std::string(total - text.size() - 2, '.') + "\r\n";
    };
    const struct {
        const char* name;
        std::string bytes;
        bool readable;
    } files[] = {
        {"exactly the longest file", padded(MaxRegFileBytes), true},
        {"one byte longer", padded(MaxRegFileBytes + 1), false},
        {"no header", keys, false},
        {"another format's header", "REGEDIT4\r\n\r\n" + keys, false},
        {"UTF-16LE with an odd byte", Utf16LE(Header + keys) + "x", false},
        {"an empty file holds no keys", "", true},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ForceDirectories(ExtractFileDir(Reg.FileName()));
        WriteFileAtomic(Reg.FileName(), f.bytes);
        TRegistry reg;
        // The key opens only if the file is readable and not empty; an empty readable file holds
        // no key.
        const bool hasKey = !f.bytes.empty();
        EXPECT_EQ(reg.OpenKeyReadOnly(TestKey), f.readable && hasKey);
        if (f.readable) continue;
        // For a refused file, creating a key must fail so that the file is never overwritten. The
        // root still opens but shows no values.
        EXPECT_FALSE(reg.OpenKey("Software\\Other", true));
        ASSERT_TRUE(reg.OpenKeyReadOnly(""));
        EXPECT_FALSE(reg.ValueExists("Value"));
        EXPECT_EQ(ReadWholeFile(Reg.FileName()), f.bytes) << "the file was replaced";
    }
}

// ---- change notification ----------------------------------------------------------------

TEST(RegistryFileChanges, WhatANotificationCountsAsAChange) {
    // RegFileKeyChanged compares two texts for one key. REG_NOTIFY_CHANGE_NAME covers subkeys
    // appearing or going. REG_NOTIFY_CHANGE_LAST_SET covers values added, removed or changed,
    // including a type change with the same data.
    const std::string key = TestSection + "\"A\"=\"1\"\r\n";
    const std::string sub = "[HKEY_CURRENT_USER\\Software\\Kexo\\Test\\Sub]\r\n\"S\"=\"1\"\r\n";
    const std::string other = "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"O\"=\"1\"\r\n";
    constexpr uint32_t Name = REG_NOTIFY_CHANGE_NAME, Values = REG_NOTIFY_CHANGE_LAST_SET, Both = Name | Values;
    const struct {
        const char* name;
        std::string before, after;
        bool subtree;
        uint32_t filter;
        bool changed;
    } cases[] = {
        {"value changed", key, TestSection + "\"A\"=\"2\"\r\n", false, Values, true},
        {"value changed, names watched", key, TestSection + "\"A\"=\"2\"\r\n", false, Name, false},
        {"value added", key, key + "\"B\"=dword:00000001\r\n", false, Values, true},
        {"value removed", key, TestSection, false, Values, true},
        {"same data, other type", key, TestSection + "\"A\"=hex(2):31,00,00,00\r\n", false, Values, true},
        {"same values written otherwise", key, "; note\r\n" + TestSection + "\"a\" = \"1\"\r\n", false, Both, false},
        {"another key changed", key + other, key + "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"O\"=\"2\"\r\n", false,
         Both, false},
        {"another root's key changed", key, key + "[HKEY_LOCAL_MACHINE\\Software\\Kexo\\Test]\r\n\"A\"=\"2\"\r\n",
         false, Both, false},
        {"subkey added", key, key + sub, false, Name, true},
        {"subkey added, values watched", key, key + sub, false, Values, false},
        {"subkey's value changed", key + sub, key + ReplaceAll(sub, "\"1\"", "\"2\""), false, Both, false},
        {"subkey's value changed, subtree watched", key + sub, key + ReplaceAll(sub, "\"1\"", "\"2\""), true, Values,
         true},
        {"key removed", key, other, false, Name, true},
        {"file no longer a registry file", key, "garbage", false, Values, true},
    };
    // Header goes before both texts, so only the key sections differ from case to case.
    for (const auto& c : cases)
        EXPECT_EQ(
            RegFileKeyChanged(Header + c.before, Header + c.after, "HKEY_CURRENT_USER", TestKey, c.subtree, c.filter),
            c.changed)
            << c.name;
}

// The watch must fire for each way the file can change: replaced by another registry object,
// truncated and rewritten in place, deleted, or given a root-key value while the root key is
// watched.
TEST_F(RegistryFile, ANotificationIsSetByTheNextChangeOfTheKey) {
    const std::string initial = TestSection + "\"Value\"=\"x\"\r\n";
    const struct {
        const char* name;
        std::string key;
        std::function<void()> change;
    } writers[] = {
        {"another program replaces the file", TestKey,
         [&] {
             TRegistry other;
             // A failed ASSERT here returns only from the lambda; the wait below then reports the
             // failure.
             ASSERT_TRUE(other.OpenKey(TestKey, false));
             other.WriteString("Value", "y");
         }},
        {"an editor writes the file in place", TestKey,
         [&] { std::ofstream(Reg.FileName(), std::ios::trunc) << Header << TestSection << "\"Value\"=\"z\"\r\n"; }},
        {"the file is removed", TestKey, [&] { DeleteFile(Reg.FileName()); }},
        {"a value of the root key appears", "",
         [&] { Reg.WriteFile(initial + "[HKEY_CURRENT_USER]\r\n\"Root\"=dword:00000001\r\n"); }},
    };
    // Each iteration resets the file and registers a fresh watch before its change, so one
    // writer's event cannot satisfy the next.
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        Reg.WriteFile(initial);
        TEvent changed;
        TRegistry reg(KEY_READ);
        ASSERT_TRUE(reg.OpenKeyReadOnly(w.key));
        // NotifyChange returns 0 on success; the next test expects a non-zero result on refusal.
        ASSERT_EQ(reg.NotifyChange(false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed), 0);
        w.change();
        EXPECT_EQ(changed.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    }
}

TEST_F(RegistryFile, ANotificationNeedsAnOpenKeyWithTheRightToBeNotified) {
    Reg.WriteFile(TestSection);
    TEvent changed;
    // KEY_SET_VALUE lacks KEY_NOTIFY, so the call after the open must also fail.
    TRegistry reg(KEY_SET_VALUE);
    EXPECT_NE(reg.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, changed), 0) << "no key open";
    ASSERT_TRUE(reg.OpenKey(TestKey, false));
    EXPECT_NE(reg.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, changed), 0) << "opened without KEY_NOTIFY";
}

// ---- the desktop's proxy settings -------------------------------------------------------

class RegistryDesktop : public ::testing::Test {
protected:
    // A fatal failure in SetUp stops the test before its body runs.
    void SetUp() override { ASSERT_TRUE(UsesDesktopProxySettings()); }
    TTestRegistry Reg{TProxyStoreKind::Desktop};
};

TEST_F(RegistryDesktop, TheKeyIsAViewOfTheProxySettings) {
    // ProxyEnable is 1 only for manual mode. ProxyOverride is the ignore-hosts list joined with
    // ";", even in auto mode, where enable stays 0.
    const struct {
        const char* mode;
        std::vector<std::string> hosts;
        int enable;
        std::string override;
    } cases[] = {
        {"manual", {"localhost", "*.local"}, 1, "localhost;*.local"},
        {"none", {}, 0, ""},
        {"auto", {"kexo-plugin.localhost"}, 0, "kexo-plugin.localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SetDesktopProxy(c.mode, c.hosts);
        TRegistry reg(KEY_READ);
        ASSERT_TRUE(reg.OpenKeyReadOnly(InternetSettingsKey));
        EXPECT_EQ(reg.ReadInteger(ProxyEnableValue), c.enable);
        EXPECT_EQ(reg.ReadString(ProxyOverrideValue), c.override);
        // Each value has one fixed type: the enable flag is a dword and the override is a string.
        EXPECT_THROW(reg.ReadString(ProxyEnableValue), ERegistryException);
        EXPECT_THROW(reg.ReadInteger(ProxyOverrideValue), ERegistryException);
        EXPECT_FALSE(reg.ValueExists("ProxyServer"));
    }
    // Reading the desktop's key must not create the file store's file.
    EXPECT_FALSE(FileExists(Reg.FileName())) << "the key went to the file store";
}

TEST_F(RegistryDesktop, TheOverrideIsWrittenAsTheIgnoreHostsList) {
    const struct {
        std::string text;
        std::string printed;  // by gsettings, as another program sees it
    } cases[] = {
        {"localhost;kexo-plugin.localhost", "['localhost', 'kexo-plugin.localhost']"},
        {";a;;b;", "['a', 'b']"},
        {" a ; b ", "['a', 'b']"},
        {"", "@as []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(InternetSettingsKey, false));
        reg.WriteString(ProxyOverrideValue, c.text);
        EXPECT_EQ(RunGSettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), c.printed);
    }
}

TEST_F(RegistryDesktop, OnlyTheOverrideIsWritten) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(InternetSettingsKey, false));
    // Only a valid UTF-8 string written to ProxyOverride is accepted; the enable flag,
    // ProxyServer, an integer override and invalid UTF-8 all throw. Afterwards mode and
    // ignore-hosts still print the values checked below.
    EXPECT_THROW(reg.WriteInteger(ProxyEnableValue, 1), ERegistryException);
    EXPECT_THROW(reg.WriteString("ProxyServer", "proxy:3128"), ERegistryException);
    EXPECT_THROW(reg.WriteInteger(ProxyOverrideValue, 1), ERegistryException);
    EXPECT_THROW(reg.WriteString(ProxyOverrideValue, "bad\xFFutf8"), ERegistryException);
    EXPECT_EQ(RunGSettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
    EXPECT_EQ(RunGSettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), "['localhost', '127.0.0.0/8', '::1']");
}

TEST_F(RegistryDesktop, OtherKeysStayInTheFileStore) {
    TRegistry reg;
    // A key other than the proxy settings goes to the file even while the desktop is in use.
    ASSERT_TRUE(reg.OpenKey(TestKey, true));
    reg.WriteString("Value", "x");
    EXPECT_THAT(FileText(Reg), HasSubstr(TestSection + "\"Value\"=\"x\"\r\n"));
}

TEST_F(RegistryDesktop, AChangeByAnotherProgramSetsTheNotification) {
    const std::vector<std::string> changes[] = {
        {"set", "org.gnome.system.proxy", "ignore-hosts", "['example.org']"},
        {"set", "org.gnome.system.proxy", "mode", "'manual'"},
    };
    // Each change gets its own registry and watch, made by a separate gsettings run.
    for (const auto& change : changes) {
        SCOPED_TRACE(change[2]);
        TEvent changed;
        TRegistry reg(KEY_READ);
        ASSERT_TRUE(reg.OpenKeyReadOnly(InternetSettingsKey));
        ASSERT_EQ(reg.NotifyChange(false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed), 0);
        RunGSettings(change);
        EXPECT_EQ(changed.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    }
}

TEST(RegistryDesktopChoice, ASettingsBackendInMemoryIsNeverTheDesktops) {
    GSettingsBackend* memory = g_memory_settings_backend_new();
    GSettingsBackend* none = g_null_settings_backend_new();
    TTempDir dir;
    GSettingsBackend* keyfile = g_keyfile_settings_backend_new(dir.File("keyfile").c_str(), "/", nullptr);
    // Memory, null and absent backends are not persistent; the key-file backend in a temporary
    // folder is.
    EXPECT_FALSE(IsPersistentSettingsBackend(memory));
    EXPECT_FALSE(IsPersistentSettingsBackend(none));
    EXPECT_FALSE(IsPersistentSettingsBackend(nullptr));
    EXPECT_TRUE(IsPersistentSettingsBackend(keyfile));
    g_object_unref(keyfile);
    g_object_unref(none);
    g_object_unref(memory);
}

TEST(RegistryDesktopChoice, DconfCountsOnlyWithASessionBusToWriteThrough) {
    // GIO's modules register the backends it can load; dconf is one where it is installed.
    g_settings_backend_get_default();
    GIOExtensionPoint* point = g_io_extension_point_lookup(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME);
    GIOExtension* dconf = point ? g_io_extension_point_get_extension_by_name(point, "dconf") : nullptr;
    if (!dconf) GTEST_SKIP() << "GIO's dconf backend is not installed";
    // Creates an instance of the dconf backend's type directly, not through GIO's choice of
    // default.
    auto* backend = static_cast<GSettingsBackend*>(g_object_new(g_io_extension_get_type(dconf), nullptr));
    ASSERT_NE(backend, nullptr);

    TTempDir runtime;
    // A Unix socket bound at with/bus puts a socket file named bus in that folder; it never
    // listens.
    const int bus = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string busPath = runtime.File("with/bus");
    std::filesystem::create_directories(runtime.File("with"));
    std::filesystem::create_directories(runtime.File("without"));
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", busPath.c_str());
    ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct {
        const char* name;
        const char* busAddress;  // nullptr: unset
        std::string runtimeDir;
        bool persistent;
    } cases[] = {
        {"neither", nullptr, runtime.File("without"), false},
        {"bus address", "unix:path=/nonexistent", runtime.File("without"), true},
        {"bus socket in the runtime folder", nullptr, runtime.File("with"), true},
        {"empty address, no socket", "", runtime.File("without"), false},
    };
    TEnvGuard env;
    for (const auto& c : cases) {
        // std::nullopt removes the variable for that case.
        env.Set("DBUS_SESSION_BUS_ADDRESS", c.busAddress ? std::optional<std::string>(c.busAddress) : std::nullopt);
        env.Set("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(IsPersistentSettingsBackend(backend), c.persistent) << c.name;
    }
    ::close(bus);
    g_object_unref(backend);
}

}  // namespace
