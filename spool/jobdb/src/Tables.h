#pragma once
// The job database's eight tables: their bound columns in binding order and
// the key column that identifies a row.
#include "RecordSet.h"

namespace jobdb {

// Ostrel and Ostrelhistory with [FullFileName] (`whole`) or without it.
const TableDef& JobTable(bool whole = true);
const TableDef& JobHistTable(bool whole = true);
const TableDef& TaskTable();     // TaskList
const TableDef& AppsTable();     // AppList
const TableDef& WorkTable();     // WorkFlowList
const TableDef& VersionTable();  // VersionFlowList
const TableDef& CustomerTable(); // Customers
const TableDef& TrackingTable(); // JobTrackingTemplate

// The database and the record sets of the library, in its order.
struct Sets {
    OdbcDatabase database;
    // Whether the job tables carry [FullFileName]: jobs are then found by
    // their whole names, otherwise by [FileName].
    bool wholeNames = true;
    RecordSet job{JobTable()};
    RecordSet task{TaskTable()};
    RecordSet apps{AppsTable()};
    RecordSet tracking{TrackingTable()};
    RecordSet customer{CustomerTable()};
    RecordSet jobhist{JobHistTable()};
    RecordSet work{WorkTable()};
    RecordSet version{VersionTable()};
};

} // namespace jobdb
