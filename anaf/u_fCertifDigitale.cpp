/*
 * A window for editing digital_certif serial numbers in a one-column grid bound to a query on the
 * company connection. The serial column uses a line-edit delegate that upper-cases text on every
 * user edit and again when the value is stored. The query is opened or refreshed on each
 * non-spontaneous show.
 */
#include "u_fCertifDigitale.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "u_dmCon.h"

#include "ui_u_fCertifDigitale.h"

#include <QLineEdit>
#include <QShowEvent>
#include <QStyledItemDelegate>

TfCertifDigitale* fCertifDigitale = nullptr;

namespace {

constexpr int kSerialMaxLength = 100;

// The serial editor: letters become capitals as they arrive, typed or
// pasted, with the cursor left where it was.
class UpperCaseDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override
    {
        auto* e = new QLineEdit(parent);
        e->setObjectName("serialNoEditor");
        e->setFrame(false);
        nax::kit::limitLength(e, kSerialMaxLength, QStringLiteral("serial_no"));
        // textEdited fires only on user edits, not on setText, so the setText below does not
        // trigger it again.
        QObject::connect(e, &QLineEdit::textEdited, e, nax::kit::guarded(e, [e](const QString& text) {
            const QString upper = text.toUpper();
            if (upper == text) return;
            const int pos = e->cursorPosition();
            e->setText(upper);
            // The cursor keeps its offset, clamped to the new length because toUpper can lengthen
            // the text.
            e->setCursorPosition(qMin(pos, int(upper.size())));
        }));
        return e;
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        auto* e = static_cast<QLineEdit*>(editor);
        // Upper-cased again so the stored value is capitals even if the text was never edited.
        model->setData(index, e->text().toUpper(), Qt::EditRole);
    }
};

}  // namespace

TfCertifDigitale::TfCertifDigitale(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfCertifDigitale)
{
    ui->setupUi(this);

    // dmCon may be missing at construction; FormShow attaches the connection later.
    dsDigitalCertif = new Query(dmCon ? dmCon->conNax : nullptr, "select * from digital_certif order by serial_no ;",
                                this);
    dsDigitalCertif->setObjectName("dsDigitalCertif");

    nax::kit::GridOptions opt;
    opt.groupPanel = false;
    cxGrid1 = new nax::kit::NaxGrid(dsDigitalCertif, {{"serial_no"}}, opt, this);
    cxGrid1->setObjectName("cxGrid1");
    cxGrid1->view()->setItemDelegateForColumn(cxGrid1->columnOf("serial_no"), new UpperCaseDelegate(cxGrid1));
    ui->layoutGrid->addWidget(cxGrid1);
}

TfCertifDigitale::~TfCertifDigitale() { delete ui; }

void TfCertifDigitale::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shows caused by the window system are spontaneous and skipped.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfCertifDigitale::FormShow()
{
    // A connection is set only when the query has none yet.
    if (!dsDigitalCertif->connection() && dmCon) dsDigitalCertif->setConnection(dmCon->conNax);
    nax::kit::openOrRefresh(dsDigitalCertif);
}
