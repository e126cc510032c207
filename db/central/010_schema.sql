-- Central database nax_gen: shared by every company database on the server.
-- Read by the client through its central connection and by the company
-- databases through dblink (articles screen).

-- Web service addresses; the client reads the row 'contribuabili'
-- (taxpayer lookup) at start-up.
create table servicii_web_anaf (
    serviciu_web          varchar(100) primary key,
    base_url_serviciu_web text
);

-- The application's OAuth2 registration with ANAF (client id, secret and
-- callback address). The client reads the first row without ordering, so the
-- table is kept to a single row.
create table oauth2_api_anaf_nax (
    cid text not null,
    cs  text not null,
    cbu text not null
);
create unique index oauth2_api_anaf_nax_un_rand on oauth2_api_anaf_nax ((true));

-- CPV nomenclature. Exactly these two columns, in this order: the company
-- databases read it with dblink 'select * from n_cpv' typed as
-- (cod_cpv text, den_cpv_ro text); any other column breaks those queries.
-- The key keeps the articles' left joins from duplicating rows.
create table n_cpv (
    cod_cpv    text primary key,
    den_cpv_ro text
);

-- Combined Nomenclature (NC) codes. Hierarchy rows (chapters, headings)
-- carry an empty cod_nc; a filled cod_nc is unique for the same reason as
-- n_cpv's key. Listed in cnkey order.
create table nc (
    cnkey  text primary key,
    cod_nc text,
    nbdash text,
    dashes text,
    dm_ro  text,
    dm_en  text,
    su     text
);
create unique index nc_cod_nc_un on nc (cod_nc) where cod_nc <> '';
