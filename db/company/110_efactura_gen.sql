-- UBL 2.1 e-invoice (RO CIUS) generated from the books.
-- The text returned by o_gen_xml_efactura is uploaded to the authority unchanged,
-- so every rule the authority checks is enforced here: a document that cannot
-- meet them raises a Romanian message instead of producing XML that gets refused.

-- Escapes text for element content and attribute values.
create or replace function o_efact_xml_esc(pval text)
returns text language sql immutable as $$
  select replace(replace(replace(replace(replace(pval, '&', '&amp;'), '<', '&lt;'), '>', '&gt;'), '"', '&quot;'), '''', '&apos;')
$$;

-- One element with text content; nothing at all when the value is empty.
create or replace function o_efact_el(ptag text, pval text)
returns text language sql immutable as $$
  select case when nullif(btrim(pval), '') is null then ''
              else '<' || ptag || '>' || o_efact_xml_esc(btrim(pval)) || '</' || ptag || '>' end
$$;

-- Amount with two decimals and its currency.
create or replace function o_efact_amt(ptag text, pval numeric, pcur text)
returns text language sql immutable as $$
  select '<' || ptag || ' currencyID="' || o_efact_xml_esc(pcur) || '">' || round(pval, 2)::text || '</' || ptag || '>'
$$;

-- ISO 3166-2:RO county code from what the partner screens keep: the code
-- ('RO-CJ', 'CJ', 'ro-b') or the county's name ('Cluj', 'Bistrița-Năsăud').
create or replace function o_efact_judet_ro(pjudet text)
returns text language sql stable as $$
  select coalesce(
    (select j from (select case when upper(btrim(pjudet)) like 'RO-%' then upper(btrim(pjudet))
                                else 'RO-' || upper(btrim(pjudet)) end as j) s
      where j in ('RO-AB','RO-AG','RO-AR','RO-B','RO-BC','RO-BH','RO-BN','RO-BR','RO-BT','RO-BV','RO-BZ','RO-CJ','RO-CL','RO-CS',
                  'RO-CT','RO-CV','RO-DB','RO-DJ','RO-GJ','RO-GL','RO-GR','RO-HD','RO-HR','RO-IF','RO-IL','RO-IS','RO-MH','RO-MM',
                  'RO-MS','RO-NT','RO-OT','RO-PH','RO-SB','RO-SJ','RO-SM','RO-SV','RO-TL','RO-TM','RO-TR','RO-VL','RO-VN','RO-VS')),
    (select cod_iso_judet from judet
      where translate(upper(denumire), 'ĂÂÎȘŞȚŢ -', 'AAISSTT') = translate(upper(btrim(pjudet)), 'ĂÂÎȘŞȚŢăâîșşțţ -', 'AAISSTTAAISSTT')
      limit 1))
$$;

-- Postal address (BG-5, BG-8, BG-15). Romanian addresses need a county code, and
-- Bucharest needs the sector as the city (SECTOR1..SECTOR6).
create or replace function o_efact_adresa(pce text, ptara text, pjudet text, plocalitate text, pstrada text, pnr text, pcodpostal text)
returns text language plpgsql stable as $$
declare
  vtara text := upper(nullif(btrim(ptara), ''));
  vjudet text := nullif(btrim(pjudet), '');
  vloc text := nullif(btrim(plocalitate), '');
  vstrada text := nullif(btrim(concat_ws(' ', nullif(btrim(pstrada), ''), nullif(btrim(pnr), ''))), '');
  vsector text;
begin
  if vtara is null or vtara !~ '^[A-Z]{2}$' then
    raise exception 'Adresa %: codul ISO al tarii lipseste sau este gresit (%)', pce, coalesce(ptara, 'NULL');
  end if;
  if vloc is null then
    raise exception 'Adresa %: lipseste localitatea', pce;
  end if;
  if vstrada is null then
    raise exception 'Adresa %: lipseste strada', pce;
  end if;
  if vtara = 'RO' then
    vjudet := o_efact_judet_ro(vjudet);
    if vjudet is null then
      raise exception 'Adresa %: judetul "%" nu este un cod ISO 3166-2:RO (ex. RO-CJ, RO-B)', pce, coalesce(pjudet, '');
    end if;
    if vjudet = 'RO-B' then
      vsector := substring(upper(vloc) from 'SECTOR(?:UL)?\s*([1-6])');
      if vsector is null then
        raise exception 'Adresa %: pentru Bucuresti localitatea trebuie sa fie sectorul (SECTOR1..SECTOR6), nu "%"', pce, vloc;
      end if;
      vloc := 'SECTOR' || vsector;
    end if;
  end if;
  if length(vloc) > 50 then
    raise exception 'Adresa %: localitatea are mai mult de 50 de caractere', pce;
  end if;
  if length(vstrada) > 150 then
    raise exception 'Adresa %: strada are mai mult de 150 de caractere', pce;
  end if;
  if length(coalesce(btrim(pcodpostal), '')) > 20 then
    raise exception 'Adresa %: codul postal are mai mult de 20 de caractere', pce;
  end if;
  return o_efact_el('cbc:StreetName', vstrada)
      || o_efact_el('cbc:CityName', vloc)
      || o_efact_el('cbc:PostalZone', pcodpostal)
      || o_efact_el('cbc:CountrySubentity', vjudet)
      || '<cac:Country><cbc:IdentificationCode>' || vtara || '</cbc:IdentificationCode></cac:Country>';
end $$;

-- The document's lines as they go into the XML: signs made positive for a credit
-- note (psemn = -1), a negative price sent as a positive price with the quantity
-- negated (the item net price may not be negative), net rounded to the cent.
create or replace function o_efact_linii(pdatadoc date, ptipdoc text, pnrdoc text, psemn integer)
returns table (scv integer, cant numeric, pret numeric, val_neta numeric, cod_categorie_tva text, cota_tva numeric,
               cod_motiv_scutire text, articol text, detaliu_articol text, cod_unece text, cod_cpv text, cod_nc text, risc boolean)
language sql stable as $$
  select p.scv,
         psemn * p.cant * sign_p,
         abs(p.pret),
         round(psemn * p.cant * sign_p * abs(p.pret), 2),
         upper(coalesce(nullif(btrim(p.cod_categorie_tva), ''), case when coalesce(p.cota_tva, 0) > 0 then 'S' end)),
         coalesce(p.cota_tva, 0),
         nullif(btrim(p.cod_motiv_scutire), ''),
         p.articol,
         coalesce(nullif(btrim(p.detaliu_articol), ''), nullif(btrim(a.detaliu_articol), '')),
         coalesce(nullif(btrim(um.cod_unece), ''), 'H87'),
         coalesce(nullif(btrim(pac.cod_cpv_client), ''), nullif(btrim(a.cod_cpv), '')),
         nullif(left(regexp_replace(coalesce(a.cod_nc, ''), '[^0-9]', '', 'g'), 8), ''),
         coalesce(a.risc_evaziune_fiscala, false)
  from doc_poz p
  join doc d on d.data_doc = p.data_doc and d.tip_doc = p.tip_doc and d.nr_doc = p.nr_doc
  cross join lateral (select case when p.pret < 0 then -1 else 1 end as sign_p) s
  left join articol a on a.articol = p.articol
  left join unitate_masura um on um.um = a.um
  left join partener_articol_cod_cpv pac on pac.partener = d.partener and pac.articol = p.articol
  where p.data_doc = pdatadoc and p.tip_doc = ptipdoc and p.nr_doc = pnrdoc
$$;

create or replace function o_gen_xml_efactura(pdatadoc date, ptipdoc text, pnrdoc text, out pxmlef text)
language plpgsql stable as $$
declare
  d doc%rowtype;
  e eu%rowtype;
  p partener%rowtype;
  x doc_efact%rowtype;
  l record;
  g record;
  vcn boolean;
  vroot text;
  vsemn integer;
  vtype text;
  vcur text;
  vdue date;
  vseller_cif text;
  vbuyer_cif text;
  vbuyer_vat text;
  vlines text := '';
  vsub text := '';
  vnet numeric := 0;
  vtva numeric := 0;
  vnlines integer := 0;
  vline_ln text;
  vref text := '';
  vparty text;
  vcontact text;
  vmod text;
  vtotal numeric;
  vpay_terms text;
  vneimpozabil boolean;
begin
  select * into d from doc where data_doc = pdatadoc and tip_doc = ptipdoc and nr_doc = pnrdoc;
  if not found then
    raise exception 'Documentul % % din % nu exista', ptipdoc, pnrdoc, pdatadoc;
  end if;
  select * into e from eu limit 1;
  if not found or nullif(regexp_replace(coalesce(e.cod_cci, ''), '[^0-9]', '', 'g'), '') is null then
    raise exception 'Datele firmei (tabela eu) nu au codul fiscal completat';
  end if;
  if nullif(btrim(e.denumire), '') is null then
    raise exception 'Datele firmei (tabela eu) nu au denumirea completata';
  end if;
  if nullif(btrim(d.partener), '') is null then
    raise exception 'Documentul % % din % nu are partener', ptipdoc, pnrdoc, pdatadoc;
  end if;
  select * into p from partener where partener = d.partener;
  if not found then
    raise exception 'Partenerul "%" al documentului % % nu exista', d.partener, ptipdoc, pnrdoc;
  end if;
  select * into x from doc_efact where data_doc = pdatadoc and tip_doc = ptipdoc and nr_doc = pnrdoc;

  if pnrdoc !~ '[0-9]' then
    raise exception 'Numarul documentului "%" trebuie sa contina cel putin o cifra', pnrdoc;
  end if;

  vcn := upper(coalesce(d.tip_doc_fel, '')) = 'NOTA_CREDIT';
  vsemn := case when vcn then -1 else 1 end;
  vroot := case when vcn then 'CreditNote' else 'Invoice' end;
  vtype := case upper(coalesce(d.tip_doc_fel, ''))
             when 'NOTA_CREDIT' then '381'
             when 'FACT_CORECTATA' then '384'
             when 'AUTOFACTURA' then '389'
             else '380' end;
  vcur := upper(coalesce(nullif(btrim(d.moneda), ''), 'RON'));
  if vcur !~ '^[A-Z]{3}$' then
    raise exception 'Moneda "%" a documentului nu este un cod ISO 4217', d.moneda;
  end if;
  if vcur <> 'RON' and coalesce(d.curs_valutar, 0) <= 0 then
    raise exception 'Documentul in % nu are cursul valutar completat', vcur;
  end if;
  vdue := coalesce(d.data_scadenta, d.data_doc);

  -- lines
  for l in select * from o_efact_linii(pdatadoc, ptipdoc, pnrdoc, vsemn) order by scv loop
    vnlines := vnlines + 1;
    if l.articol is null or btrim(l.articol) = '' then
      raise exception 'Linia % nu are articol', l.scv;
    end if;
    if length(btrim(l.articol)) > 100 then
      raise exception 'Linia %: denumirea articolului "%" are mai mult de 100 de caractere', l.scv, l.articol;
    end if;
    if length(coalesce(l.detaliu_articol, '')) > 200 then
      raise exception 'Linia %: descrierea articolului are mai mult de 200 de caractere', l.scv;
    end if;
    if l.cant is null or l.pret is null then
      raise exception 'Linia % (%) nu are cantitatea sau pretul completat', l.scv, l.articol;
    end if;
    if l.cod_categorie_tva is null then
      raise exception 'Linia % (%) nu are categoria si cota de TVA', l.scv, l.articol;
    end if;
    if l.cod_categorie_tva not in ('S', 'Z', 'E', 'AE', 'K', 'G', 'O') then
      raise exception 'Linia % (%): categoria de TVA "%" nu este acceptata (S, Z, E, AE, K, G, O)', l.scv, l.articol, l.cod_categorie_tva;
    end if;
    if (l.cod_categorie_tva = 'O') is distinct from vneimpozabil and vneimpozabil is not null then
      raise exception 'Liniile neimpozabile (categoria O) nu pot sta pe aceeasi factura cu alte categorii de TVA';
    end if;
    vneimpozabil := l.cod_categorie_tva = 'O';
    if l.cod_categorie_tva = 'S' and l.cota_tva <= 0 then
      raise exception 'Linia % (%): categoria S cere o cota de TVA mai mare decat 0', l.scv, l.articol;
    end if;
    if l.cod_categorie_tva <> 'S' and l.cota_tva <> 0 then
      raise exception 'Linia % (%): categoria % cere cota de TVA 0', l.scv, l.articol, l.cod_categorie_tva;
    end if;
    if l.cod_categorie_tva = 'E' and l.cod_motiv_scutire is null then
      raise exception 'Linia % (%): scutirea de TVA (categoria E) cere codul motivului scutirii', l.scv, l.articol;
    end if;
    if l.risc and l.cod_nc is null then
      raise exception 'Articolul "%" are risc fiscal ridicat si nu are codul NC', l.articol;
    end if;
    vnet := vnet + l.val_neta;
    vline_ln := case when vcn then 'CreditNoteLine' else 'InvoiceLine' end;
    vlines := vlines
      || '<cac:' || vline_ln || '>'
      || '<cbc:ID>' || vnlines || '</cbc:ID>'
      || '<cbc:' || case when vcn then 'CreditedQuantity' else 'InvoicedQuantity' end
      || ' unitCode="' || o_efact_xml_esc(l.cod_unece) || '">' || trim_scale(l.cant)::text
      || '</cbc:' || case when vcn then 'CreditedQuantity' else 'InvoicedQuantity' end || '>'
      || o_efact_amt('cbc:LineExtensionAmount', l.val_neta, vcur)
      || '<cac:Item>'
      || o_efact_el('cbc:Description', l.detaliu_articol)
      || o_efact_el('cbc:Name', l.articol)
      || case when l.cod_cpv is not null then
           '<cac:CommodityClassification><cbc:ItemClassificationCode listID="STI">' || o_efact_xml_esc(l.cod_cpv)
           || '</cbc:ItemClassificationCode></cac:CommodityClassification>' else '' end
      || case when l.cod_nc is not null then
           '<cac:CommodityClassification><cbc:ItemClassificationCode listID="TSP">' || l.cod_nc
           || '</cbc:ItemClassificationCode></cac:CommodityClassification>' else '' end
      || '<cac:ClassifiedTaxCategory><cbc:ID>' || l.cod_categorie_tva || '</cbc:ID>'
      || case when l.cod_categorie_tva = 'O' then '' else '<cbc:Percent>' || round(l.cota_tva, 2)::text || '</cbc:Percent>' end
      || '<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>'
      || '</cac:Item>'
      || '<cac:Price>' || '<cbc:PriceAmount currencyID="' || vcur || '">' || trim_scale(l.pret)::text || '</cbc:PriceAmount></cac:Price>'
      || '</cac:' || vline_ln || '>';
  end loop;
  if vnlines = 0 then
    raise exception 'Documentul % % din % nu are linii', ptipdoc, pnrdoc, pdatadoc;
  end if;

  -- VAT breakdown: one per standard rate, one per other category (BR-E-01, BR-AE-01, ...)
  for g in
    select cod_categorie_tva as cat,
           case when cod_categorie_tva = 'S' then cota_tva else 0 end as cota,
           sum(val_neta) as baza,
           (array_agg(cod_motiv_scutire order by scv) filter (where cod_motiv_scutire is not null))[1] as motiv
    from o_efact_linii(pdatadoc, ptipdoc, pnrdoc, vsemn)
    group by 1, 2
    order by case cod_categorie_tva when 'S' then 0 else 1 end, 1, 2 desc
  loop
    vsub := vsub || '<cac:TaxSubtotal>'
      || o_efact_amt('cbc:TaxableAmount', g.baza, vcur)
      || o_efact_amt('cbc:TaxAmount', case when g.cat = 'S' then round(g.baza * g.cota / 100, 2) else 0 end, vcur)
      || '<cac:TaxCategory><cbc:ID>' || g.cat || '</cbc:ID>'
      || case when g.cat = 'O' then '' else '<cbc:Percent>' || round(g.cota, 2)::text || '</cbc:Percent>' end
      || case when g.cat in ('E', 'AE', 'K', 'G', 'O') then
           '<cbc:TaxExemptionReasonCode>'
           || o_efact_xml_esc(coalesce(g.motiv, case g.cat when 'AE' then 'VATEX-EU-AE' when 'K' then 'VATEX-EU-IC' when 'G' then 'VATEX-EU-G' when 'O' then 'VATEX-EU-O' end))
           || '</cbc:TaxExemptionReasonCode>' else '' end
      || '<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>'
      || '</cac:TaxSubtotal>';
    if g.cat = 'S' then
      vtva := vtva + round(g.baza * g.cota / 100, 2);
    end if;
  end loop;
  vtotal := vnet + vtva;

  -- the XML must say what the books say
  if d.val_mon is not null and round(d.val_mon, 2) <> vsemn * vtotal then
    raise exception 'Totalul documentului % % (%) difera de totalul calculat din linii (%)', ptipdoc, pnrdoc, round(d.val_mon, 2), vsemn * vtotal;
  end if;
  if d.val_mon_tva is not null and round(d.val_mon_tva, 2) <> vsemn * vtva then
    raise exception 'TVA-ul documentului % % (%) difera de TVA-ul calculat din linii (%)', ptipdoc, pnrdoc, round(d.val_mon_tva, 2), vsemn * vtva;
  end if;

  -- buyer identifiers: VAT id (BT-48) for VAT payers, legal id (BT-47) otherwise
  vbuyer_cif := upper(regexp_replace(coalesce(p.cod_cci, ''), '[^0-9A-Za-z]', '', 'g'));
  if upper(p.adr_cod_iso_tara) = 'RO' then
    vbuyer_cif := regexp_replace(vbuyer_cif, '^RO', '');
    if vbuyer_cif !~ '^[0-9]+$' then
      vbuyer_cif := null;
    end if;
    if p.da_nu_persoana_juridica and vbuyer_cif is null then
      raise exception 'Partenerul "%" (persoana juridica) nu are codul fiscal completat', p.partener;
    end if;
    if not p.da_nu_persoana_juridica and vbuyer_cif is null then
      vbuyer_cif := '0000000000000';   -- natural person without a personal numeric code
    end if;
    vbuyer_vat := case when p.da_nu_platitor_tva and p.da_nu_persoana_juridica then 'RO' || vbuyer_cif end;
  else
    if vbuyer_cif = '' then
      raise exception 'Partenerul extern "%" nu are codul fiscal / codul de TVA completat', p.partener;
    end if;
    vbuyer_vat := case when p.da_nu_platitor_tva then
                    case when vbuyer_cif ~ '^[A-Z]{2}' then vbuyer_cif else upper(p.adr_cod_iso_tara) || vbuyer_cif end end;
  end if;
  if exists (select 1 from o_efact_linii(pdatadoc, ptipdoc, pnrdoc, vsemn) where cod_categorie_tva = 'K') and vbuyer_vat is null then
    raise exception 'Livrarea intracomunitara (categoria K) cere codul de TVA al partenerului "%"', p.partener;
  end if;
  vseller_cif := regexp_replace(e.cod_cci, '[^0-9]', '', 'g');

  -- header references
  if length(coalesce(x.ref_contabila_cumparator_bt19, '')) > 100 then
    raise exception 'Referinta contabila a cumparatorului are mai mult de 100 de caractere';
  end if;
  if greatest(length(x.ref_contract_bt12), length(x.ref_comanda_bt13), length(x.ref_disp_vanz_bt14), length(x.ref_aviz_receptie_bt15),
              length(x.ref_aviz_exped_bt16), length(x.ref_cerere_of_lot_bt17), length(x.ref_id_obiect_facturat_bt18),
              length(x.ref_fact_ant_bt25), length(x.ref_proiect_bt11)) > 200 then
    raise exception 'O referinta a documentului are mai mult de 200 de caractere';
  end if;
  if length(coalesce(x.termeni_de_plata_bt20, '')) > 300 then
    raise exception 'Termenii de plata au mai mult de 300 de caractere';
  end if;
  if length(coalesce(btrim(d.observatii), '')) > 300 then
    raise exception 'Observatiile documentului au mai mult de 300 de caractere';
  end if;

  pxmlef := '<?xml version="1.0" encoding="UTF-8"?>' || E'\n'
    || '<' || vroot || ' xmlns="urn:oasis:names:specification:ubl:schema:xsd:' || vroot || '-2"'
    || ' xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"'
    || ' xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">'
    || '<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>'
    || o_efact_el('cbc:ID', pnrdoc)
    || '<cbc:IssueDate>' || to_char(d.data_doc, 'YYYY-MM-DD') || '</cbc:IssueDate>'
    || case when vcn then '' else '<cbc:DueDate>' || to_char(vdue, 'YYYY-MM-DD') || '</cbc:DueDate>' end
    || '<cbc:' || vroot || 'TypeCode>' || vtype || '</cbc:' || vroot || 'TypeCode>'
    || o_efact_el('cbc:Note', d.observatii)
    || '<cbc:DocumentCurrencyCode>' || vcur || '</cbc:DocumentCurrencyCode>'
    || case when vcur <> 'RON' then '<cbc:TaxCurrencyCode>RON</cbc:TaxCurrencyCode>' else '' end
    || o_efact_el('cbc:AccountingCost', x.ref_contabila_cumparator_bt19)
    || o_efact_el('cbc:BuyerReference', x.ref_cumparator_bt10);

  -- order reference: the purchase order id is required when only the sales order is known
  if nullif(btrim(x.ref_comanda_bt13), '') is not null or nullif(btrim(x.ref_disp_vanz_bt14), '') is not null then
    pxmlef := pxmlef || '<cac:OrderReference>'
      || o_efact_el('cbc:ID', coalesce(nullif(btrim(x.ref_comanda_bt13), ''), 'NA'))
      || o_efact_el('cbc:SalesOrderID', x.ref_disp_vanz_bt14)
      || '</cac:OrderReference>';
  end if;
  if nullif(btrim(x.ref_fact_ant_bt25), '') is not null then
    pxmlef := pxmlef || '<cac:BillingReference><cac:InvoiceDocumentReference>'
      || o_efact_el('cbc:ID', x.ref_fact_ant_bt25)
      || coalesce('<cbc:IssueDate>' || to_char(x.ref_fact_ant_bt26, 'YYYY-MM-DD') || '</cbc:IssueDate>', '')
      || '</cac:InvoiceDocumentReference></cac:BillingReference>';
  end if;
  pxmlef := pxmlef
    || case when nullif(btrim(x.ref_aviz_exped_bt16), '') is not null then
         '<cac:DespatchDocumentReference>' || o_efact_el('cbc:ID', x.ref_aviz_exped_bt16) || '</cac:DespatchDocumentReference>' else '' end
    || case when nullif(btrim(x.ref_aviz_receptie_bt15), '') is not null then
         '<cac:ReceiptDocumentReference>' || o_efact_el('cbc:ID', x.ref_aviz_receptie_bt15) || '</cac:ReceiptDocumentReference>' else '' end;
  -- the two schemas order the remaining references differently
  vref := '';
  if not vcn then
    vref := vref
      || case when nullif(btrim(x.ref_cerere_of_lot_bt17), '') is not null then
           '<cac:OriginatorDocumentReference>' || o_efact_el('cbc:ID', x.ref_cerere_of_lot_bt17) || '</cac:OriginatorDocumentReference>' else '' end;
  end if;
  vref := vref
    || case when nullif(btrim(x.ref_contract_bt12), '') is not null then
         '<cac:ContractDocumentReference>' || o_efact_el('cbc:ID', x.ref_contract_bt12) || '</cac:ContractDocumentReference>' else '' end
    || case when nullif(btrim(x.ref_id_obiect_facturat_bt18), '') is not null then
         '<cac:AdditionalDocumentReference>' || o_efact_el('cbc:ID', x.ref_id_obiect_facturat_bt18)
         || '<cbc:DocumentTypeCode>130</cbc:DocumentTypeCode></cac:AdditionalDocumentReference>' else '' end;
  if vcn then
    vref := vref
      || case when nullif(btrim(x.ref_proiect_bt11), '') is not null then
           '<cac:AdditionalDocumentReference>' || o_efact_el('cbc:ID', x.ref_proiect_bt11)
           || '<cbc:DocumentTypeCode>50</cbc:DocumentTypeCode></cac:AdditionalDocumentReference>' else '' end
      || case when nullif(btrim(x.ref_cerere_of_lot_bt17), '') is not null then
           '<cac:OriginatorDocumentReference>' || o_efact_el('cbc:ID', x.ref_cerere_of_lot_bt17) || '</cac:OriginatorDocumentReference>' else '' end;
  else
    vref := vref
      || case when nullif(btrim(x.ref_proiect_bt11), '') is not null then
           '<cac:ProjectReference>' || o_efact_el('cbc:ID', x.ref_proiect_bt11) || '</cac:ProjectReference>' else '' end;
  end if;
  pxmlef := pxmlef || vref;

  -- seller (BG-4); outside the scope of VAT (category O) the invoice may carry
  -- no VAT identifier, so the fiscal code goes as tax registration (BT-32)
  vcontact := o_efact_el('cbc:Telephone', e.telefon) || o_efact_el('cbc:ElectronicMail', e.email);
  vparty := '<cac:PostalAddress>'
    || o_efact_adresa('vanzator', coalesce(e.adr_cod_iso_tara, 'RO'), e.adr_cod_iso_judet, e.adr_localitate, e.adr_strada, e.adr_nr_strada, e.adr_cod_postal)
    || '</cac:PostalAddress>'
    || case when coalesce(e.da_nu_platitor_tva, true) and not vneimpozabil
            then '<cac:PartyTaxScheme><cbc:CompanyID>RO' || vseller_cif || '</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>'
            else '<cac:PartyTaxScheme><cbc:CompanyID>' || vseller_cif || '</cbc:CompanyID><cac:TaxScheme/></cac:PartyTaxScheme>' end
    || '<cac:PartyLegalEntity>' || o_efact_el('cbc:RegistrationName', e.denumire)
    || o_efact_el('cbc:CompanyID', coalesce(nullif(btrim(e.nr_reg_com), ''), vseller_cif))
    || '</cac:PartyLegalEntity>'
    || case when vcontact <> '' then '<cac:Contact>' || vcontact || '</cac:Contact>' else '' end;
  if length(btrim(e.denumire)) > 200 then
    raise exception 'Denumirea firmei are mai mult de 200 de caractere';
  end if;
  pxmlef := pxmlef || '<cac:AccountingSupplierParty><cac:Party>' || vparty || '</cac:Party></cac:AccountingSupplierParty>';

  -- buyer (BG-7)
  if length(coalesce(nullif(btrim(p.denumire), ''), p.partener)) > 200 then
    raise exception 'Denumirea partenerului "%" are mai mult de 200 de caractere', p.partener;
  end if;
  vcontact := o_efact_el('cbc:Name', x.cump_punct_contact_bt56)
    || o_efact_el('cbc:Telephone', x.cump_tel_contact_bt57)
    || o_efact_el('cbc:ElectronicMail', x.cump_email_contact_bt58);
  if greatest(length(x.cump_punct_contact_bt56), length(x.cump_tel_contact_bt57), length(x.cump_email_contact_bt58)) > 100 then
    raise exception 'Datele de contact ale cumparatorului au mai mult de 100 de caractere';
  end if;
  vparty := '<cac:PostalAddress>'
    || o_efact_adresa('cumparator "' || p.partener || '"', p.adr_cod_iso_tara, p.adr_cod_iso_judet, p.adr_localitate, p.adr_strada, p.adr_nr_strada, p.adr_cod_postal)
    || '</cac:PostalAddress>'
    || case when vbuyer_vat is not null and not vneimpozabil then
         '<cac:PartyTaxScheme><cbc:CompanyID>' || o_efact_xml_esc(vbuyer_vat) || '</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>' else '' end
    || '<cac:PartyLegalEntity>' || o_efact_el('cbc:RegistrationName', coalesce(nullif(btrim(p.denumire), ''), p.partener))
    || o_efact_el('cbc:CompanyID', vbuyer_cif)
    || '</cac:PartyLegalEntity>'
    || case when vcontact <> '' then '<cac:Contact>' || vcontact || '</cac:Contact>' else '' end;
  pxmlef := pxmlef || '<cac:AccountingCustomerParty><cac:Party>' || vparty || '</cac:Party></cac:AccountingCustomerParty>';

  -- delivery (BG-13, BG-15); an intra-community supply needs its date and country
  if nullif(btrim(d.adr_livrare_localitate), '') is not null then
    pxmlef := pxmlef || '<cac:Delivery>'
      || '<cbc:ActualDeliveryDate>' || to_char(d.data_doc, 'YYYY-MM-DD') || '</cbc:ActualDeliveryDate>'
      || '<cac:DeliveryLocation><cac:Address>'
      || o_efact_adresa('de livrare', coalesce(nullif(btrim(d.adr_livrare_cod_iso_tara), ''), p.adr_cod_iso_tara), d.adr_livrare_cod_iso_judet,
                        d.adr_livrare_localitate, d.adr_livrare_strada, d.adr_livrare_nr_strada, null)
      || '</cac:Address></cac:DeliveryLocation></cac:Delivery>';
  elsif exists (select 1 from o_efact_linii(pdatadoc, ptipdoc, pnrdoc, vsemn) where cod_categorie_tva = 'K') then
    pxmlef := pxmlef || '<cac:Delivery>'
      || '<cbc:ActualDeliveryDate>' || to_char(d.data_doc, 'YYYY-MM-DD') || '</cbc:ActualDeliveryDate>'
      || '<cac:DeliveryLocation><cac:Address>'
      || o_efact_adresa('de livrare', p.adr_cod_iso_tara, p.adr_cod_iso_judet, p.adr_localitate, p.adr_strada, p.adr_nr_strada, p.adr_cod_postal)
      || '</cac:Address></cac:DeliveryLocation></cac:Delivery>';
  end if;

  -- payment means (BG-16)
  vmod := coalesce(nullif(btrim(d.cod_mod_plata), ''), '42');
  if vmod in ('30', '58') and nullif(btrim(e.cont_iban), '') is null then
    raise exception 'Plata prin transfer (cod %) cere contul IBAN al firmei', vmod;
  end if;
  pxmlef := pxmlef || '<cac:PaymentMeans>'
    || o_efact_el('cbc:PaymentMeansCode', vmod)
    || case when vcn then '<cbc:PaymentDueDate>' || to_char(vdue, 'YYYY-MM-DD') || '</cbc:PaymentDueDate>' else '' end
    || case when nullif(btrim(e.cont_iban), '') is not null then
         '<cac:PayeeFinancialAccount>' || o_efact_el('cbc:ID', replace(e.cont_iban, ' ', '')) || '</cac:PayeeFinancialAccount>' else '' end
    || '</cac:PaymentMeans>';
  -- a credit note has no due date element: an amount to pay needs the payment terms then
  vpay_terms := nullif(btrim(x.termeni_de_plata_bt20), '');
  if vpay_terms is null and vcn and vtotal > 0 then
    vpay_terms := 'Scadenta ' || to_char(vdue, 'DD.MM.YYYY');
  end if;
  if vpay_terms is not null then
    pxmlef := pxmlef || '<cac:PaymentTerms>' || o_efact_el('cbc:Note', vpay_terms) || '</cac:PaymentTerms>';
  end if;

  -- VAT totals; in a foreign currency the VAT is also given in RON (BT-111)
  pxmlef := pxmlef || '<cac:TaxTotal>' || o_efact_amt('cbc:TaxAmount', vtva, vcur) || vsub || '</cac:TaxTotal>';
  if vcur <> 'RON' then
    pxmlef := pxmlef || '<cac:TaxTotal>' || o_efact_amt('cbc:TaxAmount', round(vtva * d.curs_valutar, 2), 'RON') || '</cac:TaxTotal>';
  end if;
  pxmlef := pxmlef || '<cac:LegalMonetaryTotal>'
    || o_efact_amt('cbc:LineExtensionAmount', vnet, vcur)
    || o_efact_amt('cbc:TaxExclusiveAmount', vnet, vcur)
    || o_efact_amt('cbc:TaxInclusiveAmount', vtotal, vcur)
    || o_efact_amt('cbc:PayableAmount', vtotal, vcur)
    || '</cac:LegalMonetaryTotal>'
    || vlines
    || '</' || vroot || '>';
end $$;
