#include "xml_stamp.h"

namespace nax::screens {

// Each row version has its own xmin: a row written again gets the writer's,
// and a row added or taken away changes the list it stands in. Every part is
// there even when empty ('-'), so that one missing row cannot pass for another.
// The lines are joined as the generator joins them, so a line's article, unit
// or client CPV code that appears later changes the stamp too. The company row
// and the counties are taken whole: the generator reads the first company row
// and looks counties up by name. The functions are every one made after the
// server's own catalog (oid 16384 on: the first object id a database gives
// out), whatever its name and schema, so that a helper or a wrapper the
// generator calls is covered too: replaced, it gets a new xmin; dropped, it
// is gone; made again, it has a new oid. The primary key's index finds them
// without reading the catalog's thousands of built-in ones.
QString invoiceXmlStampSql()
{
    return QStringLiteral(
        "concat_ws('|', "
        "coalesce((select d.xmin::text || ':' || coalesce(p.xmin::text, '-') from doc d "
        "left join partener p on p.partener = d.partener "
        "where d.data_doc = :pdatadoc and d.tip_doc = :ptipdoc and d.nr_doc = :pnrdoc), '-'), "
        "coalesce((select x.xmin::text from doc_efact x "
        "where x.data_doc = :pdatadoc and x.tip_doc = :ptipdoc and x.nr_doc = :pnrdoc), '-'), "
        "coalesce((select string_agg(l.xmin::text || ':' || coalesce(a.xmin::text, '-') || ':' "
        "|| coalesce(um.xmin::text, '-') || ':' || coalesce(pac.xmin::text, '-'), ',' order by l.ctid) "
        "from doc_poz l join doc d on d.data_doc = l.data_doc and d.tip_doc = l.tip_doc and d.nr_doc = l.nr_doc "
        "left join articol a on a.articol = l.articol left join unitate_masura um on um.um = a.um "
        "left join partener_articol_cod_cpv pac on pac.partener = d.partener and pac.articol = l.articol "
        "where l.data_doc = :pdatadoc and l.tip_doc = :ptipdoc and l.nr_doc = :pnrdoc), '-'), "
        "coalesce((select string_agg(xmin::text, ',' order by ctid) from eu), '-'), "
        "coalesce((select string_agg(xmin::text, ',' order by ctid) from judet), '-'), "
        "coalesce((select md5(string_agg(oid::text || ':' || xmin::text, ',' order by oid)) from pg_proc "
        "where oid >= 16384), '-'))");
}

}  // namespace nax::screens
