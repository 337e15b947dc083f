#pragma once
// Helpers of the plugin bridge tests: the plugin installed under its real name in a folder
// the library manager searches, and (from the log level) the host log of the test program
// read back entry by entry, which these tests and those above them use together.

#include <filesystem>
#include <string>

#include "log/HostLogCapture.h"
#include "support/TempDir.h"

// A folder holding one library under the plugin's file name, copied from `source`. A fresh
// folder per copy: the loader keeps a library it has mapped, and a new path is a new file.
class TInstalledPlugin {
public:
    TInstalledPlugin(const std::string& source, const std::string& fileName) {
        FPath = FDir.File(fileName);
        std::filesystem::copy_file(source, FPath);
    }
    const std::string& Folder() const { return FDir.Path(); }
    const std::string& Path() const { return FPath; }

private:
    TTempDir FDir;
    std::string FPath;
};
