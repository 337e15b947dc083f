#include "platform/FileVersion.h"

#include <memory>

#include "platform/win32/Win32.h"

namespace {
// The strings of the first language the file's translation table names; the block the
// build writes (U.S. English, UTF-16) when the table is missing.
std::wstring StringBlock(const void* info) {
    struct TTranslation {
        WORD language, codePage;
    };
    TTranslation* table = nullptr;
    UINT size = 0;
    wchar_t block[64];
    if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&table), &size) &&
        size >= sizeof(TTranslation)) {
        swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", table->language, table->codePage);
        return block;
    }
    return L"\\StringFileInfo\\040904b0\\";
}
}  // namespace

bool ReadVersionRecord(std::string_view fileName, std::map<std::string, std::string>& values) {
    const std::wstring path = WidePath(fileName);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    std::unique_ptr<unsigned char[]> info(new unsigned char[size]);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.get())) return false;
    const std::wstring block = StringBlock(info.get());
    bool any = false;
    for (const char* key : {"FileVersion", "ProductVersion", "FileDescription"}) {
        wchar_t* text = nullptr;
        UINT length = 0;
        if (VerQueryValueW(info.get(), (block + Wide(key)).c_str(), reinterpret_cast<void**>(&text), &length) && text) {
            // The length counts the terminating zero when there is one.
            std::wstring_view value(text, length);
            while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
            values[key] = Utf8(value);
            any = true;
        }
    }
    return any;
}
