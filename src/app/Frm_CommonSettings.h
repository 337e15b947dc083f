#pragma once
// The frame in which the trusted domains are edited: one domain per line of memo_Domains,
// kept in the settings as one ';'-separated text (entries that need it in double quotes).

#include <QWidget>

#include "platform/Object.h"
#include "settings/U_Settings.h"

class QPlainTextEdit;
class QPushButton;

class TFrmCommonSettings : public QWidget, public TObject {
public:
    explicit TFrmCommonSettings(QWidget* Parent = nullptr);

    QPlainTextEdit* memo_Domains;
    QWidget* pnl_Buttons;
    QPushButton* btn_Save;

    // The settings object the frame edits (not owned), or none.
    TCommonSettings* Settings() const { return FSettings; }
    void SetSettings(TCommonSettings* Value) { FSettings = Value; }

    // The memo's lines as a list whose delimited text is the settings' form.
    TBaseDomainList Lines() const;
    void SetLines(const TStringList& Value);
    // Lines := the settings' domains; the settings' domains := the lines. Both need the
    // settings object.
    void LoadSettings();
    void SaveSettings();

    // btn_Save: the lines into the settings, then the domain group into the settings file.
    void EOnClick(QObject* Sender);

private:
    TCommonSettings* FSettings = nullptr;
};
