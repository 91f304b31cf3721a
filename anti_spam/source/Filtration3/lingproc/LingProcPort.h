#pragma once

// The real linguistic processor behind the filtration library's processor face.

#include "LingPort.h"

struct dynamic_context_t;

// Processors over the library context (null: no code-page interface, single-byte texts only).
LingEnvironment lingproc_environment(const dynamic_context_t* context);
