-- Reading stored e-invoice XML (SPV messages).
-- Both functions are evaluated for every row of set statements (the SPV
-- post-processing updates all stored messages in one statement), so they never
-- raise: a broken or foreign XML gives err_xml and NULL fields.

-- The XML as a parsed document, or NULL with the reason. A leading byte-order
-- mark (kept when the archive entry was decoded) is dropped first.
create or replace function o_efact_parse_xml(pxml text, out pdoc xml, out perr text)
language plpgsql immutable as $$
declare
  v text;
  vdet text;
begin
  if pxml is null or btrim(pxml) = '' then
    perr := 'XML-ul lipseste';
    return;
  end if;
  v := ltrim(pxml, chr(65279) || E' \t\r\n');
  begin
    pdoc := xmlparse(document v);
  exception when others then
    get stacked diagnostics vdet = pg_exception_detail;
    perr := 'XML invalid: ' || sqlerrm || coalesce(' (' || nullif(btrim(regexp_replace(vdet, '\s+', ' ', 'g')), '') || ')', '');
  end;
end $$;

-- The XML as a parsed invoice or credit note with its root name, or the reason
-- it is none. Called inside the readers' exception block: an error here is
-- theirs to report.
create or replace function o_efact_parse_factura(pxml text, out pdoc xml, out proot text, out perr text)
language plpgsql immutable as $$
begin
  select * into pdoc, perr from o_efact_parse_xml(pxml);
  if perr is not null then
    return;
  end if;
  proot := (xpath('local-name(/*)', pdoc))[1]::text;
  if proot not in ('Invoice', 'CreditNote') then
    perr := 'XML-ul nu este factura (element radacina ' || coalesce(proot, '?') || ')';
  end if;
end $$;

-- A value of the invoice without the XML whitespace around it (blank, tab, CR,
-- LF): the authority takes an invoice whose number, quantities, prices or codes
-- are padded with line breaks.
create or replace function o_efact_trim(ptext text)
returns text language sql immutable as $$
  select btrim(ptext, E' \t\r\n')
$$;

-- Number from an XML amount; NULL when it is not one.
create or replace function o_efact_num(ptext text)
returns numeric language sql immutable as $$
  select case when o_efact_trim(ptext) ~ '^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)$' then o_efact_trim(ptext)::numeric end
$$;

-- Date from an XML date (YYYY-MM-DD); NULL when it is not one.
create or replace function o_efact_date(ptext text)
returns date language plpgsql immutable as $$
begin
  if o_efact_trim(ptext) ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' then
    return o_efact_trim(ptext)::date;
  end if;
  return null;
exception when others then
  return null;
end $$;

create or replace function o_e_fact_read_xml(pxml text,
  out err_xml text, out data_doc_xml date, out tip_doc_xml text, out nr_doc_xml text,
  out partener_xml text, out partener_cump_xml text, out type_code_doc_xml text,
  out val_cu_tva_mon_xml numeric, out val_rotunjire_plata_xml numeric)
language plpgsql immutable as $$
declare
  vdoc xml;
  verr text;
  vroot text;
  r record;
  vsemn integer;
begin
  begin
    -- every XPath of the document goes through a new parse of its text: the
    -- root's name is read with the fields, not by an XPath of its own
    select pdoc, perr into vdoc, verr from o_efact_parse_xml(pxml);
    if verr is not null then
      err_xml := verr;
      return;
    end if;
    select * into r
      from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                  'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                    '/*' passing vdoc
                    columns root text path 'local-name(.)',
                            nr text path 'cbc:ID',
                            data text path 'cbc:IssueDate',
                            tip text path 'concat(cbc:InvoiceTypeCode, cbc:CreditNoteTypeCode)',
                            furn_rn text path '(cac:AccountingSupplierParty/cac:Party/cac:PartyLegalEntity/cbc:RegistrationName)[1]',
                            furn_n text path '(cac:AccountingSupplierParty/cac:Party/cac:PartyName/cbc:Name)[1]',
                            cump_rn text path '(cac:AccountingCustomerParty/cac:Party/cac:PartyLegalEntity/cbc:RegistrationName)[1]',
                            cump_n text path '(cac:AccountingCustomerParty/cac:Party/cac:PartyName/cbc:Name)[1]',
                            total text path '(cac:LegalMonetaryTotal/cbc:TaxInclusiveAmount)[1]',
                            rotunjire text path '(cac:LegalMonetaryTotal/cbc:PayableRoundingAmount)[1]');
    vroot := r.root;
    if vroot not in ('Invoice', 'CreditNote') then
      err_xml := 'XML-ul nu este factura (element radacina ' || coalesce(vroot, '?') || ')';
      return;
    end if;
    vsemn := case when vroot = 'CreditNote' then -1 else 1 end;
    tip_doc_xml := vroot;
    nr_doc_xml := nullif(o_efact_trim(r.nr), '');
    data_doc_xml := o_efact_date(r.data);
    type_code_doc_xml := left(nullif(o_efact_trim(r.tip), ''), 7);
    partener_xml := coalesce(nullif(o_efact_trim(r.furn_rn), ''), nullif(o_efact_trim(r.furn_n), ''));
    partener_cump_xml := coalesce(nullif(o_efact_trim(r.cump_rn), ''), nullif(o_efact_trim(r.cump_n), ''));
    -- a credit note is booked negative
    val_cu_tva_mon_xml := vsemn * o_efact_num(r.total);
    val_rotunjire_plata_xml := vsemn * coalesce(o_efact_num(r.rotunjire), 0);
    -- What the stored message's columns cannot hold is left out, with the reason:
    -- one such invoice must not make the update of all messages fail.
    if octet_length(nr_doc_xml) > 2000 then  -- btree entry of (data_doc_xml, nr_doc_xml)
      err_xml := concat_ws('; ', err_xml, 'Numarul facturii este prea lung (' || length(nr_doc_xml) || ' caractere)');
      nr_doc_xml := null;
    end if;
    if abs(round(val_cu_tva_mon_xml, 2)) >= 1e13 then  -- numeric(15,2)
      err_xml := concat_ws('; ', err_xml, 'Totalul facturii ' || left(o_efact_trim(r.total), 40) || ' este prea mare');
      val_cu_tva_mon_xml := null;
    end if;
    if abs(round(val_rotunjire_plata_xml, 2)) >= 1e13 then
      err_xml := concat_ws('; ', err_xml, 'Rotunjirea ' || left(o_efact_trim(r.rotunjire), 40) || ' este prea mare');
      val_rotunjire_plata_xml := null;
    end if;
    if err_xml is null and (nr_doc_xml is null or data_doc_xml is null) then
      err_xml := 'Factura nu are numarul sau data emiterii valide';
    end if;
  exception when others then
    err_xml := 'XML-ul nu poate fi citit: ' || sqlerrm;
    data_doc_xml := null; tip_doc_xml := null; nr_doc_xml := null; partener_xml := null;
    partener_cump_xml := null; type_code_doc_xml := null; val_cu_tva_mon_xml := null; val_rotunjire_plata_xml := null;
  end;
end $$;

-- The document kind from the header: tip_doc_xml is 'Invoice' or 'CreditNote'.
create or replace function o_e_fact_antet_xml(pxml text,
  out err_xml text, out tip_doc_xml text, out type_code_doc_xml text, out customization_id_xml text)
language plpgsql immutable as $$
declare
  vdoc xml;
  verr text;
  vroot text;
begin
  begin
    select pdoc, proot, perr into vdoc, vroot, verr from o_efact_parse_factura(pxml);
    if verr is not null then
      err_xml := verr;
      return;
    end if;
    tip_doc_xml := vroot;
    select left(nullif(o_efact_trim(t.tip), ''), 7), nullif(o_efact_trim(t.cust), '')
      into type_code_doc_xml, customization_id_xml
      from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc),
                    '/*' passing vdoc
                    columns tip text path 'concat(cbc:InvoiceTypeCode, cbc:CreditNoteTypeCode)',
                            cust text path '(cbc:CustomizationID)[1]') t;
  exception when others then
    err_xml := 'XML-ul nu poate fi citit: ' || sqlerrm;
    tip_doc_xml := null; type_code_doc_xml := null; customization_id_xml := null;
  end;
end $$;
