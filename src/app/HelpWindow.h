#pragma once

#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

class QHelpEngine;
class QModelIndex;
class QLineEdit;
class QTabWidget;

namespace tellmora {

// Shows pages of the manual: qthelp URLs come from the help engine.
class HelpBrowser : public QTextBrowser
{
public:
    HelpBrowser(QHelpEngine *engine, QWidget *parent = nullptr);
    QVariant loadResource(int type, const QUrl &url) override;

private:
    QHelpEngine *engine;
};

// The manual window: one per process, on a help collection in the user's
// application-data folder into which the installed tellmora.qch is registered.
class HelpWindow : public QWidget
{
    Q_OBJECT
public:
    explicit HelpWindow(const QString &collectionFile, QWidget *parent = nullptr);

    // Shows the manual at the page for keyword; false when no manual is installed
    // or it cannot be registered (no window then stays open).
    static bool show(const QString &keyword);
    using QWidget::show;
    // The first tellmora.qch found beside the program, in the application-data
    // folders, in ../share/tellmora/ or ../Resources/; empty when there is none.
    static QString helpFilePath();
    // The places helpFilePath() looks in, in order.
    static QStringList helpFileCandidates(const QString &programDir, const QStringList &dataDirs);
    // The window show() keeps, null when none is open.
    static HelpWindow *current();

    bool registerDocumentation(const QString &helpFile);
    void openKeyword(const QString &keyword);
    bool openPage(const QString &name);
    void openUrl(const QUrl &url);

    HelpBrowser *browser() const { return helpBrowser; }
    QHelpEngine *helpEngine() const { return engine; }

private:
    void openContentsEntry(const QModelIndex &index);

    QHelpEngine *engine;
    QTabWidget *sideTabs;
    QLineEdit *searchEdit;
    HelpBrowser *helpBrowser;
};

} // namespace tellmora
