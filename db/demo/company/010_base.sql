-- Demo company: settings, operators, credentials, partners and articles.
-- Mail and report servers point at loopback; tokens and passwords are demo
-- values only.
set client_encoding = 'UTF8';

insert into eu (cod_cci, jas_ip, denumire, nr_reg_com, da_nu_platitor_tva,
                adr_cod_iso_tara, adr_cod_iso_judet, adr_localitate, adr_strada, adr_nr_strada,
                adr_cod_postal, cont_iban, banca, telefon, email) values
    ('RO 12345674', '127.0.0.1:8080', 'ALPIN SOFT SRL', 'J12/1234/2015', true,
     'RO', 'RO-CJ', 'Cluj-Napoca', 'Strada Memorandumului', '28',
     '400114', 'RO49AAAA1B31007593840000', 'Banca Transilvania', '0264 123 456', 'contabilitate@alpinsoft.ro');

insert into config_nax (text_body_mail_fact_ci) values
    (E'Bună ziua,\n\nVă transmitem atașat factura emisă de ALPIN SOFT SRL.\nVă rugăm să confirmați primirea.\n\nCu stimă,\nDepartamentul financiar-contabil\nALPIN SOFT SRL');

insert into raport_tipizate (tipizat, r_java_service, discontinued) values
    ('FactCI', 'factura_client', false),
    ('FactCE', 'factura_export', false),
    ('FactCI', 'factura_client_2019', true),
    ('Aviz', 'aviz_insotire', false);

-- NAX: the default operator, token mode for e-Factura, full SMTP settings.
-- OPER2: certificate mode (no grant); mail sent from em_email_adr (no SMTP user).
-- OPER3: only an e-Transport grant (certificate mode for e-Factura).
-- OPER4: an e-Factura grant naming a client that does not exist.
insert into emitent (emitent, operator_parola, em_email_adr, em_outgoing_email_server,
                     em_outgoing_email_port, em_outgoing_email_secure,
                     em_outgoing_email_user, em_outgoing_email_psw) values
    ('NAX', 'qiv', 'facturare@alpinsoft.ro', '127.0.0.1', 2525, true, 'facturare@alpinsoft.ro', 'demo-smtp'),
    ('OPER2', 'oper2', 'maria.pop@alpinsoft.ro', '127.0.0.1', 2525, false, null, null),
    ('OPER3', 'oper3', 'logistica@alpinsoft.ro', null, null, null, null, null),
    ('OPER4', 'oper4', 'andrei.muresan@alpinsoft.ro', '127.0.0.1', 2525, true, 'andrei.muresan@alpinsoft.ro', 'demo-smtp');

insert into oauth2_client (cid, cs, at, rt, emitent, obs) values
    ('demo-client-id', 'demo-client-secret', 'demo-access-token', 'demo-refresh-token', 'NAX',
     'Token SPV al firmei (demo)');
insert into oauth2_client_serviciu (cid, serviciu) values
    ('demo-client-id', 'eFact'),
    ('demo-client-id', 'eTransp');
insert into oauth2_client_serviciu_em (emitent, serviciu, cid) values
    ('NAX', 'eFact', 'demo-client-id'),
    ('NAX', 'eTransp', 'demo-client-id'),
    ('OPER3', 'eTransp', 'demo-client-id'),
    ('OPER4', 'eFact', 'client-inexistent');

insert into digital_certif (serial_no, obs) values
    ('4E4158000001', 'Certificat de test al mediului local (demo)'),
    ('3A00000F4C2B7E11D0A3B10000000F4C', 'Certificat calificat administrator (demo)'),
    ('1F2E3D4C5B6A79880000000000001234', 'Certificat calificat contabil sef (demo)');

insert into unitate_masura (um, cod_unece, denumire) values
    ('buc', 'H87', 'bucată'),
    ('kg', 'KGM', 'kilogram'),
    ('l', 'LTR', 'litru'),
    ('m', 'MTR', 'metru'),
    ('ora', 'HUR', 'oră'),
    ('luna', 'MON', 'lună'),
    ('set', 'SET', 'set'),
    ('top', 'H87', 'top (500 coli)');

insert into partener (partener, denumire, cod_cci, nr_reg_com, da_nu_persoana_juridica,
                      da_nu_platitor_tva, da_nu_bugetar, adr_cod_iso_tara, adr_cod_iso_judet,
                      adr_localitate, adr_strada, adr_nr_strada, adr_cod_postal, telefon, email_adr) values
    ('CLIENT RO SRL', 'CLIENT RO SRL', 'RO18590117', 'J40/8812/2006', true,
     true, false, 'RO', 'RO-B',
     'SECTOR1', 'Calea Victoriei', '155', '010073', '021 310 22 33', 'facturi@clientro.ro'),
    ('CONSTRUCT NORD SRL', 'CONSTRUCT NORD SRL', 'RO 34567892', 'J12/3344/2015', true,
     true, false, 'RO', 'RO-CJ',
     'Florești', 'Strada Avram Iancu', '12A', '407280', '0744 100 200', 'office@constructnord.ro'),
    ('PRIMARIA DEMO', 'COMUNA DEMO - PRIMĂRIA', '4305857', null, true,
     false, true, 'RO', 'RO-IF',
     'Otopeni', 'Strada Ion Ionescu de la Brad', '1', '075100', '021 350 00 01', 'achizitii@primariademo.ro'),
    ('POPESCU ION', 'POPESCU ION', null, null, false,
     false, false, 'RO', 'RO-CJ',
     'Cluj-Napoca', 'Strada Horea', '5', '400174', null, null),
    ('IONESCU MARIA', 'IONESCU MARIA', '2850615040030', null, false,
     false, false, 'RO', 'RO-BC',
     'Bacău', 'Strada Mărășești', '20', '600017', '0723 456 789', 'maria.ionescu@example.ro'),
    ('KUNDE GMBH', 'KUNDE GMBH', 'DE123456789', 'HRB 12345', true,
     true, false, 'DE', 'DE-BY',
     'München', 'Leopoldstraße', '44', '80802', '+49 89 1234567', '');

insert into articol (articol, um, detaliu_articol, cod_ean, risc_evaziune_fiscala,
                     risc_evaziune_fiscala_etransport, cod_cpv, da_nu_stocabil, discontinued,
                     cod_nc, greutate_bruta, greutate_neta) values
    ('Hartie copiator A4', 'top', 'Hârtie copiator A4, 80 g/m², 500 coli', '5941234000017', false,
     false, '30197630-1', true, false, '48025620', 2.600, 2.500),
    ('Toner imprimanta laser', 'buc', 'Cartuș toner negru, 3000 pagini', '5941234000024', false,
     false, '30125100-2', true, false, null, 0.900, 0.750),
    ('Laptop 14 inch', 'buc', 'Laptop 14", 16 GB RAM, SSD 512 GB', '5941234000031', false,
     false, '30213100-6', true, false, '84713000', 2.100, 1.400),
    ('Servicii consultanta IT', 'ora', 'Consultanță implementare sistem informatic', null, false,
     false, '72220000-3', false, false, null, null, null),
    ('Licenta antivirus 1 an', 'buc', 'Licență antivirus, 1 stație, 12 luni', null, false,
     false, '48760000-3', false, false, null, null, null),
    ('Lamai', 'kg', 'Lămâi proaspete, calibru 3', '5941234000048', true,
     true, '03222000-3', true, false, '08055010', 1.050, 1.000),
    ('Apa minerala 0,5 l', 'buc', 'Apă minerală naturală plată, PET 0,5 l', '5941234000055', false,
     false, '15981000-8', true, false, '22011011', 0.530, 0.500),
    ('Articol vechi', 'buc', 'Articol scos din nomenclator', null, false,
     false, null, true, true, null, null, null);

insert into partener_articol_cod_cpv (partener, articol, cod_cpv_client) values
    ('PRIMARIA DEMO', 'Hartie copiator A4', '30192000-1'),
    ('PRIMARIA DEMO', 'Servicii consultanta IT', '72253000-3');
