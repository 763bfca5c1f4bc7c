// The stores' own SQLite file layer: the platform's, registered once under its own name, with
// three changes for stores opened once per operation (path lookups, log opens, log replay; see
// storevfs.cpp). Every SQLite store connection is opened through it. Any thread may call.
#pragma once

namespace zor::storevfs {

// The layer's name for sqlite3_open_v2, or null when it could not be registered (the platform's
// own layer is then used).
const char* name();

}  // namespace zor::storevfs
