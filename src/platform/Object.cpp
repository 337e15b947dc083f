#include "platform/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

std::string TypeDisplayName(const std::type_info& type) {
    // Demangling is not free and log senders ask for it on every entry: keep a cache. It is
    // keyed by a copy of the mangled name, never by the type_info: a type of a library that was
    // unloaded since (the exception class of a plugin that threw) would leave its key pointing
    // into memory that is gone, and the next lookup would read it.
    static std::shared_mutex lock;
    static std::map<std::string, std::string, std::less<>> cache;
    const std::string_view mangled = type.name();
    {
        std::shared_lock<std::shared_mutex> read(lock);
        auto it = cache.find(mangled);
        if (it != cache.end()) return it->second;
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    // Drop namespaces, but not inside template arguments.
    auto angle = name.find('<');
    auto scope = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (scope != std::string::npos) name.erase(0, scope + 2);
    std::unique_lock<std::shared_mutex> write(lock);
    return cache.emplace(std::string(mangled), name).first->second;
}

TObject::~TObject() = default;

std::string TObject::ClassName() const { return TypeDisplayName(typeid(*this)); }

Exception::Exception(std::string message) : FMessage(std::move(message)) {}

std::string ExceptionClassName(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
    return TypeDisplayName(typeid(e));
}

std::string ExceptionMessage(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
    return e.what();
}

std::string ExceptionReportText(const std::string& Text, const std::exception& e) {
    std::string text = "Exception " + ExceptionClassName(e) + ": " + ExceptionMessage(e);
    return Text.empty() ? text : Text + ": " + text;
}

EOSError::EOSError(int code, const std::string& context)
    : Exception(context.empty() ? SysErrorMessage(code) : context + ": " + SysErrorMessage(code)), FErrorCode(code) {}
