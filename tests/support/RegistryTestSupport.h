#pragma once
// The registry in tests: a fresh file store per test, and the desktop's proxy settings on
// GIO's key-file backend in a folder of the test program's own, set and read back as another
// program of the user would.

#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestEnvironment.h"

// Points GIO of this process at the key-file backend in a temporary XDG_CONFIG_HOME, so that no
// test reads or changes the machine's desktop settings. A test program that may reach the
// desktop's settings calls it during its static initialisation, before GIO first runs.
const TTempDir& ProcessGSettingsSandbox();

// Runs `gsettings` with the arguments as another program; its output without the final line
// break. Raises std::runtime_error when it fails.
std::string RunGSettings(const std::vector<std::string>& args);

// Sets the desktop's proxy mode and ignore-hosts with `gsettings`, and waits until the
// registry of this process sees them (GIO learns of the change through its watch of the key
// file). On the main thread: it serves synchronous calls while it waits.
void SetDesktopProxy(const std::string& mode, const std::vector<std::string>& hosts);

// Where the key Internet Settings lives in a test.
enum class TProxyStoreKind { File, Desktop };
const char* ProxyStoreName(TProxyStoreKind kind);

// A fresh registry for one test: an empty file store in a %AppData% of its own, and the key
// Internet Settings in the store asked for (the desktop's proxy settings back at their defaults).
class TTestRegistry {
public:
    explicit TTestRegistry(TProxyStoreKind kind);
    ~TTestRegistry();
    TTestRegistry(const TTestRegistry&) = delete;
    TTestRegistry& operator=(const TTestRegistry&) = delete;

    TProxyStoreKind Kind() const { return FKind; }
    // The file of HKEY_CURRENT_USER.
    std::string FileName() const;
    // Replaces that file atomically with the header and `keys` (the lines after the header).
    void WriteFile(const std::string& keys) const;

    // Sets the proxy switch and the exception list; nullopt leaves a value out (the file
    // store only: the desktop always has both). The desktop's mode becomes 'manual' for 1,
    // 'none' for 0.
    void SetProxy(std::optional<unsigned> enable, std::optional<std::string> override) const;
    // Changes the exception list as another program would, the proxy on: the file store's
    // file rewritten, or `gsettings set` of the desktop's ignore-hosts.
    void ChangeOverrideAsAnotherProgram(const std::string& override) const;
    // The exception list as another program reads it: the value in the file, or the desktop's
    // ignore-hosts joined by ';' as `gsettings` prints them. nullopt when the file has none.
    std::optional<std::string> Override() const;

private:
    TProxyStoreKind FKind;
    bool FWasAllowed;
    TTempDir FAppData;
    TEnvGuard FEnv;
};
