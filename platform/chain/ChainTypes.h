#pragma once

// The one place where the chain library picks up the chain records, their
// serialization and their identifiers.
#include "Chain/ChainRecords.h"
#include "Chain/ObjectHash.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain-records/ChainRecordSerialization.h"
