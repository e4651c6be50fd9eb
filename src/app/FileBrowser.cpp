/*
 * A side panel that shows one folder as a tree, filtered by file name patterns, and reports the
 * file the user opens. The constructor builds a folder field with completion over all folders, Up
 * and Choose buttons, an editable pattern box and a tree on a QFileSystemModel, then restores the
 * stored pattern and folder. setPath is the one place the shown folder changes: typed paths, Up,
 * the folder dialog and the context menu all go through it, and each accepted folder is written to
 * the settings, as setFilter does with each pattern text. Activating a file, or choosing Open in
 * its menu, emits fileActivated with its path.
 */
#include "app/FileBrowser.h"
#include "config/SettingsFile.h"

#include "browser/Icons.h"

#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace tellmora {

namespace {
const QString pathKey = QStringLiteral("files/browserPath");
const QString filterKey = QStringLiteral("files/browserFilter");
const QString errorStyle = QStringLiteral("color: #c62828;");
} // namespace

FileBrowser::FileBrowser(QSettings &settings, QWidget *parent)
    : QWidget(parent)
    , settings(settings)
    , folderEdit(new QLineEdit(this))
    , filterBox(new QComboBox(this))
    , fileModel(new QFileSystemModel(this))
    , folderTree(new QTreeView(this))
{
    // Folders and drives anywhere, for the folder field's completion.
    auto *folderModel = new QFileSystemModel(this);
    // This model is separate from fileModel, so completion reaches folders anywhere and not only
    // under the shown folder; it lists no files.
    folderModel->setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    // An empty root path starts the model at the top of the file system, so every drive or root
    // folder can be completed.
    folderModel->setRootPath(QString());
    auto *completer = new QCompleter(folderModel, this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    folderEdit->setCompleter(completer);

    folderEdit->setClearButtonEnabled(true);
    folderEdit->setPlaceholderText(tr("Folder"));
    connect(folderEdit, &QLineEdit::returnPressed, this, &FileBrowser::applyPath);
    // Picking a suggestion from the popup applies it at once, without pressing Return.
    connect(completer, qOverload<const QString &>(&QCompleter::activated), this, &FileBrowser::applyPath);

    auto *upButton = new QToolButton(this);
    upButton->setIcon(Icons::themed(QStringLiteral("go-up")));
    upButton->setText(tr("Up"));
    upButton->setToolTip(tr("Parent folder"));
    upButton->setAutoRaise(true);
    connect(upButton, &QToolButton::clicked, this, &FileBrowser::goUp);

    auto *chooseButton = new QToolButton(this);
    chooseButton->setIcon(Icons::themed(QStringLiteral("folder-open")));
    chooseButton->setText(tr("…"));
    chooseButton->setToolTip(tr("Choose a folder"));
    chooseButton->setAutoRaise(true);
    connect(chooseButton, &QToolButton::clicked, this, &FileBrowser::chooseFolder);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(folderEdit, 1);
    row->addWidget(upButton);
    row->addWidget(chooseButton);

    filterBox->setEditable(true);
    // NoInsert keeps patterns the user types out of the drop-down list, which holds only the three
    // given here.
    filterBox->setInsertPolicy(QComboBox::NoInsert);
    filterBox->addItems({QStringLiteral("*.sql"), QStringLiteral("*.dump"), QStringLiteral("*.*")});
    // On an editable box the placeholder and the clear button belong to its line edit.
    filterBox->lineEdit()->setPlaceholderText(tr("Filter, like *.sql *.psql"));
    filterBox->lineEdit()->setClearButtonEnabled(true);
    filterBox->setToolTip(tr("File name patterns, separated by spaces or semicolons. Empty or *.* shows all files."));
    // currentTextChanged fires at each keystroke, so the tree follows the typing and every change
    // is stored in the settings.
    connect(filterBox, &QComboBox::currentTextChanged, this, &FileBrowser::setFilter);

    fileModel->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    // False hides files that match no pattern instead of showing them greyed out.
    fileModel->setNameFilterDisables(false);
    fileModel->setReadOnly(true);
    folderTree->setModel(fileModel);
    folderTree->setHeaderHidden(true);
    // Columns from 1 on hold size, type and date; only the name column stays.
    for (int column = 1; column < fileModel->columnCount(); ++column)
        folderTree->hideColumn(column);
    folderTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(folderTree, &QWidget::customContextMenuRequested, this, &FileBrowser::showContextMenu);
    connect(folderTree, &QTreeView::activated, this, &FileBrowser::activateItem);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 0);
    layout->setSpacing(2);
    layout->addLayout(row);
    layout->addWidget(filterBox);
    layout->addWidget(folderTree);

    // The pattern is set before the folder; "*.sql" applies when nothing is stored.
    setFilter(settings.value(filterKey, QStringLiteral("*.sql")).toString());
    // A stored folder that is missing or gone falls back to the home folder; that second call
    // clears the red style the first one set.
    if (!setPath(settings.value(pathKey).toString()))
        setPath(QDir::homePath());
}

bool FileBrowser::setPath(const QString &path)
{
    // Backslashes become '/', so a Windows path pasted into the field is accepted too.
    const QString trimmed = QDir::fromNativeSeparators(path.trimmed());
    const QFileInfo info(trimmed);
    // On a bad path the text stays in the field for the user to correct; only its colour changes.
    if (trimmed.isEmpty() || !info.isDir()) {
        folderEdit->setStyleSheet(errorStyle);
        return false;
    }
    // cleanPath folds "." and ".." parts, so "/home/u/../x" is shown and stored as "/home/x".
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    folderEdit->setStyleSheet(QString());
    folderEdit->setText(QDir::toNativeSeparators(absolute));
    // setRootPath returns the index of that folder in the model, which becomes the tree's root.
    folderTree->setRootIndex(fileModel->setRootPath(absolute));
    config::rememberSetting(settings, pathKey, absolute);
    return true;
}

void FileBrowser::setFilter(const QString &filter)
{
    // The guard stops a loop: setting the box's text emits currentTextChanged, which calls
    // setFilter again with the same text and then stops here.
    if (filterBox->currentText() != filter)
        filterBox->setCurrentText(filter);
    static const QRegularExpression separators(QStringLiteral("[\\s;,]+"));
    // "*.sql; *.psql,*.txt" splits into three patterns; runs of blanks, semicolons or commas count
    // as one separator.
    QStringList parts = filter.split(separators, Qt::SkipEmptyParts);
    // "*.*" anywhere in the list clears it, so "*.sql *.*" shows every file; an empty list shows
    // all files too.
    if (parts.contains(QStringLiteral("*.*")))
        parts.clear();
    fileModel->setNameFilters(parts);
    config::rememberSetting(settings, filterKey, filter);
}

QString FileBrowser::path() const
{
    // The model's root is the last folder setPath accepted, which may differ from text typed into
    // the field but not applied.
    return fileModel->rootPath();
}

QString FileBrowser::filter() const
{
    return filterBox->currentText();
}

void FileBrowser::applyPath()
{
    setPath(folderEdit->text());
}

void FileBrowser::goUp()
{
    QDir dir(fileModel->rootPath());
    // cdUp fails at a root folder, and nothing changes then.
    if (dir.cdUp())
        setPath(dir.absolutePath());
}

void FileBrowser::chooseFolder()
{
    // The dialog opens at the shown folder and returns an empty string when cancelled.
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Folder"), fileModel->rootPath(),
                                                             QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        setPath(folder);
}

void FileBrowser::activateItem(const QModelIndex &index)
{
    // Folders are opened by the tree itself; only files are reported.
    if (index.isValid() && !fileModel->isDir(index))
        emit fileActivated(fileModel->filePath(index));
}

void FileBrowser::showContextMenu(const QPoint &pos)
{
    const QModelIndex index = folderTree->indexAt(pos);
    if (!index.isValid())
        return;
    const QString path = fileModel->filePath(index);
    // The menu runs modally from the stack, and the lambdas capture path by value.
    QMenu menu(this);
    if (fileModel->isDir(index)) {
        connect(menu.addAction(tr("Show from Here")), &QAction::triggered, this, [this, path] { setPath(path); });
    } else {
        connect(menu.addAction(tr("Open")), &QAction::triggered, this, [this, path] { emit fileActivated(path); });
    }
    // pos and indexAt use viewport coordinates, so the viewport maps them to the screen.
    menu.exec(folderTree->viewport()->mapToGlobal(pos));
}

} // namespace tellmora
