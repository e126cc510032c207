#include "nax_walk.h"

#include "gui_wait.h"
#include "nax_kit.h"
#include "pg_dataset.h"
#include "nax_ui.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <stdexcept>
#include <utility>

namespace nax::kit {

using nax::db::Query;

QVariant WalkRow::value(const QString& field) const
{
    const int c = query ? query->columnIndex(field) : -1;
    return c < 0 ? QVariant() : query->value(sourceRow, c);
}

QString WalkRow::text(const QString& field) const
{
    const int c = query ? query->columnIndex(field) : -1;
    return c < 0 ? QString() : Query::displayText(query->value(sourceRow, c), query->columnKind(c));
}

class WalkScope {
public:
    explicit WalkScope(NaxGrid& g) : m_grid(g)
    {
        if (m_grid.m_walking++ == 0) m_grid.m_viewSyncHeld = true;
    }
    ~WalkScope()
    {
        if (--m_grid.m_walking > 0) return;
        m_grid.m_viewSyncHeld = false;
        syncView();
    }
    // the view to the cursor's row now, if it moved since
    void syncView()
    {
        if (!m_grid.m_viewSyncPending) return;
        const bool held = std::exchange(m_grid.m_viewSyncHeld, false);
        m_grid.syncViewFromQuery();
        m_grid.m_viewSyncHeld = held;
    }

private:
    NaxGrid& m_grid;
};

namespace {

// Keeps the query's details where they are for the walk; they are re-read for
// the final row when the walk ends, and an error of that re-read reaches the
// caller unless the walk is already leaving with one of its own.
class DetailHold {
public:
    explicit DetailHold(Query* q) : m_query(q) { if (m_query) m_query->holdDetails(); }
    ~DetailHold()
    {
        if (!m_query) return;
        try {
            m_query->releaseDetails();
        } catch (...) {
        }
    }
    void release()
    {
        Query* q = m_query;
        m_query = nullptr;
        if (q) q->releaseDetails();
    }

private:
    Query* m_query;
};

// The window of a yielding walk is drawn a few times a second, not at every
// row's yield: drawing costs more than most rows' work. Between drawings the
// window's requests to be drawn are held back, so what changed meanwhile (the
// current row, the log) accumulates and is drawn at the next one, and only
// it; the log memos' lines wait for the drawing as well. The end of the walk
// draws what is left. A row's request that keeps the walk waiting opens the
// drawing as a yield would, once the interval is over, until it ends: the
// window keeps drawing while the answer is awaited. A pause (the authority's
// call limit) opens it at once.
class PaintThrottle : public QObject {
public:
    explicit PaintThrottle(QWidget* window, std::function<void()> beforeDrawing)
        : m_beforeDrawing(std::move(beforeDrawing))
    {
        if (!window || window->property(kHeld).toBool()) return;  // an outer walk holds it
        m_window = window;
        m_window->setProperty(kHeld, true);
        m_window->installEventFilter(this);
        for (LogMemo* m : window->findChildren<LogMemo*>()) {
            m->hold();
            m_memos << m;
        }
        // fires inside the wait; it only moves the view and writes the log,
        // so no action can start from it
        m_waitTimer.setSingleShot(true);
        connect(&m_waitTimer, &QTimer::timeout, this, [this] { open(); });
        m_listener = nax::gui::addWaitListener([this](bool waiting) {
            if (!waiting) {
                m_waitTimer.stop();
                afterYield();
            } else if (nax::gui::isPausing()) {
                open();  // a pause explains itself by the line just written: drawn now
            } else if (!m_open) {
                m_waitTimer.start(m_since.isValid() ? int(qMax<qint64>(0, kIntervalMs - m_since.elapsed())) : 0);
            }
        });
    }
    ~PaintThrottle() override
    {
        if (m_listener) nax::gui::removeWaitListener(m_listener);
        if (!m_window) return;
        m_window->removeEventFilter(this);
        m_window->setProperty(kHeld, QVariant());
        for (const QPointer<LogMemo>& m : m_memos)
            if (m) m->release();
        request();
    }
    // the yield about to run draws the window at the first row and then when
    // the last drawing is old enough
    void beforeYield()
    {
        if (!m_window || (m_since.isValid() && m_since.elapsed() < kIntervalMs)) return;
        open();
    }
    void afterYield()
    {
        if (!m_window || !m_open) return;
        m_open = false;
        m_since.restart();
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o != m_window || e->type() != QEvent::UpdateRequest || m_open) return false;
        m_swallowed = true;
        return true;
    }

private:
    void open()
    {
        if (!m_window || m_open) return;
        m_beforeDrawing();
        for (const QPointer<LogMemo>& m : m_memos)
            if (m) {
                m->release();
                m->hold();
            }
        m_open = true;
        request();
    }
    // Qt takes a request it posted as pending until one is delivered: after
    // one was held back, the drawing must be asked for here.
    void request()
    {
        if (!m_swallowed) return;
        m_swallowed = false;
        QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }

    static constexpr const char* kHeld = "naxWalkPaintHeld";
    static constexpr qint64 kIntervalMs = 250;
    std::function<void()> m_beforeDrawing;
    QPointer<QWidget> m_window;
    QList<QPointer<LogMemo>> m_memos;
    QElapsedTimer m_since;
    QTimer m_waitTimer;
    int m_listener = 0;
    bool m_open = false;
    bool m_swallowed = false;
};

QVariantList keyOf(const Query* q, int row, const QVector<int>& cols)
{
    QVariantList k;
    for (int c : cols) k << q->value(row, c);
    return k;
}

// where the row with this key is now (its old place first); -1 when gone
int locate(const Query* q, int hint, const QVector<int>& cols, const QVariantList& key)
{
    if (cols.isEmpty()) return hint < q->rowCount() ? hint : -1;
    if (hint >= 0 && hint < q->rowCount() && keyOf(q, hint, cols) == key) return hint;
    for (int r = 0; r < q->rowCount(); ++r)
        if (keyOf(q, r, cols) == key) return r;
    return -1;
}

}  // namespace

WalkResult walkShownRows(NaxGrid& grid, const WalkOptions& options, const std::function<void(const WalkRow&)>& work)
{
    Query* q = grid.query();
    WalkResult res;
    if (!q) return res;
    if (grid.isWalking()) throw std::runtime_error("O alta actiune ruleaza deja pe aceasta lista.");
    grid.commitEditor();
    WalkScope scope(grid);
    BusyGuard busy(options.busy);
    DetailHold hold(options.detailsFollowRows ? nullptr : q);
    PaintThrottle paint(options.yield == WalkYield::Never ? nullptr : grid.window(), [&] { scope.syncView(); });
    auto yield = [&] {
        paint.beforeYield();
        nax::ui::eventLoop().yield();
        paint.afterYield();
    };

    QVector<int> keyCols;
    for (const QString& f : options.keyFields) {
        const int c = q->columnIndex(f);
        if (c < 0) throw nax::db::DbError(QStringLiteral("Campul %1 nu exista.").arg(f));
        keyCols << c;
    }
    // the rows as shown now: later sorting or filtering does not change the walk
    const QVector<int> rows = grid.visibleSourceRows();
    QVector<QVariantList> keys;
    for (int r : rows) keys << keyOf(q, r, keyCols);
    res.shown = rows.size();

    auto makeCurrent = [&](int src) {
        if (q->currentRow() != src) q->setCurrentRow(src);
    };

    int lastVisited = -1;  // of the rows shown at the start
    for (int i = 0; i < rows.size(); ++i) {
        if (!q->isOpen()) break;
        int src = locate(q, rows[i], keyCols, keys[i]);
        if (src < 0) {
            ++res.skipped;
            continue;
        }
        lastVisited = i;
        WalkRow row{i, int(rows.size()), src, q};
        try {
            // a row with nothing to do is not made current: moving the cursor
            // costs more than most tests, and it lands on the last row at the end
            if (options.process && !options.process(row)) {
                if (options.yieldForSkipped && options.yield == WalkYield::BeforeWork) yield();
                continue;
            }
            makeCurrent(src);
            if (options.yield == WalkYield::BeforeWork) {
                yield();
                if (!q->isOpen()) break;
                // act on the row that was tested, wherever the operator left the cursor
                src = locate(q, src, keyCols, keys[i]);
                if (src < 0) {
                    ++res.skipped;
                    continue;
                }
                makeCurrent(src);
                row.sourceRow = src;
            }
            work(row);
            ++res.processed;
        } catch (const std::exception& e) {
            ++res.failed;
            if (!options.onRowError) throw;
            options.onRowError(row, errorText(e));
        }
        if (options.yield == WalkYield::AfterWork) yield();
    }
    if (lastVisited >= 0 && q->isOpen()) {
        const int src = locate(q, rows[lastVisited], keyCols, keys[lastVisited]);
        if (src >= 0) makeCurrent(src);
    }
    hold.release();
    return res;
}

}  // namespace nax::kit
