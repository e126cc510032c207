#pragma once
// A data module for a test: the company connection points at the test's
// database as role nax, the operator is "NAX", and it is installed as dmCon.
// The caller keeps it alive and clears dmCon before dropping it.

#include "testdb.h"
#include "u_dmCon.h"

#include <memory>

namespace naxtest {

inline std::unique_ptr<TdmCon> makeDataModule(const TestDb& db)
{
    auto dm = std::make_unique<TdmCon>();
    dm->conNax->server = db.host();
    dm->conNax->port = db.port();
    dm->conNax->database = db.name();
    dm->conNax->password = dbPassword();
    dm->glUser = "NAX";
    dmCon = dm.get();
    return dm;
}

}  // namespace naxtest
