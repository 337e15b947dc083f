#include "support/TestEnvironment.h"

#include <cstdlib>

namespace {

// Windows' C library has no setenv/unsetenv; _putenv_s with an empty value removes the
// variable there (an empty variable cannot be set, which no test needs).
void PutEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#endif
}

}  // namespace

void TEnvGuard::Set(const std::string& name, std::optional<std::string> value) {
    if (!FSaved.count(name)) {
        const char* old = std::getenv(name.c_str());
        FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    PutEnv(name, value);
}

TEnvGuard::~TEnvGuard() {
    for (auto& [name, value] : FSaved) PutEnv(name, value);
}

const TTempDir& ProcessAppData() {
    static TTempDir dir;
    PutEnv("AppData", dir.Path());
    return dir;
}
