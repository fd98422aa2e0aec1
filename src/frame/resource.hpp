// What the source file of a resource module includes: the table schema of
// a module, the operations its endpoint bodies are written with, and its
// initialisation function.
#pragma once

#include "operations.hpp"
#include "table.hpp"

namespace frame {

// The module definition for PyInit_<name>; `module` is the module's table,
// kept for the life of the process.
PyObject* initialise(const ModuleDefinition& module);

}  // namespace frame
