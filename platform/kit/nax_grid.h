#pragma once
// The data-bound grid every working screen uses.
//
// How a screen uses the kit
// -------------------------
// 1. Declare the columns in the order the screen lists them. A column without
//    a caption shows its field name unchanged; width 0 fits the column to its
//    caption and the first screen of rows whenever rows come (after the first
//    time only widening);
//    readOnly locks one column even when the query could write it; visible=false
//    keeps the field out of the view and out of exports.
//
//      nax::kit::GridOptions opt;          // filter row, group panel, Enter = next cell ...
//      opt.groupPanel = false;             // where the screen hides it
//      opt.enterMovesToNextCell = false;   // where Enter keeps the platform's default
//      opt.readOnly = true;                // grids that edit nothing
//      opt.allowInsert = opt.allowDelete = false;
//      auto* grid = new nax::kit::NaxGrid(dsDoc, {
//          {"data_doc", "dataDoc", 80},
//          {"tip_doc", "tipDoc"},
//          {"nr_doc", "nrDoc"},
//          {"stare"},                      // caption "stare"
//      }, opt, this);
//      grid->setObjectName("cxGrid1");
//
//    Without a column list every column of the query shows under its field name.
//    The grid's current row IS the query's current row: read the current row
//    through the query (dsDoc->asString("nr_doc")), as every action does.
//
// 2. Search: set the query's parameters, then nax::kit::openOrRefresh(query).
//    The grid follows the query's signals by itself (rows, current row, state);
//    filter text, sort order, moved columns and widths survive a refresh.
//
// 3. What the operator sees: visibleRowCount() rows, in display order
//    (filter and sort applied); sourceRow(i) maps the i-th shown row to the
//    query's row, valueAt(i, "field") reads it, setCurrentVisibleRow(i) makes it
//    current. Guards that must count the shown rows use visibleRowCount(); the
//    others use query()->rowCount(). Grouped by the group panel, the view shows
//    group lines between the rows (groupRows()); the rows above stay the data
//    rows, those of closed groups included, as walks and exports take them.
//
// 4. Loops over all rows use nax::kit::walkShownRows() (nax_walk.h): it walks
//    exactly the shown rows in display order, yields through
//    nax::ui::eventLoop() where the screen's loop must, keeps the screen's
//    action buttons disabled while it runs, and reports per-row failures to the
//    screen's handler so the walk goes on.
//
// 5. Export: nax::kit::exportGridInteractive(this, *grid, "FacturiElectronice.xlsx",
//    ExportConfirm::WithFileName) (xlsx_export.h) asks for the file, writes the
//    shown rows and visible columns in their current order, confirms, and returns
//    the path (empty when the operator cancelled).
//
// 6. Handlers: connect buttons with nax::kit::onClick(button, this, [this]{ ... })
//    (nax_kit.h) so an exception ends in the error box and never crosses the
//    event loop. Questions, viewing copies, the last-file label, the close
//    guard and memos are in nax_kit.h as well.

#include "pg_dataset.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPointer>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTableView>
#include <QVector>
#include <QWidget>

#include <initializer_list>

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;

namespace nax::kit {

struct GridColumn {
    GridColumn() = default;
    GridColumn(const char* f) : field(QString::fromUtf8(f)) {}
    GridColumn(const QString& f, const QString& c = QString(), int w = 0, bool ro = false, bool vis = true)
        : field(f), caption(c), width(w), readOnly(ro), visible(vis) {}

    QString field;
    QString caption;       // empty: the field name unchanged
    int width = 0;         // pixels; 0 fits the content whenever rows come
    bool readOnly = false;
    bool visible = true;

    QString header() const { return caption.isEmpty() ? field : caption; }
};

struct GridOptions {
    bool filterRow = true;
    bool groupPanel = true;
    bool enterMovesToNextCell = true;
    bool readOnly = false;      // the whole grid edits nothing
    bool allowInsert = true;    // where the query is editable
    bool allowDelete = true;
};

// Roles beside the usual ones.
enum GridRole {
    TypedValueRole = Qt::UserRole + 1,  // the query's typed value (NULL = invalid)
    FilterTextRole,                     // the text the filter row matches
    GroupCaptionRole,                   // a group line's caption (none on the rows)
};

// The query as a table model: one line per row, the declared columns.
// While a row is being appended it shows as an extra last line.
class QueryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    QueryModel(nax::db::Query* query, const QVector<GridColumn>& columns, const GridOptions& options,
               QObject* parent = nullptr);

    nax::db::Query* query() const { return m_query; }
    const QVector<GridColumn>& columns() const { return m_columns; }
    int queryColumn(int modelColumn) const;   // -1 when the query lacks the field
    int columnOf(const QString& field) const;  // model column, -1 when absent
    nax::db::ColumnKind kind(int modelColumn) const;
    int insertRow() const;                      // the appended line, -1 when none
    QVariant typedValue(int row, int col) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    bool editable(int modelColumn) const;

Q_SIGNALS:
    // The current-row mark moved: only the row header needs drawing again.
    void indicatorMoved();

private:
    void resolveColumns();
    void onRowsReset();
    void onRowChanged(int row);
    void onStateChanged();
    void refreshIndicator();

    QPointer<nax::db::Query> m_query;
    QVector<GridColumn> m_columns;
    bool m_autoColumns;
    GridOptions m_options;
    QVector<int> m_queryCols;
    int m_rows = 0;            // rows the model has announced (without the appended line)
    bool m_insertShown = false;
};

// Filter row and sorting: one text per column, all of them apply, compared
// without regard to case; columns sort by their typed value (numbers as numbers).
// Grouped columns sort first, always ascending, so each group stays together.
class GridFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit GridFilterProxy(QObject* parent = nullptr);

    void setColumnFilter(int sourceColumn, const QString& text);
    QString columnFilter(int sourceColumn) const { return m_filters.value(sourceColumn); }
    void clearFilters();
    void setGroupColumns(const QList<int>& sourceColumns);
    QList<int> groupColumns() const { return m_groups; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    int compare(int col, int leftRow, int rightRow) const;

    QHash<int, QString> m_filters;
    QList<int> m_groups;
};

// The lines the view shows when the grid is grouped: before each run of rows
// with the same values of the grouped columns a group line ("Caption: value
// (rows)"), one level per grouped column; the rows of a closed group are left
// out. The rows themselves stay those of the filter proxy, in its order.
class GroupRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GroupRowsModel(GridFilterProxy* rows, QObject* parent = nullptr);

    bool isGroupLine(int line) const;
    int proxyRow(int line) const;            // -1 for a group line
    int lineOfProxyRow(int proxyRow) const;  // the line showing it, or its closed group's line; -1 when absent
    int groupLevel(int line) const;          // -1 for a row
    int groupRowCount(int line) const;       // rows under a group line
    QString groupCaption(int line) const;
    bool isExpanded(int line) const;
    void setExpanded(int line, bool open);
    void setAllExpanded(bool open);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    void sort(int column, Qt::SortOrder order) override;

private:
    struct Line {
        int level = -1;     // group level; -1 for a row
        int row = -1;       // a row: its proxy row; a group: its first proxy row
        int count = 0;      // a group: its rows
        QString key;        // a group: the values of its path
        QString caption;
    };
    void rebuild();
    void layOut();
    QModelIndex rowIndex(int line, int column) const;

    GridFilterProxy* m_rows;
    QVector<Line> m_all;        // every group line and row
    QVector<int> m_shown;       // indexes into m_all of the lines shown
    QVector<int> m_lineOfRow;   // proxy row -> line shown (or its closed group's)
    QSet<QString> m_closed;     // keys of the closed groups
    int m_tail = 0;             // m_all from here: rows outside the groups (the appended line)
    bool m_resetting = false;
};

// A header with the filter row under the captions: one text box per section,
// kept over its column when columns are resized, moved, hidden or scrolled.
class FilterHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit FilterHeader(QTableView* table);
    void setFilterRowVisible(bool on);
    bool filterRowVisible() const { return m_on; }
    void rebuild(const QStringList& objectNames);
    QLineEdit* editor(int logical) const { return m_editors.value(logical); }
    QSize sizeHint() const override;

Q_SIGNALS:
    void filterEdited(int logical, const QString& text);

protected:
    void updateGeometries() override;

private:
    void place();
    int editorHeight() const;

    QVector<QLineEdit*> m_editors;
    bool m_on = true;
};

class NaxGrid : public QWidget {
    Q_OBJECT
public:
    NaxGrid(nax::db::Query* query, const QVector<GridColumn>& columns = {},
            const GridOptions& options = GridOptions(), QWidget* parent = nullptr);
    ~NaxGrid() override;

    nax::db::Query* query() const { return m_model->query(); }
    QueryModel* model() const { return m_model; }
    GridFilterProxy* proxy() const { return m_proxy; }
    QTableView* view() const { return m_view; }
    FilterHeader* header() const { return m_header; }
    const GridOptions& options() const { return m_options; }

    // --- the rows as shown (filter and sort applied)
    int visibleRowCount() const;
    int sourceRow(int visibleRow) const;     // -1 when out of range
    QVector<int> visibleSourceRows() const;  // display order
    int visibleRowOf(int sourceRow) const;   // -1 when hidden
    int currentVisibleRow() const;           // -1 when the current row is not shown
    void setCurrentVisibleRow(int visibleRow);
    QVariant valueAt(int visibleRow, const QString& field) const;
    QString textAt(int visibleRow, const QString& field) const;

    // --- the columns as shown (visual order, hidden ones left out)
    QVector<int> visibleColumns() const;  // model columns
    QString caption(int modelColumn) const;
    int columnOf(const QString& field) const { return m_model->columnOf(field); }

    // --- operator's tools, also for screens and tests
    QLineEdit* filterEditor(const QString& field) const;
    void setFilterText(const QString& field, const QString& text);
    QString filterText(const QString& field) const;
    void clearFilter();
    void sortBy(const QString& field, Qt::SortOrder order = Qt::AscendingOrder);
    void clearSort();
    void groupBy(const QString& field);
    void ungroup(const QString& field = QString());  // empty: all
    QStringList groupedFields() const;
    // the group lines while grouped (null otherwise): the view's model then
    GroupRowsModel* groupRows() const { return m_groupRows; }

    QWidget* navigator() const { return m_nav; }
    QLabel* navigatorInfo() const { return m_navInfo; }
    QFrame* groupPanel() const { return m_groupPanel; }

    // the open cell editor's value written into the row (as leaving the cell
    // does); every action of the grid that posts or moves does it first
    void commitEditor();
    bool editorOpen() const;

    // true while a walk runs over this grid (nax_walk.h)
    bool isWalking() const { return m_walking > 0; }

Q_SIGNALS:
    void currentRowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private Q_SLOTS:
    void editorValueChanged();

private:
    friend class WalkScope;
    void onEditorOpened(const QModelIndex& index, QWidget* editor, int trigger);
    void onEditorClosed(bool reverted);
    void dropEditor();
    int sourceRowOfViewIndex(const QModelIndex& viewIndex) const;
    QStringList fieldList() const;
    void fitColumns();
    void setViewModel(QAbstractItemModel* model);
    void onGroupRowsReset();
    QModelIndex viewIndex(int visibleRow, int column) const;
    void toggleGroup(int line);
    void showGroupLines();
    void saveHeader();
    void restoreHeader();
    void buildNavigator();
    void rebuildFilterEditors();
    void syncViewFromQuery();
    void onViewCurrentChanged(const QModelIndex& current, const QModelIndex& previous);
    void showFirstIfCurrentHidden();
    void updateNavigator();
    void updateGroupPanel();
    void moveToNextCell();
    void navAction(const std::function<void()>& action);

    GridOptions m_options;
    QueryModel* m_model;
    GridFilterProxy* m_proxy;
    GroupRowsModel* m_groupRows = nullptr;
    QTableView* m_view;
    FilterHeader* m_header;
    QFrame* m_groupPanel = nullptr;
    QLabel* m_groupHint = nullptr;
    QHBoxLayout* m_groupLayout = nullptr;
    QWidget* m_nav = nullptr;
    QLabel* m_navInfo = nullptr;
    QHash<QString, QToolButton*> m_navButtons;
    bool m_syncing = false;
    int m_walking = 0;
    // while a walk moves the cursor row after row, the view follows it only
    // when the walk draws its window, and when it ends
    bool m_viewSyncHeld = false;
    bool m_viewSyncPending = false;
    int m_pressedSection = -1;
    int m_pressedVisual = -1;
    QStringList m_headerFields;   // the columns the header's state belongs to
    QStringList m_savedFields;
    QByteArray m_savedHeader;
    bool m_restoringHeader = false;
    int m_lastColumn = -1;        // the current column before a reset of the rows
    bool m_editFromEditor = false;  // the open cell editor began the row's edit
    static constexpr int kFitRows = 40;       // rows measured when the view is not on screen yet
    static constexpr int kFitMaxWidth = 600;  // a long text does not push the other columns away
    QSet<int> m_operatorWidths;  // columns the operator resized
    QSet<int> m_fittedColumns;   // columns fitted to rows once: later fits only widen
    bool m_fittingColumns = false;
    bool m_captionsFitted = false;  // fitted once when first shown
};

// Re-runs an open query, opens a closed one (the search action's last step);
// a pending change is posted first, and a refused post raises before the re-read.
void openOrRefresh(nax::db::Query* query);

}  // namespace nax::kit
