#include "platform/RegistryGSettings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace {

constexpr const char* ModeKey = "mode";
constexpr const char* IgnoreHostsKey = "ignore-hosts";

// The two values of the key as the settings give them now.
struct TProxyView {
    uint32_t Enable = 0;
    std::string Override;

    bool operator==(const TProxyView&) const = default;
};

bool HasKeyOfType(GSettingsSchema* schema, const char* key, const GVariantType* type) {
    if (!g_settings_schema_has_key(schema, key)) return false;
    GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key);
    bool same = g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey), type);
    g_settings_schema_key_unref(schemaKey);
    return same;
}

class TGSettingsProxyStore;

// The store's own thread. GIO tells a settings object's changes in the main context that was
// the thread's default when the object was made; this thread makes it and then runs that
// context for the rest of the process. The settings object is used on this thread only.
class TGSettingsThread : public TThread {
public:
    explicit TGSettingsThread(TGSettingsProxyStore& Store) : TThread(true), FStore(Store) {}

protected:
    void Execute() override;

private:
    TGSettingsProxyStore& FStore;
};

class TGSettingsProxyStore : public TRegStore {
public:
    // Starts the thread and waits until it has looked at the desktop.
    TGSettingsProxyStore() : FThread(std::make_unique<TGSettingsThread>(*this)) {
        FThread->Start();
        FReady.WaitFor();
        if (!Available()) FThread->WaitFor();
    }

    bool Available() const { return FSettings != nullptr; }

    // The one key of this store always exists.
    bool KeyExists(const std::string&) override { return true; }
    void CreateKey(const std::string&) override {}

    bool ReadValue(const std::string&, const std::string& Name, TRegValue& Value) override {
        TProxyView view;
        Invoke([&] { view = ReadView(); });
        if (SameText(Name, ProxyEnableValue)) {
            Value.Type = REG_DWORD;
            Value.Data = std::string(1, static_cast<char>(view.Enable)) + std::string(3, '\0');
            return true;
        }
        if (SameText(Name, ProxyOverrideValue)) {
            Value.Type = REG_SZ;
            Value.Data = view.Override;
            return true;
        }
        return false;
    }

    void WriteValue(const std::string&, const std::string& Name, const TRegValue& Value) override {
        // The proxy mode has more states than on and off: which one "on" meant is not ours
        // to guess, so only the exception list is written.
        if (!SameText(Name, ProxyOverrideValue))
            throw ERegistryException("the desktop's proxy settings have no value \"" + Name + "\" to write");
        if (Value.Type != REG_SZ && Value.Type != REG_EXPAND_SZ)
            throw ERegistryException("the desktop's proxy exceptions are text");
        if (!g_utf8_validate(Value.Data.data(), static_cast<gssize>(Value.Data.size()), nullptr))
            throw ERegistryException("the desktop's proxy exceptions are UTF-8 text");
        std::vector<std::string> hosts;
        for (size_t start = 0; start <= Value.Data.size();) {
            size_t end = Value.Data.find(';', start);
            if (end == std::string::npos) end = Value.Data.size();
            std::string host = Trim(std::string_view(Value.Data).substr(start, end - start));
            if (!host.empty()) hosts.push_back(std::move(host));
            start = end + 1;
        }
        std::vector<const gchar*> list;
        for (const std::string& h : hosts) list.push_back(h.c_str());
        list.push_back(nullptr);
        bool written = false;
        Invoke([&] {
            written = g_settings_set_strv(FSettings, IgnoreHostsKey, list.data());
            // Others (the browser) see the change once the backend has stored it.
            g_settings_sync();
        });
        if (!written) throw ERegistryException("the desktop's proxy exceptions cannot be changed");
    }

    std::unique_ptr<TRegNotification> Notify(const std::string&, bool, uint32_t Filter, TEvent& Event, int&) override;

    // On the store's thread: looks at the desktop and makes the settings object when the
    // desktop keeps its proxy settings in GSettings. Sets FReady either way.
    void Setup(GMainContext* Context) {
        FContext = Context;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, ProxySettingsSchema, TRUE) : nullptr;
        if (schema && HasKeyOfType(schema, ModeKey, G_VARIANT_TYPE_STRING) &&
            HasKeyOfType(schema, IgnoreHostsKey, G_VARIANT_TYPE_STRING_ARRAY)) {
            GSettingsBackend* backend = g_settings_backend_get_default();
            if (IsPersistentSettingsBackend(backend)) {
                GSettings* settings = g_settings_new_full(schema, backend, nullptr);
                g_signal_connect(settings, "changed", G_CALLBACK(&TGSettingsProxyStore::OnChanged), this);
                FSettings = settings;
                // dconf tells the changes only of keys read once.
                ReadView();
            }
            g_object_unref(backend);
        }
        if (schema) g_settings_schema_unref(schema);
        FReady.SetEvent();
    }

    void Cancel(uint64_t Id) {
        Invoke([&] { std::erase_if(FWatches, [&](const TWatch& w) { return w.Id == Id; }); });
    }

private:
    struct TWatch {
        uint64_t Id;
        TEvent* Event;
        uint32_t Filter;
        TProxyView Snapshot;
    };

    // Runs the call on the store's thread and waits for it; its exception reaches the caller.
    void Invoke(const std::function<void()>& Call) {
        if (g_main_context_is_owner(FContext)) {
            Call();
            return;
        }
        struct TCall {
            const std::function<void()>* Call;
            std::exception_ptr Error;
            TEvent Done;
        } call{&Call, nullptr, TEvent()};
        g_main_context_invoke(
            FContext,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<TCall*>(data);
                try {
                    (*c->Call)();
                } catch (...) {
                    c->Error = std::current_exception();
                }
                c->Done.SetEvent();
                return G_SOURCE_REMOVE;
            },
            &call);
        call.Done.WaitFor();
        if (call.Error) std::rethrow_exception(call.Error);
    }

    TProxyView ReadView() const {
        TProxyView view;
        gchar* mode = g_settings_get_string(FSettings, ModeKey);
        view.Enable = std::strcmp(mode, "manual") == 0 ? 1 : 0;
        g_free(mode);
        gchar** hosts = g_settings_get_strv(FSettings, IgnoreHostsKey);
        for (gchar** h = hosts; *h; ++h) {
            if (h != hosts) view.Override += ';';
            view.Override += *h;
        }
        g_strfreev(hosts);
        return view;
    }

    // A watch is told only when the values differ from those it was armed with, so a change
    // that arrives late but was already there then (the key owner's own write) does not count.
    static void OnChanged(GSettings*, const gchar* Key, gpointer Self) {
        auto* store = static_cast<TGSettingsProxyStore*>(Self);
        if (store->FWatches.empty() || (std::strcmp(Key, ModeKey) != 0 && std::strcmp(Key, IgnoreHostsKey) != 0))
            return;
        try {
            TProxyView now = store->ReadView();
            std::erase_if(store->FWatches, [&](const TWatch& w) {
                if (!(w.Filter & REG_NOTIFY_CHANGE_LAST_SET) || w.Snapshot == now) return false;
                w.Event->SetEvent();
                return true;
            });
        } catch (...) {
            // Nothing may unwind into GLib.
        }
    }

    std::unique_ptr<TGSettingsThread> FThread;
    TEvent FReady;
    GMainContext* FContext = nullptr;
    GSettings* FSettings = nullptr;
    // The store's thread only.
    std::vector<TWatch> FWatches;
    uint64_t FNextWatchId = 1;
};

class TGSettingsWatch : public TRegNotification {
public:
    TGSettingsWatch(TGSettingsProxyStore& Store, uint64_t Id) : FStore(Store), FId(Id) {}
    ~TGSettingsWatch() override { FStore.Cancel(FId); }

private:
    TGSettingsProxyStore& FStore;
    uint64_t FId;
};

std::unique_ptr<TRegNotification> TGSettingsProxyStore::Notify(const std::string&, bool, uint32_t Filter, TEvent& Event,
                                                               int&) {
    uint64_t id = 0;
    Invoke([&] {
        id = FNextWatchId++;
        FWatches.push_back(TWatch{id, &Event, Filter, ReadView()});
    });
    return std::make_unique<TGSettingsWatch>(*this, id);
}

void TGSettingsThread::Execute() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    FStore.Setup(context);
    if (!FStore.Available()) {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return;
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);  // for the rest of the process
}

GType BackendType(GSettingsBackend* (*make)()) {
    GSettingsBackend* backend = make();
    GType type = G_OBJECT_TYPE(backend);
    g_object_unref(backend);
    return type;
}

}  // namespace

bool SessionBusReachable() {
    // Where dconf looks for the bus; nothing is started to find one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool IsPersistentSettingsBackend(GSettingsBackend* Backend) {
    // GIO does not publish these types; instances of its own show them.
    static const GType memoryType = BackendType(&g_memory_settings_backend_new);
    static const GType nullType = BackendType(&g_null_settings_backend_new);
    if (!Backend) return false;
    GType type = G_OBJECT_TYPE(Backend);
    if (type == memoryType || type == nullType) return false;
    // dconf writes through the session's bus: without one (a service, a remote shell) every
    // write would be dropped with nothing but a warning on the console.
    if (std::string_view(G_OBJECT_TYPE_NAME(Backend)) == "DConfSettingsBackend") return SessionBusReachable();
    return true;
}

std::shared_ptr<TRegStore> DesktopProxySettingsStore() {
    // Made once and never destroyed: its thread runs GIO's main context for the whole process.
    static const std::shared_ptr<TRegStore> store = []() -> std::shared_ptr<TRegStore> {
        auto* desktop = new TGSettingsProxyStore;
        if (!desktop->Available()) {
            delete desktop;
            return nullptr;
        }
        return std::shared_ptr<TRegStore>(desktop, [](TRegStore*) {});
    }();
    return store;
}
