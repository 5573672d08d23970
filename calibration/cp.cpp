#include "calibration/cp.h"

#include <QKeyEvent>
#include <QPushButton>

#include "console/main.h"

namespace kv {

TCPForm* CPForm = nullptr;

TCPForm::TCPForm(TMainForm* mainForm) : QDialog(mainForm), main_(mainForm)
{
    setObjectName(QStringLiteral("CPForm"));
    setWindowTitle(QStringLiteral("请输入计算参数"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(267, 55);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    SetBackground(this, SkyBlue());
    SetTextColor(this, QColor(0, 0, 255));

    LE_OutVol = new TLabeledEdit(this, QStringLiteral("LE_OutVol"), QStringLiteral("输出电压："), QString(),
                                 {80, 18, 81, 21});
    SetTextColor(LE_OutVol, QColor(255, 0, 0));
    SetBaseColor(LE_OutVol, QPalette().color(QPalette::ToolTipBase));
    BitBtn_OK = new QPushButton(QStringLiteral("确    定"), this);
    BitBtn_OK->setObjectName(QStringLiteral("BitBtn_OK"));
    BitBtn_OK->setGeometry(165, 15, 92, 30);
    BitBtn_OK->setAutoDefault(false);
    BitBtn_OK->setDefault(false);
    connect(BitBtn_OK, &QPushButton::clicked, this, Handler([this] { BitBtn_OKClick(); }));

    if (mainForm)
        move(mainForm->geometry().center() - QPoint(width() / 2, height() / 2));
}

void TCPForm::BitBtn_OKClick()
{
    main_->OutputVoltage = ToSingle(StrToFloat(LE_OutVol->text()));
    accept();
}

void TCPForm::keyPressEvent(QKeyEvent* e)
{
    // No default and no cancel key: only the button or the close box end the prompt.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->ignore();
        return;
    }
    QDialog::keyPressEvent(e);
}

} // namespace kv
