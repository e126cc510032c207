-- Demo sales documents with their lines. Dates follow current_date so the
-- screens' default date ranges show them. Together they exercise every branch
-- of the e-invoice generator: several VAT rates, zero-rated and exempt lines,
-- a discount line, reverse charge in EUR, a credit note, a natural person, a
-- public institution with references and a delivery address, a foreign buyer,
-- a cancelled and an unprinted invoice.

insert into doc (data_doc, tip_doc, nr_doc, partener, tip_doc_fel, moneda, curs_valutar, data_scadenta, cod_mod_plata,
                 observatii, data_anulare, data_listare) values
    -- three rates in one invoice (rates of before August 2025)
    (current_date - 2, 'FactCI', '1001', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 28, '42',
     'Marfa livrata conform comenzii telefonice', null, current_date - 2),
    (current_date - 3, 'FactCI', '1002', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 27, '42',
     null, null, current_date - 3),
    -- with a discount line (negative price)
    (current_date - 4, 'FactCI', '1003', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 26, '30',
     null, null, current_date - 4),
    -- standard, exempt and zero-rated lines
    (current_date - 1, 'FactCI', '1004', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 29, '42',
     null, null, current_date - 1),
    (current_date - 2, 'FactCI', '1005', 'CLIENT RO SRL', 'FACTURA', 'RON', null, null, '42',
     'Anulata: emisa din greseala', current_date - 1, current_date - 2),
    (current_date - 1, 'FactCI', '1006', 'CLIENT RO SRL', 'FACTURA', 'RON', null, null, '42',
     null, null, null),
    (current_date - 5, 'FactCI', '1007', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 25, '42',
     null, null, current_date - 5),
    (current_date - 1, 'FactCI', '1008', 'POPESCU ION', 'FACTURA', 'RON', null, null, '10',
     null, null, current_date - 1),
    (current_date - 2, 'FactCI', '1009', 'PRIMARIA DEMO', 'FACTURA', 'RON', null, current_date + 28, '42',
     'Livrare la sediul scolii', null, current_date - 2),
    (current_date - 1, 'FactCI', '1010', 'CLIENT RO SRL', 'NOTA_CREDIT', 'RON', null, current_date + 29, '42',
     'Stornare partiala factura 1002', null, current_date - 1),
    (current_date - 2, 'FactCE', '2001', 'KUNDE GMBH', 'FACTURA', 'EUR', 4.9750, current_date + 28, '30',
     'Reverse charge - Art. 196 Directive 2006/112/EC', null, current_date - 2),
    (current_date - 6, 'FactCI', 'FC/12', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date + 24, '42',
     null, null, current_date - 6),
    (current_date - 6, 'FactCI', 'FC 12 3', 'IONESCU MARIA', 'FACTURA', 'RON', null, null, '10',
     null, null, current_date - 6),
    (current_date - 400, 'FactCI', '0500', 'CLIENT RO SRL', 'FACTURA', 'RON', null, current_date - 370, '42',
     null, null, current_date - 400);

insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, detaliu_articol, cant, pret, cota_tva, cod_categorie_tva, cod_motiv_scutire) values
    (current_date - 2, 'FactCI', '1001', 1, 'Hartie copiator A4', null, 10, 25.50, 19, 'S', null),
    (current_date - 2, 'FactCI', '1001', 2, 'Lamai', null, 12.5, 8.40, 9, 'S', null),
    (current_date - 2, 'FactCI', '1001', 3, 'Lamai', 'Calibru mic', 2.35, 7.35, 5, 'S', null),
    (current_date - 3, 'FactCI', '1002', 1, 'Servicii consultanta IT', 'Implementare modul e-Factura', 8, 150.00, 21, 'S', null),
    (current_date - 4, 'FactCI', '1003', 1, 'Hartie copiator A4', null, 4, 24.90, 21, 'S', null),
    (current_date - 4, 'FactCI', '1003', 2, 'Servicii consultanta IT', null, 1.5, 99.99, 21, 'S', null),
    (current_date - 4, 'FactCI', '1003', 3, 'Servicii consultanta IT', 'Discount fidelitate', 1, -20.00, 21, 'S', null),
    (current_date - 1, 'FactCI', '1004', 1, 'Hartie copiator A4', null, 2, 25.00, 21, 'S', null),
    (current_date - 1, 'FactCI', '1004', 2, 'Servicii consultanta IT', 'Curs de instruire', 2, 120.00, 0, 'E', 'VATEX-EU-132-1I'),
    (current_date - 1, 'FactCI', '1004', 3, 'Lamai', 'Transport international', 1, 10.00, 0, 'Z', null),
    (current_date - 2, 'FactCI', '1005', 1, 'Hartie copiator A4', null, 1, 25.50, 21, 'S', null),
    (current_date - 1, 'FactCI', '1006', 1, 'Hartie copiator A4', null, 3, 25.50, 21, 'S', null),
    (current_date - 5, 'FactCI', '1007', 1, 'Servicii consultanta IT', null, 2, 150.00, 21, 'S', null),
    (current_date - 1, 'FactCI', '1008', 1, 'Lamai', null, 3, 9.90, 11, 'S', null),
    (current_date - 2, 'FactCI', '1009', 1, 'Hartie copiator A4', null, 20, 24.50, 21, 'S', null),
    (current_date - 2, 'FactCI', '1009', 2, 'Servicii consultanta IT', 'Instalare imprimante', 3, 150.00, 21, 'S', null),
    (current_date - 1, 'FactCI', '1010', 1, 'Servicii consultanta IT', 'Implementare modul e-Factura', -2, 150.00, 21, 'S', null),
    (current_date - 2, 'FactCE', '2001', 1, 'Servicii consultanta IT', 'Software consulting', 10, 60.00, 0, 'AE', null),
    (current_date - 2, 'FactCE', '2001', 2, 'Servicii consultanta IT', 'Remote support', 2.5, 45.10, 0, 'AE', null),
    (current_date - 6, 'FactCI', 'FC/12', 1, 'Hartie copiator A4', null, 5, 25.50, 21, 'S', null),
    (current_date - 6, 'FactCI', 'FC 12 3', 1, 'Lamai', null, 1.75, 9.90, 11, 'S', null),
    (current_date - 400, 'FactCI', '0500', 1, 'Articol vechi', null, 1, 100.00, 19, 'S', null);

-- references and buyer contact kept by the detail editor
insert into doc_efact (data_doc, tip_doc, nr_doc, ref_cumparator_bt10, ref_contract_bt12, ref_comanda_bt13, ref_disp_vanz_bt14,
                       ref_aviz_exped_bt16, termeni_de_plata_bt20, cump_punct_contact_bt56, cump_tel_contact_bt57, cump_email_contact_bt58) values
    (current_date - 2, 'FactCI', '1009', 'PRIM-2026-15', 'CTR 45/2026', 'CMD 118', null,
     'AVZ 77', 'Plata in 30 de zile de la receptie', 'Ionescu Maria', '0213000000', 'achizitii@primaria-demo.ro');
insert into doc_efact (data_doc, tip_doc, nr_doc, ref_fact_ant_bt25, ref_fact_ant_bt26) values
    (current_date - 1, 'FactCI', '1010', '1002', current_date - 3);

-- delivery address edited on the workbench
update doc set adr_livrare_cod_iso_tara = 'RO', adr_livrare_cod_iso_judet = 'RO-IF', adr_livrare_localitate = 'Voluntari',
               adr_livrare_strada = 'Str. Scolii', adr_livrare_nr_strada = '3'
 where data_doc = current_date - 2 and tip_doc = 'FactCI' and nr_doc = '1009';

-- Totals as the books keep them: line nets rounded to the cent, VAT per rate.
update doc set val_mon = t.net + t.tva, val_mon_tva = t.tva
  from (select data_doc, tip_doc, nr_doc, sum(baza) as net,
               sum(case when cat = 'S' then round(baza * cota / 100, 2) else 0 end) as tva
          from (select data_doc, tip_doc, nr_doc, cod_categorie_tva as cat, cota_tva as cota,
                       sum(round(cant * pret, 2)) as baza
                  from doc_poz
                 group by 1, 2, 3, 4, 5) r
         group by 1, 2, 3) t
 where doc.data_doc = t.data_doc and doc.tip_doc = t.tip_doc and doc.nr_doc = t.nr_doc
   and doc.val_mon is null;
