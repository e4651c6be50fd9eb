#pragma once

#include <QMessageBox>

namespace tellmora {

// Says that the program waits for a server that may never answer, and offers
// the way out through the buttons added to it. Only those end the wait: a
// stray Escape or a closed window must not give up what the wait is for.
class WaitBox : public QMessageBox
{
public:
    WaitBox(const QString &title, const QString &text, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
};

} // namespace tellmora
