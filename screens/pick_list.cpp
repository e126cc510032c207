/*
 * A base for modal pick lists. A subclass calls buildList to put a read-only grid over a query,
 * plus an OK button, into its form. The first programmatic showing opens that query. pick() then
 * runs the dialog modally and reports whether a row was confirmed. The query stays open between
 * picks, so its current row is what the caller reads after a true result.
 */
#include "pick_list.h"

#include "nax_kit.h"
#include "u_dmCon.h"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

namespace nax::screens {

PickListDialog::PickListDialog(QWidget* parent) : QDialog(parent) {}

nax::db::Query* PickListDialog::buildList(QVBoxLayout* body, const char* sql, const char* objectName,
                                          const QVector<nax::kit::GridColumn>& columns)
{
    // With no dmCon the query starts without a connection; FormShow attaches one when the dialog
    // is first shown.
    m_list = new nax::db::Query(dmCon ? dmCon->conNaxGen : nullptr, sql, this);
    m_list->setObjectName(objectName);

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = opt.allowDelete = false;
    cxGrid1 = new nax::kit::NaxGrid(m_list, columns, opt, this);
    cxGrid1->setObjectName("cxGrid1");
    body->addWidget(cxGrid1, 1);

    auto* row = new QHBoxLayout;
    row->addStretch();
    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName("ButtonOK");
    ButtonOK->setAutoDefault(false);
    connect(ButtonOK, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ButtonOK);
    body->addLayout(row);
    return m_list;
}

void PickListDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only programmatic shows, such as exec(), run FormShow; spontaneous show events sent by the
    // window system do not.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void PickListDialog::FormShow()
{
    // Covers the case where the query was built before dmCon existed.
    if (!m_list->connection() && dmCon) m_list->setConnection(dmCon->conNaxGen);
    // read once per run: filter and current row carry over to the next pick
    if (!m_list->isOpen()) m_list->open();
}

bool PickListDialog::pick()
{
    if (exec() != QDialog::Accepted) return false;
    // OK with no row selected (empty list, or a filter hiding it) picks nothing
    return m_list->isOpen() && m_list->currentRow() >= 0 && cxGrid1->currentVisibleRow() >= 0;
}

}  // namespace nax::screens
