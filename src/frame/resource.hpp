// What the source file of a resource module includes: the table schema
// (table.hpp), the operations its endpoint bodies are written with (lookup,
// paths, requests, models) and its initialisation function,
// frame::initialise<table>() (endpoint_call.hpp), which compiles each row's
// call.
#pragma once

#include "endpoint_call.hpp"
#include "lookup.hpp"
#include "models.hpp"
#include "paths.hpp"
#include "requests.hpp"
#include "table.hpp"
