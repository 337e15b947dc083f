// The memory reference of bench/memory.sh: a program on the same libraries the host is
// built on, doing the least each of them needs to be in use, and nothing of the host's own:
//   Qt Widgets   an application and one empty window, shown off the screen and hidden again;
//   QtNetwork    a local server listening (the host's one-copy-per-session channel);
//   OpenSSL      libcrypto and libssl opened at run time and one TLS server context made;
//   GIO          the desktop's proxy settings read through GSettings.
// It prints "ready" once all of that is done and then idles in Qt's event loop until a
// signal ends it. Its resident memory is the floor any program of that design starts from.

#include <QApplication>
#include <QLocalServer>
#include <QWidget>

#include <dlfcn.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool MakeTlsServerContext() {
    if (!dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL)) return false;
    void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!ssl) return false;
    using TMethod = const void* (*)();
    using TNewContext = void* (*)(const void*);
    auto method = reinterpret_cast<TMethod>(dlsym(ssl, "TLS_server_method"));
    auto newContext = reinterpret_cast<TNewContext>(dlsym(ssl, "SSL_CTX_new"));
    return method && newContext && newContext(method());
}

void ReadProxySettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return;  // no desktop proxy settings on this machine: GIO stays idle, as in the host
    g_settings_schema_unref(schema);
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_free(g_settings_get_string(proxy, "mode"));
    g_strfreev(g_settings_get_strv(proxy, "ignore-hosts"));
    g_object_unref(proxy);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.setWindowTitle(QStringLiteral("memory reference"));
    window.resize(300, 400);
    window.move(-1000, -1000);
    window.show();
    QApplication::processEvents();
    window.hide();

    QLocalServer server;
    if (!server.listen(QStringLiteral("kexo-memory-reference-%1").arg(getpid()))) return 1;
    if (!MakeTlsServerContext()) return 1;
    ReadProxySettings();

    std::puts("ready");
    std::fflush(stdout);
    return QApplication::exec();
}
