#pragma once
// What the controller's tests and the window's tests share: the settings file of a test, a
// plugin host whose listeners stop quickly or cannot be made, and a question as the dialog
// saw it.

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dialogs.h"
#include "plugin/U_PluginHost.h"
#include "web/U_WebServer.h"

// The settings file: listeners on ports the system picks; everything else as the lines say.
inline std::string SettingsText(const std::string& serverLines) {
    return "[Server]\r\n" + serverLines + "[Server_HTTP]\r\nPort=0\r\n[Server_HTTPS]\r\nPort=0\r\n";
}

// Listeners that look at their stop flag often, so each teardown is quick.
inline constexpr TServerTimes kQuickStop{DefaultSocketWaitMs, 20};

inline std::unique_ptr<TPluginHost> QuickHost() {
    auto host = std::make_unique<TPluginHost>();
    host->SetServerTimes(kQuickStop);
    return host;
}

// A plugin host whose listeners cannot be created.
class TNoServersHost : public TPluginHost {
protected:
    std::unique_ptr<ThttpDaemon> CreateDaemon(bool, TDaemonSettings&) override {
        throw EOSError(EAGAIN, "pthread_create");
    }
};

// One question as the dialog saw it.
struct TAsked {
    std::string Caption, Message;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
    std::optional<TMsgDlgBtn> DefaultButton;
    bool WindowShown;
    bool OnMainThread;
};
