#pragma once
// The frame in which the trusted domains are edited: one domain per line of memo_Domains.
// The controller turns the lines into the settings' text and back; "Сохранить" goes to the
// window's dispatcher.

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/Object.h"

class QPlainTextEdit;
class QPushButton;

class TFrmCommonSettings : public QWidget, public TObject {
public:
    using TOnClick = std::function<void(QObject* Sender)>;

    explicit TFrmCommonSettings(QWidget* Parent = nullptr);

    QPlainTextEdit* memo_Domains;
    QWidget* pnl_Buttons;
    QPushButton* btn_Save;

    // The memo's lines. As in a text file, a line break after the last line makes no empty
    // line of its own: a memo showing an empty last line holds an empty last entry.
    std::vector<std::string> Lines() const;
    void SetLines(const std::vector<std::string>& Value);

    // btn_Save's click, handed to AOnClick (the window's dispatcher).
    void SetOnClick(TOnClick AOnClick) { FOnClick = std::move(AOnClick); }
    void EOnClick(QObject* Sender);

private:
    TOnClick FOnClick;
};
