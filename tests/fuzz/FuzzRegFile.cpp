#include "FuzzRegFile.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Registry.h"
#include "platform/RegistryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string root = "HKEY_CURRENT_USER";
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
    bool readable = false;
    const std::string once = RegFileRewrite(bytes, root, readable);
    if (!readable) return 0;
    bool again = false;
    if (RegFileRewrite(once, root, again) != once || !again) std::abort();
    // The whole tree of the root key: every key and every value with its type and data.
    if (RegFileKeyChanged(bytes, once, root, "", true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET))
        std::abort();
    return 0;
}
