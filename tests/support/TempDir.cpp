#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/Files.h"

namespace fs = std::filesystem;

TTempDir::TTempDir() {
    // A new name of our own (create_directory answers false for one that exists), as
    // mkdtemp makes it, on both systems.
    static constexpr char Chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof Chars - 2);
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kexo-test-";
        for (int i = 0; i < 8; ++i) name += Chars[pick(random)];
        std::error_code ec;
        if (fs::create_directory(base / name, ec)) {
            fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace, ec);
            // The system's delimiters throughout, as the platform layer writes paths.
            FPath = NormalizePath((base / name).string());
            return;
        }
        if (ec) throw std::runtime_error("cannot create a temporary folder in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("no free temporary folder name in " + base.string());
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind on purpose; make them removable again.
    for (auto it = fs::recursive_directory_iterator(FPath, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(FPath, ec);
}

std::string TTempDir::File(std::string_view name) const { return NormalizePath(FPath + "/" + std::string(name)); }

std::string TTempDir::Write(std::string_view name, std::string_view bytes) const {
    std::string path = File(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string TTempDir::Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
