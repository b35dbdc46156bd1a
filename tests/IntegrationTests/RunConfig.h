#pragma once

#include "functional-harness/BaseFunctionalTests.h"

// Where the functional base of this program finds the node program and puts node data; the
// program's main fills it from the build before any check runs.
extern Tests::Common::BaseFunctionalTestsConfig baseCfg;
