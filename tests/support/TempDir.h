#pragma once
// A fresh temporary folder per test, removed with everything in it afterwards.

#include <string>
#include <string_view>

class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    // Path() and name joined, with the system's delimiters (NormalizePath).
    std::string File(std::string_view name) const;
    // Writes bytes to Path()/name (creating folders) and gives the full path.
    std::string Write(std::string_view name, std::string_view bytes) const;
    // Bytes of Path()/name, "" when missing.
    std::string Read(std::string_view name) const;

private:
    std::string FPath;
};

// The user that tests hand files to as "another user": nobody.
inline constexpr unsigned AnotherUserId = 65534;
// Makes the file, folder or link itself (not what a link leads to) another user's, as a
// second local user would have made it. Only root can: false when the tests run as
// anyone else, and the test that needs it skips.
bool GiveToAnotherUser(const std::string& path);
