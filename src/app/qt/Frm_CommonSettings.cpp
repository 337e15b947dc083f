/*
 * Builds the trusted-domains frame: a memo that never wraps lines, above a 25-pixel row holding
 * the Save button. Lines and SetLines move the memo's text to and from a list of entries. The Save
 * click goes through Guarded to EOnClick, which hands it to the handler given by SetOnClick.
 */
#include "app/qt/Frm_CommonSettings.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt/U_QtPlatform.h"
#include "platform/Strings.h"

TFrmCommonSettings::TFrmCommonSettings(QWidget* Parent) : QWidget(Parent) {
    setObjectName("Frm_CommonSettings");
    memo_Domains = new QPlainTextEdit(this);
    memo_Domains->setObjectName("memo_Domains");
    memo_Domains->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_Domains->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    memo_Domains->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    pnl_Buttons = new QWidget(this);
    pnl_Buttons->setObjectName("pnl_Buttons");
    pnl_Buttons->setFixedHeight(25);
    btn_Save = new QPushButton(QStringLiteral("Сохранить"), pnl_Buttons);
    btn_Save->setObjectName("btn_Save");
    btn_Save->setMinimumWidth(84);
    btn_Save->setFixedHeight(25);
    auto* buttons = new QHBoxLayout(pnl_Buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    // The stretch before the button pushes Save to the row's right edge.
    buttons->addStretch();
    buttons->addWidget(btn_Save);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(memo_Domains);
    layout->addWidget(pnl_Buttons);

    // Guarded writes anything the handler throws to the host log, since Qt cannot carry an
    // exception through its event loop.
    QObject::connect(btn_Save, &QPushButton::clicked, this, [this] { Guarded(this, [this] { EOnClick(btn_Save); }); });
}

std::vector<std::string> TFrmCommonSettings::Lines() const {
    return SplitLines(memo_Domains->toPlainText().toStdString());
}

void TFrmCommonSettings::SetLines(const std::vector<std::string>& Value) {
    std::string text;
    // Each entry is followed by a line break, so {"a","b"} becomes "a\nb\n". By Lines' rule, that
    // last break adds no empty entry, so the list reads back unchanged.
    for (const std::string& line : Value) text += line + "\n";
    memo_Domains->setPlainText(QString::fromStdString(text));
}

void TFrmCommonSettings::EOnClick(QObject* Sender) {
    // Nothing happens when no handler was set or the sender is not btn_Save.
    if (Sender == btn_Save && FOnClick) FOnClick(Sender);
}
