-- Import of an invoice the company issued outside this program, as the SPV
-- keeps it ('FACTURA TRIMISA'), into the books: document 'FactCI', its lines,
-- and the buyer when it is not a partner yet.
-- All or nothing: any refusal rolls back what was created and leaves only the
-- reason in err_ins_nax; success sets data_ins_nax. Raises only when the
-- message does not exist.

-- Fiscal code reduced to what identifies it: letters and digits, upper case,
-- without the 'RO' prefix for Romanian partners.
create or replace function o_efact_cod_fiscal_norm(pcod text, ptara text)
returns text language sql immutable as $$
  select nullif(case when upper(coalesce(ptara, 'RO')) = 'RO'
                     then regexp_replace(upper(regexp_replace(coalesce(pcod, ''), '[^0-9A-Za-z]', '', 'g')), '^RO', '')
                     else upper(regexp_replace(coalesce(pcod, ''), '[^0-9A-Za-z]', '', 'g')) end, '')
$$;

-- A value of the invoice as a numeric(pprec, pscala) column keeps it: rounded
-- to the column's decimals. Raises, naming the value, when it does not fit at
-- all, or when pexact and the rounding would change it.
create or replace function o_efact_pastrat(pval numeric, pprec integer, pscala integer, pexact boolean, pce text)
returns numeric language plpgsql immutable as $$
declare
  v numeric := round(pval, pscala);
begin
  if abs(v) >= 10::numeric ^ (pprec - pscala) then
    raise exception '% (%) este prea mare pentru NAX (cel mult % cifre inainte de virgula)', pce, pval, pprec - pscala;
  end if;
  if pexact and v <> pval then
    raise exception '% din XML (%) nu poate fi pastrat exact: in NAX ar fi %', pce, pval, v;
  end if;
  return v;
end $$;

create or replace function o_import_xml_efactura_client(pemitent text, pmsgdatacreare text, pmsgid text)
returns text language plpgsql as $$
declare
  m anaf_e_fact_msg_toate%rowtype;
  vdoc xml;
  verr text;
  vroot text;
  vsemn integer;
  h record;
  b record;
  l record;
  veu_cif text;
  vpartener text;
  vcif text;
  vtip_fel text;
  vscv integer := 0;
  vart text;
  vum text;
  vpret numeric;
  vnet numeric;
  vcant numeric;
  vcant_xml numeric;
  vdif numeric;
  vpastrat numeric;
  vmoneda text;
  vtotal numeric;
  vtva numeric;
  vtva_ron numeric;
  vcurs numeric;
  vcota numeric;
  vnetva integer;
  vsuma_linii numeric := 0;
  vnlinii integer := 0;
begin
  select * into m from anaf_e_fact_msg_toate where msg_data_creare = pmsgdatacreare and msg_id = pmsgid;
  if not found then
    raise exception 'Mesajul SPV % din % nu exista', pmsgid, pmsgdatacreare;
  end if;
  if m.data_ins_nax is not null then
    update anaf_e_fact_msg_toate
       set err_ins_nax = 'Factura a fost deja preluata in NAX la ' || to_char(m.data_ins_nax, 'DD.MM.YYYY HH24:MI')
     where msg_data_creare = pmsgdatacreare and msg_id = pmsgid;
    return 'Factura a fost deja preluata';
  end if;

  begin
    if m.msg_tip is distinct from 'FACTURA TRIMISA' then
      raise exception 'Mesajul nu este o factura trimisa (tip: %)', coalesce(m.msg_tip, '-');
    end if;
    select pdoc, perr into vdoc, verr from o_efact_parse_xml(m.msg_factura_xml);
    if verr is not null then
      raise exception '%', verr;
    end if;
    vroot := (xpath('local-name(/*)', vdoc))[1]::text;
    if vroot not in ('Invoice', 'CreditNote') then
      raise exception 'XML-ul nu este factura (element radacina %)', vroot;
    end if;
    vsemn := case when vroot = 'CreditNote' then -1 else 1 end;

    select * into h
      from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                  'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                    '/*' passing vdoc
                    columns nr text path 'cbc:ID',
                            data text path 'cbc:IssueDate',
                            scadenta text path 'concat(cbc:DueDate, (cac:PaymentMeans/cbc:PaymentDueDate)[1])',
                            tip text path 'concat(cbc:InvoiceTypeCode, cbc:CreditNoteTypeCode)',
                            nota text path '(cbc:Note)[1]',
                            moneda text path 'cbc:DocumentCurrencyCode',
                            furn_tva text path '(cac:AccountingSupplierParty/cac:Party/cac:PartyTaxScheme/cbc:CompanyID)[1]',
                            furn_jur text path '(cac:AccountingSupplierParty/cac:Party/cac:PartyLegalEntity/cbc:CompanyID)[1]',
                            n_ac integer path 'count(cac:AllowanceCharge)',
                            val_linii text path '(cac:LegalMonetaryTotal/cbc:LineExtensionAmount)[1]',
                            total text path '(cac:LegalMonetaryTotal/cbc:TaxInclusiveAmount)[1]',
                            rotunjire text path '(cac:LegalMonetaryTotal/cbc:PayableRoundingAmount)[1]',
                            mod_plata text path '(cac:PaymentMeans/cbc:PaymentMeansCode)[1]',
                            livr_tara text path '(cac:Delivery/cac:DeliveryLocation/cac:Address/cac:Country/cbc:IdentificationCode)[1]',
                            livr_judet text path '(cac:Delivery/cac:DeliveryLocation/cac:Address/cbc:CountrySubentity)[1]',
                            livr_loc text path '(cac:Delivery/cac:DeliveryLocation/cac:Address/cbc:CityName)[1]',
                            livr_strada text path '(cac:Delivery/cac:DeliveryLocation/cac:Address/cbc:StreetName)[1]');

    -- the SPV lists as sent the invoices issued in the company's name
    select regexp_replace(coalesce(cod_cci, ''), '[^0-9]', '', 'g') into veu_cif from eu limit 1;
    if coalesce(veu_cif, '') = '' then
      raise exception 'Datele firmei (tabela eu) nu au codul fiscal completat';
    end if;
    if veu_cif is distinct from regexp_replace(coalesce(h.furn_tva, ''), '[^0-9]', '', 'g')
       and veu_cif is distinct from regexp_replace(coalesce(h.furn_jur, ''), '[^0-9]', '', 'g') then
      raise exception 'Furnizorul facturii (%) nu este firma (%)', coalesce(h.furn_tva, h.furn_jur, '-'), veu_cif;
    end if;
    if nullif(o_efact_trim(h.nr), '') is null then
      raise exception 'Factura nu are numar';
    end if;
    if length(o_efact_trim(h.nr)) > 15 then
      raise exception 'Numarul facturii "%" are mai mult de 15 caractere', o_efact_trim(h.nr);
    end if;
    if o_efact_date(h.data) is null then
      raise exception 'Data facturii "%" nu este valida', coalesce(h.data, '');
    end if;
    if h.n_ac > 0 then
      raise exception 'Factura are reduceri sau majorari la nivel de document, care nu pot fi preluate ca linii';
    end if;
    if exists (select 1 from doc where data_doc = o_efact_date(h.data) and tip_doc = 'FactCI' and nr_doc = o_efact_trim(h.nr)) then
      raise exception 'Documentul FactCI % din % exista deja', o_efact_trim(h.nr), o_efact_date(h.data);
    end if;
    if o_efact_num(h.total) is null then
      raise exception 'Factura nu are valoarea totala cu TVA';
    end if;
    if nullif(o_efact_trim(h.rotunjire), '') is not null and o_efact_num(h.rotunjire) is null then
      raise exception 'Rotunjirea facturii "%" nu este un numar', o_efact_trim(h.rotunjire);
    end if;
    vmoneda := upper(coalesce(nullif(o_efact_trim(h.moneda), ''), 'RON'));
    vtotal := o_efact_pastrat(vsemn * (o_efact_num(h.total) + coalesce(o_efact_num(h.rotunjire), 0)), 15, 2, true,
                              'Totalul facturii cu TVA');
    -- the VAT added up here, in numeric: XPath's sum() is a double, whose text
    -- takes the exponent form for large amounts (and the rate follows the VAT)
    select sum(o_efact_num(t.suma)) filter (where upper(o_efact_trim(t.moneda)) = vmoneda),
           sum(o_efact_num(t.suma)) filter (where upper(o_efact_trim(t.moneda)) = 'RON'),
           count(*) filter (where o_efact_num(t.suma) is null)
      into vtva, vtva_ron, vnetva
      from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                  'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                    '/*/cac:TaxTotal/cbc:TaxAmount' passing vdoc
                    columns suma text path '.', moneda text path '@currencyID') t;
    if vnetva > 0 then
      raise exception 'TVA-ul facturii (TaxTotal/TaxAmount) nu este un numar';
    end if;
    vtva := o_efact_pastrat(vsemn * coalesce(vtva, 0), 15, 2, true, 'TVA-ul facturii');
    if vmoneda <> 'RON' and vtva <> 0 and vtva_ron is not null then
      vcurs := o_efact_pastrat(abs(vtva_ron / vtva), 12, 4, false, 'Cursul valutar (TVA in RON / TVA)');
    end if;

    -- buyer: found by fiscal code, else created from the invoice
    select * into b
      from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                  'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                    '/*/cac:AccountingCustomerParty/cac:Party' passing vdoc
                    columns nume text path '(cac:PartyLegalEntity/cbc:RegistrationName)[1]',
                            nume_com text path '(cac:PartyName/cbc:Name)[1]',
                            cod_tva text path '(cac:PartyTaxScheme[normalize-space(cac:TaxScheme/cbc:ID) = ''VAT'']/cbc:CompanyID)[1]',
                            cod_jur text path '(cac:PartyLegalEntity/cbc:CompanyID)[1]',
                            tara text path '(cac:PostalAddress/cac:Country/cbc:IdentificationCode)[1]',
                            judet text path '(cac:PostalAddress/cbc:CountrySubentity)[1]',
                            loc text path '(cac:PostalAddress/cbc:CityName)[1]',
                            strada text path '(cac:PostalAddress/cbc:StreetName)[1]',
                            cod_postal text path '(cac:PostalAddress/cbc:PostalZone)[1]',
                            tel text path '(cac:Contact/cbc:Telephone)[1]');
    if b is null or coalesce(nullif(o_efact_trim(b.nume), ''), nullif(o_efact_trim(b.nume_com), '')) is null then
      raise exception 'Factura nu are cumparator';
    end if;
    b.tara := upper(coalesce(nullif(o_efact_trim(b.tara), ''), 'RO'));
    -- a legal registration number (J12/...) does not identify the partner; a CUI or CNP does
    vcif := coalesce(o_efact_cod_fiscal_norm(b.cod_tva, b.tara),
                     case when b.tara <> 'RO' or regexp_replace(o_efact_trim(b.cod_jur), '^\s*RO\s*', '', 'i') ~ '^[0-9]+$'
                          then o_efact_cod_fiscal_norm(b.cod_jur, b.tara) end);
    if vcif is not null and vcif !~ '^0+$' then
      select partener into vpartener from partener
       where o_efact_cod_fiscal_norm(cod_cci, adr_cod_iso_tara) = vcif
       order by partener limit 1;
    else
      -- a person without a personal numeric code is known only by name
      select partener into vpartener from partener
       where coalesce(o_efact_cod_fiscal_norm(cod_cci, adr_cod_iso_tara), '0') ~ '^0+$'
         and upper(o_efact_trim(coalesce(nullif(o_efact_trim(b.nume), ''), b.nume_com))) in (upper(partener), upper(o_efact_trim(denumire)))
       order by partener limit 1;
    end if;
    if vpartener is null then
      vpartener := left(upper(o_efact_trim(coalesce(nullif(o_efact_trim(b.nume), ''), b.nume_com))), 100);
      if exists (select 1 from partener where partener = vpartener) then
        vpartener := left(vpartener, 100 - length(coalesce(vcif, '')) - 1) || ' ' || coalesce(vcif, '');
      end if;
      if exists (select 1 from partener where partener = vpartener) then
        raise exception 'Partenerul "%" exista deja cu alt cod fiscal', vpartener;
      end if;
      insert into partener (partener, denumire, cod_cci, nr_reg_com, da_nu_persoana_juridica, da_nu_platitor_tva, da_nu_bugetar,
                            adr_cod_iso_tara, adr_cod_iso_judet, adr_localitate, adr_strada, adr_cod_postal, telefon)
      values (vpartener, left(o_efact_trim(coalesce(nullif(o_efact_trim(b.nume), ''), b.nume_com)), 200),
              case when nullif(o_efact_trim(b.cod_tva), '') is not null then left(upper(regexp_replace(b.cod_tva, '\s', '', 'g')), 20)
                   when vcif ~ '^0+$' then null else left(vcif, 20) end,
              case when b.cod_jur is not null and o_efact_cod_fiscal_norm(b.cod_jur, b.tara) is distinct from vcif
                   then left(o_efact_trim(b.cod_jur), 30) end,
              not (b.tara = 'RO' and nullif(o_efact_trim(b.cod_tva), '') is null and coalesce(vcif, '') ~ '^[0-9]{13}$'),
              nullif(o_efact_trim(b.cod_tva), '') is not null, false,
              left(b.tara, 2), left(nullif(o_efact_trim(b.judet), ''), 6), left(nullif(o_efact_trim(b.loc), ''), 50),
              left(nullif(o_efact_trim(b.strada), ''), 150), left(nullif(o_efact_trim(b.cod_postal), ''), 10), left(nullif(o_efact_trim(b.tel), ''), 30));
    end if;

    vtip_fel := case o_efact_trim(h.tip) when '381' then 'NOTA_CREDIT' when '384' then 'FACT_CORECTATA'
                                  when '389' then 'AUTOFACTURA' else 'FACTURA' end;
    insert into doc (data_doc, tip_doc, nr_doc, partener, tip_doc_fel, moneda, curs_valutar, val_mon, val_mon_tva,
                     data_scadenta, cod_mod_plata, observatii, data_listare,
                     adr_livrare_cod_iso_tara, adr_livrare_cod_iso_judet, adr_livrare_localitate, adr_livrare_strada,
                     emitent, msg_data_creare, msg_id)
    values (o_efact_date(h.data), 'FactCI', o_efact_trim(h.nr), vpartener, vtip_fel,
            vmoneda, vcurs, vtotal, vtva,
            o_efact_date(h.scadenta), left(nullif(o_efact_trim(h.mod_plata), ''), 3), nullif(o_efact_trim(h.nota), ''), clock_timestamp(),
            nullif(o_efact_trim(h.livr_tara), ''), nullif(o_efact_trim(h.livr_judet), ''), nullif(o_efact_trim(h.livr_loc), ''), nullif(o_efact_trim(h.livr_strada), ''),
            pemitent, m.msg_data_creare, m.msg_id);

    -- lines
    for l in
      select *
        from xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                    'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                      '/*/cac:InvoiceLine | /*/cac:CreditNoteLine' passing vdoc
                      columns ord for ordinality,
                              nume text path '(cac:Item/cbc:Name)[1]',
                              descriere text path '(cac:Item/cbc:Description)[1]',
                              cant text path '(cbc:InvoicedQuantity | cbc:CreditedQuantity)[1]',
                              um text path '(cbc:InvoicedQuantity/@unitCode | cbc:CreditedQuantity/@unitCode)[1]',
                              val_neta text path '(cbc:LineExtensionAmount)[1]',
                              pret text path '(cac:Price/cbc:PriceAmount)[1]',
                              cant_baza text path '(cac:Price/cbc:BaseQuantity)[1]',
                              categorie text path '(cac:Item/cac:ClassifiedTaxCategory/cbc:ID)[1]',
                              cota text path '(cac:Item/cac:ClassifiedTaxCategory/cbc:Percent)[1]',
                              motiv text path '(cac:Item/cac:ClassifiedTaxCategory/cbc:TaxExemptionReasonCode)[1]',
                              cpv text path '(cac:Item/cac:CommodityClassification/cbc:ItemClassificationCode[normalize-space(@listID) = ''STI''])[1]',
                              nc text path '(cac:Item/cac:CommodityClassification/cbc:ItemClassificationCode[normalize-space(@listID) = ''TSP''])[1]')
    loop
      vnlinii := vnlinii + 1;
      vart := left(o_efact_trim(l.nume), 200);
      if vart is null or vart = '' then
        raise exception 'Linia % nu are denumirea articolului', l.ord;
      end if;
      if o_efact_num(l.cant) is null or o_efact_num(l.val_neta) is null or o_efact_num(l.pret) is null then
        raise exception 'Linia % (%) nu are cantitatea, valoarea sau pretul valide', l.ord, vart;
      end if;
      if nullif(o_efact_trim(l.cota), '') is not null and o_efact_num(l.cota) is null
         or nullif(o_efact_trim(l.cant_baza), '') is not null and o_efact_num(l.cant_baza) is null then
        raise exception 'Linia % (%): procentul de TVA "%" sau cantitatea de baza a pretului "%" nu este un numar',
          l.ord, vart, coalesce(o_efact_trim(l.cota), ''), coalesce(o_efact_trim(l.cant_baza), '');
      end if;
      if upper(o_efact_trim(coalesce(l.categorie, ''))) not in ('S', 'Z', 'E', 'AE', 'K', 'G', 'O') then
        raise exception 'Linia % (%): categoria de TVA "%" nu este cunoscuta', l.ord, vart, coalesce(l.categorie, '');
      end if;
      if not exists (select 1 from articol where articol = vart) then
        select um into vum from unitate_masura where cod_unece = upper(o_efact_trim(l.um)) order by um limit 1;
        if vum is null and nullif(o_efact_trim(l.um), '') is not null then
          vum := left(upper(o_efact_trim(l.um)), 5);
          insert into unitate_masura (um, cod_unece, denumire) values (vum, left(upper(o_efact_trim(l.um)), 3), upper(o_efact_trim(l.um)))
          on conflict (um) do nothing;
        end if;
        insert into articol (articol, um, detaliu_articol, cod_cpv, cod_nc)
        values (vart, vum, left(nullif(o_efact_trim(l.descriere), ''), 100), left(nullif(o_efact_trim(l.cpv), ''), 20), left(nullif(o_efact_trim(l.nc), ''), 23));
        vum := null;
      end if;
      vnet := o_efact_num(l.val_neta);
      vcant_xml := o_efact_num(l.cant);
      vpret := o_efact_num(l.pret) / coalesce(nullif(o_efact_num(l.cant_baza), 0), 1);
      -- line allowances and charges are not kept: the price becomes net / quantity
      if vcant_xml <> 0 and round(vcant_xml * vpret, 2) <> vnet then
        vpret := round(vnet / vcant_xml, 4);
      end if;
      -- The line is judged by what its columns keep (three decimals of quantity,
      -- four of price): what that loses goes on a line of its own, so the lines
      -- still add up to the invoice to the cent.
      vcant := o_efact_pastrat(vcant_xml, 15, 3, false, format('Linia %s (%s): cantitatea', l.ord, vart));
      vpret := o_efact_pastrat(vpret, 15, 4, false, format('Linia %s (%s): pretul', l.ord, vart));
      vdif := vnet - round(vcant * vpret, 2);
      vcota := o_efact_pastrat(coalesce(o_efact_num(l.cota), 0), 5, 2, true, format('Linia %s (%s): procentul de TVA', l.ord, vart));
      vscv := vscv + 1;
      insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, detaliu_articol, cant, pret, cota_tva, cod_categorie_tva, cod_motiv_scutire)
      values (o_efact_date(h.data), 'FactCI', o_efact_trim(h.nr), vscv, vart, left(nullif(o_efact_trim(l.descriere), ''), 100),
              vsemn * vcant, vpret, vcota, upper(o_efact_trim(l.categorie)),
              left(nullif(o_efact_trim(l.motiv), ''), 30));
      if vdif <> 0 then
        vscv := vscv + 1;
        insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, detaliu_articol, cant, pret, cota_tva, cod_categorie_tva, cod_motiv_scutire)
        values (o_efact_date(h.data), 'FactCI', o_efact_trim(h.nr), vscv, vart, left('Diferenta de rotunjire linia ' || l.ord, 100),
                vsemn, o_efact_pastrat(vdif, 15, 4, false, format('Linia %s (%s): diferenta de rotunjire', l.ord, vart)),
                vcota, upper(o_efact_trim(l.categorie)), left(nullif(o_efact_trim(l.motiv), ''), 30));
      end if;
      -- what was written, read back as the books value it: one line of the XML,
      -- one value, or no import
      select sum(round(cant * pret, 2)) into vpastrat
        from doc_poz
       where data_doc = o_efact_date(h.data) and tip_doc = 'FactCI' and nr_doc = o_efact_trim(h.nr)
         and scv > vscv - case when vdif <> 0 then 2 else 1 end;
      if vpastrat is distinct from vsemn * vnet then
        raise exception 'Linia % (%): valoarea din XML % nu poate fi pastrata exact, in NAX ar fi %', l.ord, vart, vnet, vsemn * vpastrat;
      end if;
      vsuma_linii := vsuma_linii + vnet;
    end loop;
    if vnlinii = 0 then
      raise exception 'Factura nu are linii';
    end if;
    if o_efact_num(h.val_linii) is distinct from vsuma_linii then
      raise exception 'Suma valorilor liniilor (%) difera de totalul facturii fara TVA (%)', vsuma_linii, coalesce(h.val_linii, '-');
    end if;

    update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp(), err_ins_nax = null
     where msg_data_creare = pmsgdatacreare and msg_id = pmsgid;
    return null;
  exception when others then
    verr := sqlerrm;
  end;
  -- the sub-transaction above is rolled back: only the reason stays
  update anaf_e_fact_msg_toate set err_ins_nax = verr
   where msg_data_creare = pmsgdatacreare and msg_id = pmsgid;
  return verr;
end $$;
