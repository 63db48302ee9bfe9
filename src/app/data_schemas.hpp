// The schema versions of the data folder's databases, which the first start
// of an updated pair records before it migrates anything and compares when
// it goes back to the pair the update kept (shell/first_start.hpp).
#pragma once

#include "shell/first_start.hpp"

namespace belmo::app {

// Every "*.sqlite" of the application folder and of its business folders
// ("businesses/<folder>/"), with its user version, by path below the
// application folder in name order. A file that cannot be opened or read is
// left out; none when the folder cannot be resolved. Opens no file for
// writing and creates none.
shell::SchemaVersions read_data_schema_versions();

}  // namespace belmo::app
