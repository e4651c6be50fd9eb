#pragma once

#include "catalog/rows/Export.h"
#include "pg/QueryRunner.h"
#include "results/ResultModel.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QStackedWidget;
class QTabBar;
class QTableView;
class QToolBar;
class QToolButton;
class QTimer;

namespace tellmora {

class ResultTextView;

// One row of a result model as a Column/Value table.
class RecordModel : public QAbstractTableModel
{
public:
    RecordModel(ResultModel *source, QObject *parent);
    ~RecordModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    int row() const { return m_row; }
    void setRow(int row);

private:
    ResultModel *m_source;
    int m_row = -1; // the shown row of the source, in grid order
};

// The rows of one query: grid, text table and record pages, a message page,
// the editing tools and the export menu.
class ResultView : public QWidget
{
    Q_OBJECT

public:
    enum ViewMode : int { Grid = 0, Text = 1, Record = 2 };

    explicit ResultView(QWidget *parent = nullptr);
    ~ResultView() override;

    // The model with every appended chunk in it (chunks that arrive in quick
    // succession reach the model together, see append).
    ResultModel *model() const;

    void begin(const QString &title);
    void append(const pg::Result &result);
    void finish(const QString &status);
    void showMessage(const QString &text);
    void showError(const QString &text);
    void setMessage(const QString &text, bool error);
    // What the view says before it shows anything else; a new hint replaces
    // the old one only while that is still shown.
    void setHint(const QString &text);
    void setRerun(std::function<void()> rerun);
    // Stores the runner and the query and runs it; Run Again runs it again.
    // Without a runner, or on one whose connection was closed, the view says
    // it is not connected and waits for nothing.
    void run(pg::QueryRunner *runner, const QString &title, const QByteArray &sql);
    // The runner's connection has ended: the view stops waiting for it, keeps
    // its rows, shows status where a run's status goes, and Run Again says it
    // is not connected until run() hands in a runner again.
    void detachRunner(const QString &status);
    void rerunQuery();
    void refresh();
    void stop();
    // Hands a value still being typed in a cell to the rows, as leaving the
    // cell would, so that it counts as a change not saved yet.
    void commitTypedCell();
    void showOutcome(const pg::QueryOutcome &outcome, qint64 elapsedMs);
    void setViewMode(ViewMode mode);
    ViewMode viewMode() const { return m_viewMode; }
    void setSortable(bool sortable);
    void setAllRowsFetched(bool fetched);
    catalog::ExportOptions exportOptions(catalog::ExportFormat format) const;
    std::vector<int> selectedRows() const;
    bool exportTo(const catalog::ExportOptions &options, const QString &path, QString *error) const;
    void exportWithDialog();
    void copyAs(catalog::ExportFormat format);

    // Asks before Run Again drops the changes not saved yet: true to drop
    // them. Unset, a message box asks.
    std::function<bool(const QString &title, const QString &text)> discardQuestion;

signals:
    void finished();
    void exportAllRequested(const tellmora::catalog::ExportOptions &options, const QString &path);
    void saveRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createActions();
    void buildLayout();
    void connectSignals();
    void updateEditing();
    void updateView(bool force);
    std::function<QByteArray()> textTableSource() const;
    void updateRecord();
    void stepRecord(int delta);
    void sizeColumns();
    int headerWidth(int column, const QString &text) const;
    void flushPending() const;

    QLabel *m_titleLabel;
    QLabel *m_statusLabel;
    QToolButton *m_runAgainButton;
    QToolButton *m_stopButton;
    QStackedWidget *m_stack;
    QTableView *m_grid;
    ResultTextView *m_textView;
    QWidget *m_recordPage;
    QTableView *m_recordTable;
    RecordModel *m_recordModel;
    QTabBar *m_viewTabs;
    QLabel *m_recordLabel;
    QToolButton *m_editButton;
    QToolButton *m_exportButton;
    QAction *m_previousRowAction;
    QAction *m_nextRowAction;
    QLabel *m_messageLabel;
    ResultModel *m_model;
    QLabel *m_editingLabel;
    QToolBar *m_editToolBar;
    QAction *m_addRowAction;
    QAction *m_deleteRowsAction;
    QAction *m_setNullAction;
    QAction *m_saveAction;
    QAction *m_discardAction;
    QAction *m_runAgainAction;
    std::function<void()> m_rerun;
    QPointer<pg::QueryRunner> m_runner;
    QByteArray m_sql;
    QString m_hint;
    qint64 m_generation = 0;
    bool m_running = false;
    bool m_columnsSized = false;
    ViewMode m_viewMode = Grid;
    bool m_textStale = true;
    bool m_allRowsFetched = true;
    // Rows copied but not yet announced to the grid (see append).
    mutable QElapsedTimer m_sinceFlush;
    QTimer *m_flushTimer;
};

} // namespace tellmora
