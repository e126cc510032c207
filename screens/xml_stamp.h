#pragma once
// The stamp of what an invoice's XML is made from: a text that changes
// whenever a row o_gen_xml_efactura reads for the invoice is written, added or
// taken away (the document, its lines, its e-invoice details, the partner, the
// company, the articles, their units and client CPV codes, the counties), or
// a function of the database's own is created, replaced or dropped. Read in the same statement as the XML, it
// tells later, in one more cheap read, whether that XML is still the one the
// database would make.

#include <QString>

namespace nax::screens {

// A scalar SQL expression over the parameters :pdatadoc, :ptipdoc, :pnrdoc.
QString invoiceXmlStampSql();

}  // namespace nax::screens
