#pragma once

#include <QWidget>

class QComboBox;
class QFileSystemModel;
class QLineEdit;
class QModelIndex;
class QSettings;
class QTreeView;

namespace tellmora {

// The "Files" tab: a folder tree from which script files are opened. The
// shown folder and the name filter are stored in the settings at each change.
class FileBrowser : public QWidget
{
    Q_OBJECT
public:
    FileBrowser(QSettings &settings, QWidget *parent = nullptr);

    // Shows a folder; false (and the folder field turns red) when the text names none.
    bool setPath(const QString &path);
    // Name patterns separated by blanks, semicolons or commas; empty or "*.*" shows all files.
    void setFilter(const QString &filter);
    QString path() const;
    QString filter() const;

    QLineEdit *folderField() const { return folderEdit; }
    QComboBox *filterField() const { return filterBox; }
    QTreeView *tree() const { return folderTree; }
    QFileSystemModel *model() const { return fileModel; }

signals:
    void fileActivated(const QString &path);

public slots:
    void applyPath();
    void showContextMenu(const QPoint &pos);
    void goUp();
    void chooseFolder();

private:
    void activateItem(const QModelIndex &index);

    QSettings &settings;
    QLineEdit *folderEdit;
    QComboBox *filterBox;
    QFileSystemModel *fileModel;
    QTreeView *folderTree;
};

} // namespace tellmora
