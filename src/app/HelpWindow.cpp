/*
 * A manual viewer built on Qt Help. show() finds the installed tellmora.qch, creates the single
 * window on a collection file in a writable folder, registers the file there and opens the page
 * for a keyword. The window puts the engine's contents, index and search widgets in side tabs
 * beside a HelpBrowser that reads qthelp pages through the engine. Every link the user follows
 * goes through openUrl, which shows qthelp pages in place and passes only http and https links to
 * the desktop. The window deletes itself when closed; the QPointer that show() keeps then turns
 * null, so the next call builds a new window.
 */
#include "app/HelpWindow.h"

#include "browser/Icons.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpContentItem>
#include <QHelpContentWidget>
#include <QHelpEngine>
#include <QHelpIndexWidget>
#include <QHelpLink>
#include <QHelpSearchEngine>
#include <QHelpSearchResultWidget>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSplitter>
#include <QStandardPaths>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace tellmora {

namespace {

// A QPointer turns null when the window is deleted on close, so show() never reaches a deleted
// window.
QPointer<HelpWindow> currentWindow;

const QString helpFileName = QStringLiteral("tellmora.qch");

QString collectionPath()
{
    // The collection file holds the registrations the engine writes, so it lives in a folder the
    // user can write to; show() creates that folder first.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/help.qhc");
}

} // namespace

HelpBrowser::HelpBrowser(QHelpEngine *engine, QWidget *parent)
    : QTextBrowser(parent)
    , engine(engine)
{
}

QVariant HelpBrowser::loadResource(int type, const QUrl &url)
{
    // qthelp URLs name files inside a registered .qch, which only the engine can read; other
    // schemes load as usual.
    if (url.scheme() == QLatin1String("qthelp"))
        return engine->fileData(url);
    return QTextBrowser::loadResource(type, url);
}

HelpWindow::HelpWindow(const QString &collectionFile, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , engine(new QHelpEngine(collectionFile, this))
    , sideTabs(new QTabWidget(this))
    , searchEdit(new QLineEdit(this))
    , helpBrowser(nullptr)
{
    // Deleted on close, which nulls currentWindow and frees the engine with it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("%1 Manual").arg(QGuiApplication::applicationDisplayName()));
    resize(1000, 700);

    helpBrowser = new HelpBrowser(engine, this);
    helpBrowser->setOpenExternalLinks(true);
    // With openLinks off the browser follows no link itself: each click arrives at anchorClicked
    // and so at openUrl.
    helpBrowser->setOpenLinks(false);
    connect(helpBrowser, &QTextBrowser::anchorClicked, this, &HelpWindow::openUrl);

    sideTabs->setTabPosition(QTabWidget::West);
    sideTabs->setDocumentMode(true);
    QHelpContentWidget *contents = engine->contentWidget();
    // The contents tree is filled only once the model has been created, so expanding has to wait
    // for contentsCreated; depth 1 shows the top entries and their children.
    connect(engine->contentModel(), &QHelpContentModel::contentsCreated, contents,
            [contents] { contents->expandToDepth(1); });
    connect(contents, &QHelpContentWidget::linkActivated, this, &HelpWindow::openUrl);
    // An entry opens on a single click too, and as the arrow keys reach it. The
    // first entry that merely takes the focus (no entry was current) stays put.
    connect(contents, &QAbstractItemView::clicked, this, &HelpWindow::openContentsEntry);
    connect(contents->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
                // An invalid previous index means the tree has just taken the focus with no entry
                // current; that entry is not opened.
                if (previous.isValid())
                    openContentsEntry(current);
            });
    sideTabs->addTab(contents, tr("Contents"));

    QHelpIndexWidget *index = engine->indexWidget();
    connect(index, &QHelpIndexWidget::documentActivated, this,
            [this](const QHelpLink &link, const QString &) { openUrl(link.url); });
    sideTabs->addTab(index, tr("Index"));

    auto *searchPage = new QWidget(this);
    auto *searchLayout = new QVBoxLayout(searchPage);
    searchLayout->setContentsMargins(4, 4, 4, 4);
    searchEdit->setPlaceholderText(tr("Search the manual"));
    searchLayout->addWidget(searchEdit);
    QHelpSearchEngine *search = engine->searchEngine();
    searchLayout->addWidget(search->resultWidget());
    // The search runs on Return only, not while typing.
    connect(searchEdit, &QLineEdit::returnPressed, this, [this, search] { search->search(searchEdit->text()); });
    connect(search->resultWidget(), &QHelpSearchResultWidget::requestShowLink, this, &HelpWindow::openUrl);
    sideTabs->addTab(searchPage, tr("Search"));

    auto *toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(16, 16));
    QAction *back = toolBar->addAction(Icons::themed(QStringLiteral("go-previous")), tr("Back"));
    back->setShortcut(QKeySequence::Back);
    connect(back, &QAction::triggered, helpBrowser, &QTextBrowser::backward);
    QAction *forward = toolBar->addAction(Icons::themed(QStringLiteral("go-next")), tr("Forward"));
    forward->setShortcut(QKeySequence::Forward);
    connect(forward, &QAction::triggered, helpBrowser, &QTextBrowser::forward);
    QAction *home = toolBar->addAction(Icons::themed(QStringLiteral("go-home")), tr("Contents"));
    // An empty keyword makes openKeyword fall back to the index page.
    connect(home, &QAction::triggered, this, [this] { openKeyword(QString()); });
    // Both start disabled, and the browser's history signals switch them from then on.
    back->setEnabled(false);
    forward->setEnabled(false);
    connect(helpBrowser, &QTextBrowser::backwardAvailable, back, &QAction::setEnabled);
    connect(helpBrowser, &QTextBrowser::forwardAvailable, forward, &QAction::setEnabled);

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(sideTabs);
    splitter->addWidget(helpBrowser);
    splitter->setStretchFactor(1, 1);
    // The stretch factor gives extra width to the browser; 280 and 700-something are only the
    // first split.
    splitter->setSizes({280, 720});

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(splitter, 1);
}

QStringList HelpWindow::helpFileCandidates(const QString &programDir, const QStringList &dataDirs)
{
    // The program's folder comes first, then each data folder in the order given, then
    // ../share/tellmora and ../Resources beside it; for a program in /opt/x/bin the third kind is
    // /opt/x/bin/../share/tellmora/tellmora.qch.
    QStringList candidates{programDir + QLatin1Char('/') + helpFileName};
    for (const QString &dir : dataDirs)
        candidates.append(dir + QLatin1Char('/') + helpFileName);
    candidates.append(programDir + QStringLiteral("/../share/tellmora/") + helpFileName);
    candidates.append(programDir + QStringLiteral("/../Resources/") + helpFileName);
    return candidates;
}

QString HelpWindow::helpFilePath()
{
    const QStringList candidates =
        helpFileCandidates(QCoreApplication::applicationDirPath(),
                           QStandardPaths::standardLocations(QStandardPaths::AppDataLocation));
    for (const QString &candidate : candidates) {
        // cleanPath turns /opt/x/bin/../share/tellmora/tellmora.qch into
        // /opt/x/share/tellmora/tellmora.qch, the form registerDocumentation compares with.
        if (QFileInfo::exists(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

HelpWindow *HelpWindow::current()
{
    return currentWindow;
}

bool HelpWindow::show(const QString &keyword)
{
    const QString helpFile = helpFilePath();
    // No manual installed: nothing is created and the caller falls back.
    if (helpFile.isEmpty())
        return false;
    HelpWindow *window = currentWindow;
    if (!window) {
        // On a first run the application-data folder may not exist, and the engine cannot create
        // the collection file without it.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        window = new HelpWindow(collectionPath());
        // A window that could not register the manual is deleted before it was ever shown, and
        // currentWindow stays null.
        if (!window->registerDocumentation(helpFile)) {
            delete window;
            return false;
        }
        currentWindow = window;
    }
    // An open window is reused: it moves to the keyword's page and comes to the front.
    window->openKeyword(keyword);
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

bool HelpWindow::registerDocumentation(const QString &helpFile)
{
    // The engine has to be writable to create the collection and change its registrations.
    engine->setReadOnly(false);
    if (!engine->setupData())
        return false;
    const QString nameSpace = QHelpEngineCore::namespaceName(helpFile);
    if (nameSpace.isEmpty())
        return false;
    // The same file is already registered under its namespace: it is only reindexed, so search
    // works in a new window.
    if (engine->documentationFileName(nameSpace) == helpFile) {
        engine->searchEngine()->reindexDocumentation();
        return true;
    }
    // The namespace may be registered from a different path; that registration is dropped so the
    // file found now can take its place.
    engine->unregisterDocumentation(nameSpace);
    if (!engine->registerDocumentation(helpFile))
        return false;
    engine->searchEngine()->reindexDocumentation();
    return true;
}

void HelpWindow::openKeyword(const QString &keyword)
{
    if (!keyword.isEmpty()) {
        // Identifier matches come before keyword matches, and the first link wins.
        QList<QHelpLink> links = engine->documentsForIdentifier(keyword);
        links += engine->documentsForKeyword(keyword);
        if (!links.isEmpty()) {
            openUrl(links.first().url);
            return;
        }
        // The keyword is then tried as a page name: "editor" opens a page whose path ends in
        // /editor.html.
        if (openPage(keyword))
            return;
    }
    // Empty or unmatched keywords end on the manual's index page.
    openPage(QStringLiteral("index"));
}

bool HelpWindow::openPage(const QString &name)
{
    // The leading slash keeps "editor" from matching a page such as /myeditor.html.
    const QString ending = QLatin1Char('/') + name + QStringLiteral(".html");
    for (const QString &nameSpace : engine->registeredDocumentations()) {
        // An empty filter lists every file of the namespace; the first match in registration order
        // is opened.
        for (const QUrl &url : engine->files(nameSpace, QString())) {
            if (url.path(QUrl::FullyDecoded).endsWith(ending)) {
                openUrl(url);
                return true;
            }
        }
    }
    return false;
}

void HelpWindow::openContentsEntry(const QModelIndex &index)
{
    // contentItemAt can return null, for an index outside the model for instance.
    const QHelpContentItem *item = engine->contentModel()->contentItemAt(index);
    // A click that made the entry current has opened it already.
    if (item && item->url() != helpBrowser->source())
        openUrl(item->url());
}

void HelpWindow::openUrl(const QUrl &url)
{
    if (url.scheme() == QLatin1String("qthelp")) {
        // setSource goes through loadResource, which reads the page from the engine.
        helpBrowser->setSource(url);
        return;
    }
    // A manual is also looked for in folders the user can write to: hand only
    // web links to the desktop, never other schemes (file:, custom handlers).
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

} // namespace tellmora
