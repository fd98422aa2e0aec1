// What the source file of a resource module includes: the table schema of
// a module (table.hpp), the operations its endpoint bodies are written with
// (operations.hpp) and its initialisation function, frame::initialise<table>()
// (endpoint_call.hpp, which also brings the inline parts of the operations).
#pragma once

#include "endpoint_call.hpp"
#include "operations.hpp"
#include "table.hpp"
