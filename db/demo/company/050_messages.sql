-- Demo SPV inbox: upload records of the demo invoices and stored messages of
-- every type, with the archives the authority serves (<index>.xml and
-- semnatura_<index>.xml). Dates follow current_date and the documents of
-- 030_documents.sql; the archives are built here so that their content matches.
-- Left for the program to do: 3001000012 and 3001000013 keep only their
-- archive (start-up extraction), 3001000014 (text with a byte order mark)
-- has its XML but no derived columns yet (post-processing after retrieval).
set client_encoding = 'UTF8';

------------------------------------------------------------------------------
-- Helpers of this script (session temporary)
------------------------------------------------------------------------------

create function pg_temp.demo_crc32(pdate bytea) returns bigint
language plpgsql immutable as $$
declare
    c bigint := 4294967295;
begin
    for i in 0 .. length(pdate) - 1 loop
        c := c # get_byte(pdate, i);
        for j in 1 .. 8 loop
            if (c & 1) = 1 then
                c := (c >> 1) # 3988292384;   -- 0xEDB88320
            else
                c := c >> 1;
            end if;
        end loop;
    end loop;
    return c # 4294967295;
end $$;

-- Little-endian unsigned integer of pn bytes.
create function pg_temp.demo_le(pv bigint, pn integer) returns bytea
language plpgsql immutable as $$
declare
    r bytea := '';
begin
    for k in 0 .. pn - 1 loop
        r := r || set_byte('\x00'::bytea, 0, ((pv >> (8 * k)) & 255)::integer);
    end loop;
    return r;
end $$;

-- ZIP archive (stored entries) of the given files.
create function pg_temp.demo_zip(pnume text[], pcontinut text[], pcand timestamp) returns bytea
language plpgsql immutable as $$
declare
    vlocal bytea := '';
    vcentral bytea := '';
    vdate bytea;
    vnume bytea;
    vcrc bigint;
    vofs bigint;
    vdos bytea := pg_temp.demo_le(((extract(hour from pcand)::integer << 11)
                                   | (extract(minute from pcand)::integer << 5)), 2)
               || pg_temp.demo_le((((extract(year from pcand)::integer - 1980) << 9)
                                   | (extract(month from pcand)::integer << 5)
                                   | extract(day from pcand)::integer), 2);
begin
    for i in 1 .. array_length(pnume, 1) loop
        vdate := convert_to(pcontinut[i], 'UTF8');
        vnume := convert_to(pnume[i], 'UTF8');
        vcrc := pg_temp.demo_crc32(vdate);
        vofs := length(vlocal);
        vlocal := vlocal || '\x504b0304'::bytea || pg_temp.demo_le(20, 2) || pg_temp.demo_le(0, 2)
               || pg_temp.demo_le(0, 2) || vdos || pg_temp.demo_le(vcrc, 4)
               || pg_temp.demo_le(length(vdate), 4) || pg_temp.demo_le(length(vdate), 4)
               || pg_temp.demo_le(length(vnume), 2) || pg_temp.demo_le(0, 2) || vnume || vdate;
        vcentral := vcentral || '\x504b0102'::bytea || pg_temp.demo_le(20, 2) || pg_temp.demo_le(20, 2)
                 || pg_temp.demo_le(0, 2) || pg_temp.demo_le(0, 2) || vdos || pg_temp.demo_le(vcrc, 4)
                 || pg_temp.demo_le(length(vdate), 4) || pg_temp.demo_le(length(vdate), 4)
                 || pg_temp.demo_le(length(vnume), 2) || pg_temp.demo_le(0, 2) || pg_temp.demo_le(0, 2)
                 || pg_temp.demo_le(0, 2) || pg_temp.demo_le(0, 2) || pg_temp.demo_le(0, 4)
                 || pg_temp.demo_le(vofs, 4) || vnume;
    end loop;
    return vlocal || vcentral || '\x504b0506'::bytea || pg_temp.demo_le(0, 2) || pg_temp.demo_le(0, 2)
        || pg_temp.demo_le(array_length(pnume, 1), 2) || pg_temp.demo_le(array_length(pnume, 1), 2)
        || pg_temp.demo_le(length(vcentral), 4) || pg_temp.demo_le(length(vlocal), 4)
        || pg_temp.demo_le(0, 2);
end $$;

-- The authority's signature file of an answer (shape only).
create function pg_temp.demo_semnatura(pindex text) returns text
language sql immutable as $$
select '<?xml version="1.0" encoding="UTF-8" standalone="no"?>' || E'\n'
    || '<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>'
    || '<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
    || '<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    || '<Reference URI=""><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
    || '<DigestValue>' || encode(sha256(convert_to('demo-' || pindex, 'UTF8')), 'base64') || '</DigestValue>'
    || '</Reference></SignedInfo><SignatureValue>'
    || encode(sha256(convert_to('semnatura-' || pindex, 'UTF8')), 'base64')
    || '</SignatureValue><KeyInfo><X509Data><X509SubjectName>CN=MINISTERUL FINANTELOR - DEMO, O=MFP, C=RO'
    || '</X509SubjectName></X509Data></KeyInfo></Signature>'
$$;

-- A small RO CIUS invoice (one line) as another program would upload it.
create function pg_temp.demo_factura(ptipcod text, pnr text, pdata date, pvanz text, pvanzcif text,
                                     pvanzjud text, pvanzloc text, pcump text, pcumpcif text,
                                     pcumpjud text, pcumploc text, particol text, pum text,
                                     pcant numeric, ppret numeric, pcota numeric,
                                     protunjire numeric default null) returns text
language sql immutable as $$
with v as (
    select round(pcant * ppret, 2) as net,
           round(round(pcant * ppret, 2) * pcota / 100, 2) as tva)
select '<?xml version="1.0" encoding="UTF-8"?>' || E'\n'
    || '<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"'
    || ' xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"'
    || ' xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">' || E'\n'
    || '<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>'
    || '<cbc:ID>' || pnr || '</cbc:ID>'
    || '<cbc:IssueDate>' || to_char(pdata, 'YYYY-MM-DD') || '</cbc:IssueDate>'
    || '<cbc:DueDate>' || to_char(pdata + 30, 'YYYY-MM-DD') || '</cbc:DueDate>'
    || '<cbc:InvoiceTypeCode>' || ptipcod || '</cbc:InvoiceTypeCode>'
    || '<cbc:DocumentCurrencyCode>RON</cbc:DocumentCurrencyCode>' || E'\n'
    || '<cac:AccountingSupplierParty><cac:Party><cac:PostalAddress><cbc:StreetName>Strada Principala 1</cbc:StreetName>'
    || '<cbc:CityName>' || pvanzloc || '</cbc:CityName><cbc:CountrySubentity>' || pvanzjud || '</cbc:CountrySubentity>'
    || '<cac:Country><cbc:IdentificationCode>RO</cbc:IdentificationCode></cac:Country></cac:PostalAddress>'
    || '<cac:PartyTaxScheme><cbc:CompanyID>RO' || pvanzcif || '</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>'
    || '<cac:PartyLegalEntity><cbc:RegistrationName>' || pvanz || '</cbc:RegistrationName><cbc:CompanyID>' || pvanzcif || '</cbc:CompanyID></cac:PartyLegalEntity>'
    || '</cac:Party></cac:AccountingSupplierParty>' || E'\n'
    || '<cac:AccountingCustomerParty><cac:Party><cac:PostalAddress><cbc:StreetName>Strada Garii 10</cbc:StreetName>'
    || '<cbc:CityName>' || pcumploc || '</cbc:CityName><cbc:CountrySubentity>' || pcumpjud || '</cbc:CountrySubentity>'
    || '<cac:Country><cbc:IdentificationCode>RO</cbc:IdentificationCode></cac:Country></cac:PostalAddress>'
    || '<cac:PartyTaxScheme><cbc:CompanyID>RO' || pcumpcif || '</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>'
    || '<cac:PartyLegalEntity><cbc:RegistrationName>' || pcump || '</cbc:RegistrationName><cbc:CompanyID>' || pcumpcif || '</cbc:CompanyID></cac:PartyLegalEntity>'
    || '</cac:Party></cac:AccountingCustomerParty>' || E'\n'
    || '<cac:PaymentMeans><cbc:PaymentMeansCode>42</cbc:PaymentMeansCode></cac:PaymentMeans>'
    || '<cac:TaxTotal><cbc:TaxAmount currencyID="RON">' || v.tva || '</cbc:TaxAmount>'
    || '<cac:TaxSubtotal><cbc:TaxableAmount currencyID="RON">' || v.net || '</cbc:TaxableAmount>'
    || '<cbc:TaxAmount currencyID="RON">' || v.tva || '</cbc:TaxAmount>'
    || '<cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>' || pcota || '</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>'
    || '</cac:TaxSubtotal></cac:TaxTotal>' || E'\n'
    || '<cac:LegalMonetaryTotal><cbc:LineExtensionAmount currencyID="RON">' || v.net || '</cbc:LineExtensionAmount>'
    || '<cbc:TaxExclusiveAmount currencyID="RON">' || v.net || '</cbc:TaxExclusiveAmount>'
    || '<cbc:TaxInclusiveAmount currencyID="RON">' || (v.net + v.tva) || '</cbc:TaxInclusiveAmount>'
    || coalesce('<cbc:PayableRoundingAmount currencyID="RON">' || protunjire || '</cbc:PayableRoundingAmount>', '')
    || '<cbc:PayableAmount currencyID="RON">' || (v.net + v.tva + coalesce(protunjire, 0)) || '</cbc:PayableAmount>'
    || '</cac:LegalMonetaryTotal>' || E'\n'
    || '<cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="' || pum || '">' || pcant || '</cbc:InvoicedQuantity>'
    || '<cbc:LineExtensionAmount currencyID="RON">' || v.net || '</cbc:LineExtensionAmount>'
    || '<cac:Item><cbc:Name>' || particol || '</cbc:Name><cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>' || pcota || '</cbc:Percent>'
    || '<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>'
    || '<cac:Price><cbc:PriceAmount currencyID="RON">' || ppret || '</cbc:PriceAmount></cac:Price></cac:InvoiceLine>' || E'\n'
    || '</Invoice>' || E'\n'
from v
$$;

-- The invoice XML of a demo document: the program's own generator, or a
-- stand-in when the document cannot be generated.
create function pg_temp.demo_xml_doc(pdata date, ptip text, pnr text) returns text
language plpgsql as $$
begin
    return o_gen_xml_efactura(pdata, ptip, pnr);
exception when others then
    return pg_temp.demo_factura('380', pnr, pdata, 'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca',
                                'CLIENT RO SRL', '18590117', 'RO-B', 'SECTOR1',
                                'Hartie copiator A4', 'H87', 10, 21.5, 21);
end $$;

-- Stores one message as the download does: text of <index>.xml, signature
-- and the archive. pnume overrides the entry names; pfaraxml keeps only the
-- archive; the derived columns are filled when pdatadoc is given.
create function pg_temp.demo_mesaj(pid text, pindex text, ptip text, pdetalii text, pcif text,
                                   pcand timestamp, pxml text, pfaraxml boolean default false,
                                   pnume text[] default null,
                                   pdatadoc date default null, pnrdoc text default null,
                                   ptypecode text default null, ppartener text default null,
                                   pval numeric default null, protunjire numeric default 0)
returns void language plpgsql as $$
declare
    vsemn text := pg_temp.demo_semnatura(pindex);
begin
    insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii,
                                       msg_tip, msg_factura_xml, msg_semnatura_xml, msg_zip,
                                       data_doc_xml, nr_doc_xml, type_code_doc_xml, partener_xml,
                                       val_cu_tva_mon_xml, val_rotunjire_plata_xml)
    values (to_char(pcand, 'YYYYMMDDHH24MI'), pid, pcif, pindex, pdetalii,
            ptip, case when pfaraxml then null else pxml end, case when pfaraxml then null else vsemn end,
            pg_temp.demo_zip(coalesce(pnume, array[pindex || '.xml', 'semnatura_' || pindex || '.xml']),
                             array[pxml, vsemn], pcand),
            pdatadoc, pnrdoc, ptypecode, ppartener,
            pval, case when pdatadoc is null then null else protunjire end);
end $$;

------------------------------------------------------------------------------
-- Upload records of the demo invoices
------------------------------------------------------------------------------

insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, err_incarcare, stare)
select d.data_doc, d.tip_doc, d.nr_doc, to_char(d.data_doc + time '10:05', 'YYYYMMDDHH24MI'), u.idx, u.err, u.stare
  from (values ('1001', null, 'errHttpAnaf: 503 Service Unavailable', null),
               ('1002', '5001000002', null, 'ok'),
               ('1003', '5001000003', null, 'nok'),
               ('1004', '5001000004', null, 'in prelucrare'),
               ('1007', '5001000007', null, 'ok'),
               ('FC/12', '5001000012', null, 'ok')) as u(nr, idx, err, stare)
  join doc d on d.tip_doc = 'FactCI' and d.nr_doc = u.nr
on conflict do nothing;

------------------------------------------------------------------------------
-- Stored messages
------------------------------------------------------------------------------

-- Answers to the company's own invoices.
select pg_temp.demo_mesaj('3001000002', '5001000002', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000002 emisa de cif_emitent=12345674 pentru cif_beneficiar=18590117',
       '12345674', d.data_doc + time '10:21', pg_temp.demo_xml_doc(d.data_doc, d.tip_doc, d.nr_doc),
       pdatadoc => d.data_doc, pnrdoc => d.nr_doc, ptypecode => '380',
       ppartener => 'CLIENT RO SRL', pval => d.val_mon)
  from doc d where d.tip_doc = 'FactCI' and d.nr_doc = '1002';

select pg_temp.demo_mesaj('3001000003', '5001000003', 'ERORI FACTURA',
       'Erori de validare identificate la factura primita cu id_incarcare=5001000003',
       '12345674', d.data_doc + time '10:24',
       '<?xml version="1.0" encoding="UTF-8"?>' || E'\n'
       || '<header xmlns="mfp:anaf:dgti:efactura:mesajEroriFactuta:v1" Index_incarcare="5001000003" Cif_emitent="12345674">'
       || E'\n  <Error errorMessage="E: validari globale  eroare: [BR-RO-110] Daca Codul tarii cumparatorului (BT-55) este &quot;RO&quot;, atunci Subdiviziunea tarii cumparatorului (BT-54) trebuie sa fie codificata folosind lista de coduri ISO 3166-2:RO (ex. &quot;RO-B&quot; pentru Municipiul Bucuresti, &quot;RO-AB&quot; pentru judetul Alba...)."/>'
       || E'\n</header>\n')
  from doc d where d.tip_doc = 'FactCI' and d.nr_doc = '1003';

select pg_temp.demo_mesaj('3001000007', '5001000007', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000007 emisa de cif_emitent=12345674 pentru cif_beneficiar=18590117 EXTERN=DA',
       '12345674', d.data_doc + time '11:02', pg_temp.demo_xml_doc(d.data_doc, d.tip_doc, d.nr_doc),
       pdatadoc => d.data_doc, pnrdoc => d.nr_doc, ptypecode => '380',
       ppartener => 'CLIENT RO SRL', pval => d.val_mon)
  from doc d where d.tip_doc = 'FactCI' and d.nr_doc = '1007';

-- Archive only: the start-up extracts its XML.
select pg_temp.demo_mesaj('3001000012', '5001000012', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000012 emisa de cif_emitent=12345674 pentru cif_beneficiar=18590117',
       '12345674', d.data_doc + time '12:40', pg_temp.demo_xml_doc(d.data_doc, d.tip_doc, d.nr_doc),
       pfaraxml => true)
  from doc d where d.tip_doc = 'FactCI' and d.nr_doc = 'FC/12';

-- Archive whose entries are not named after the upload index: never extracted.
select pg_temp.demo_mesaj('3001000013', '5001000013', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000013 emisa de cif_emitent=12345674 pentru cif_beneficiar=18590117',
       '12345674', current_date - 5 + time '09:12',
       pg_temp.demo_factura('380', 'FC 13', current_date - 5, 'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca',
                            'CLIENT RO SRL', '18590117', 'RO-B', 'SECTOR1', 'Toner imprimanta laser', 'H87', 2, 310, 21),
       pfaraxml => true, pnume => array['3001000013.xml', 'semnatura_3001000013.xml']);

-- The buyer's message about invoice 1002, and our reply about a supplier invoice.
select pg_temp.demo_mesaj('3001000050', '5001000002', 'MESAJ CUMPARATOR PRIMIT',
       'Mesaj de la cumparator cu cif=18590117 pentru factura cu id_incarcare=5001000002',
       '12345674', d.data_doc + 1 + time '08:47',
       '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' || E'\n'
       || '<header xmlns="mfp:anaf:dgti:spv:reqMesaj:v1" index_incarcare="5001000002" message="Va rugam sa corectati adresa de livrare: marfa a ajuns la depozitul din Chiajna, nu la sediu."/>' || E'\n')
  from doc d where d.tip_doc = 'FactCI' and d.nr_doc = '1002';

select pg_temp.demo_mesaj('3001000060', '5001000100', 'MESAJ CUMPARATOR TRANSMIS',
       'Mesaj transmis de cumparator cu cif=12345674 pentru factura cu id_incarcare=5001000100',
       '12345674', current_date - 1 + time '15:30',
       '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' || E'\n'
       || '<header xmlns="mfp:anaf:dgti:spv:reqMesaj:v1" index_incarcare="5001000100" message="Cantitatea facturata (50 topuri) difera de cea receptionata (45 topuri). Va rugam sa emiteti factura de stornare."/>' || E'\n');

-- A supplier's invoice.
select pg_temp.demo_mesaj('3001000100', '5001000100', 'FACTURA PRIMITA',
       'Factura cu id_incarcare=5001000100 emisa de cif_emitent=28715641 pentru cif_beneficiar=12345674',
       '12345674', current_date - 3 + time '13:05',
       pg_temp.demo_factura('380', 'FZ 4521', current_date - 3, 'FURNIZOR SRL', '28715641', 'RO-BV', 'Brasov',
                            'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca', 'Hartie copiator A4 80g', 'H87', 50, 21.5, 21),
       pdatadoc => current_date - 3, pnrdoc => 'FZ 4521', ptypecode => '380',
       ppartener => 'FURNIZOR SRL', pval => 1300.75);

-- Invoices issued in the company's name by another program: to import.
select pg_temp.demo_mesaj('3001000900', '5001000900', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000900 emisa de cif_emitent=12345674 pentru cif_beneficiar=18590117',
       '12345674', current_date - 2 + time '16:45',
       pg_temp.demo_factura('380', 'FC 900', current_date - 2, 'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca',
                            'CLIENT RO SRL', '18590117', 'RO-B', 'SECTOR1', 'Servicii consultanta IT', 'HUR', 12, 250, 21, 0.01),
       pdatadoc => current_date - 2, pnrdoc => 'FC 900', ptypecode => '380',
       ppartener => 'CLIENT RO SRL', pval => 3630, protunjire => 0.01);

-- Text starting with a byte order mark, derived columns not filled yet.
select pg_temp.demo_mesaj('3001000014', '5001000014', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000014 emisa de cif_emitent=12345674 pentru cif_beneficiar=34567892',
       '12345674', current_date - 1 + time '11:11',
       U&'\FEFF' || pg_temp.demo_factura('380', 'FC 901', current_date - 1, 'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca',
                            'CONSTRUCT NORD SRL', '34567892', 'RO-CJ', 'Floresti', 'Toner imprimanta laser', 'H87', 4, 310, 21));

-- A self-invoice issued by a client in the company's name.
select pg_temp.demo_mesaj('3001000077', '5001000077', 'FACTURA TRIMISA',
       'Factura cu id_incarcare=5001000077 emisa de cif_emitent=12345674 pentru cif_beneficiar=34567892 (autofactura transmisa de cif=34567892)',
       '12345674', current_date - 4 + time '14:20',
       pg_temp.demo_factura('389', 'AF 77', current_date - 4, 'ALPIN SOFT SRL', '12345674', 'RO-CJ', 'Cluj-Napoca',
                            'CONSTRUCT NORD SRL', '34567892', 'RO-CJ', 'Floresti', 'Lamai', 'KGM', 120, 6.5, 11),
       pdatadoc => current_date - 4, pnrdoc => 'AF 77', ptypecode => '389',
       ppartener => 'CONSTRUCT NORD SRL', pval => 865.80);

------------------------------------------------------------------------------
-- What the retrieval's post-processing does after storing new messages
------------------------------------------------------------------------------

-- supplier invoices
insert into anaf_e_fact_furn_msg(msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip, msg_xml, msg_zip, data_ins_nax, err_ins_nax ) select anaf_e_fact_msg_toate.msg_data_creare, anaf_e_fact_msg_toate.msg_id, anaf_e_fact_msg_toate.msg_cif, anaf_e_fact_msg_toate.msg_index_incarcare, anaf_e_fact_msg_toate.msg_detalii, anaf_e_fact_msg_toate.msg_tip, anaf_e_fact_msg_toate.msg_factura_xml, anaf_e_fact_msg_toate.msg_zip, anaf_e_fact_msg_toate.data_ins_nax, anaf_e_fact_msg_toate.err_ins_nax from anaf_e_fact_msg_toate left outer join anaf_e_fact_furn_msg on anaf_e_fact_msg_toate.msg_data_creare = anaf_e_fact_furn_msg.msg_data_creare and anaf_e_fact_msg_toate.msg_id = anaf_e_fact_furn_msg.msg_id where anaf_e_fact_msg_toate.msg_tip = 'FACTURA PRIMITA' and anaf_e_fact_furn_msg.msg_data_creare is null ;

-- answers attached to the company's invoices
insert into anaf_e_fact_msg(data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, mesaj_semnatura, mesaj_data, index_incarcare, mesaj_zip ) select view_anaf_e_fact_msg_toate_extins.data_doc_nax, view_anaf_e_fact_msg_toate_extins.tip_doc_nax, view_anaf_e_fact_msg_toate_extins.nr_doc_nax, view_anaf_e_fact_msg_toate_extins.msg_id, view_anaf_e_fact_msg_toate_extins.msg_factura_xml, view_anaf_e_fact_msg_toate_extins.msg_detalii, view_anaf_e_fact_msg_toate_extins.msg_tip, view_anaf_e_fact_msg_toate_extins.msg_semnatura_xml, view_anaf_e_fact_msg_toate_extins.msg_data_creare, view_anaf_e_fact_msg_toate_extins.msg_index_incarcare, view_anaf_e_fact_msg_toate_extins.msg_zip from view_anaf_e_fact_msg_toate_extins inner join anaf_e_fact on view_anaf_e_fact_msg_toate_extins.data_doc_xml = anaf_e_fact.data_doc and view_anaf_e_fact_msg_toate_extins.nr_doc_xml = anaf_e_fact.nr_doc or view_anaf_e_fact_msg_toate_extins.data_doc_nax = anaf_e_fact.data_doc and view_anaf_e_fact_msg_toate_extins.nr_doc_nax = anaf_e_fact.nr_doc left outer join anaf_e_fact_msg on view_anaf_e_fact_msg_toate_extins.msg_data_creare = anaf_e_fact_msg.mesaj_data and view_anaf_e_fact_msg_toate_extins.msg_id = anaf_e_fact_msg.id_mesaj where view_anaf_e_fact_msg_toate_extins.msg_tip in ('FACTURA TRIMISA', 'ERORI FACTURA') and anaf_e_fact_msg.id_mesaj is null and view_anaf_e_fact_msg_toate_extins.data_doc_nax is not null and view_anaf_e_fact_msg_toate_extins.tip_doc_nax is not null and view_anaf_e_fact_msg_toate_extins.nr_doc_nax is not null ;
