#pragma once

// The loader module opened from a folder and asked for an engine object, apart from the wrapper's
// declarations: the loader's own name the wrapper's interfaces without their operations.

#include <string>

#include "oxa/rtl/object.h"

struct LoaderRoad {
    void* module = nullptr;
    oxa::IObject* loader = nullptr;  // the loader's V1 interface
    oxa::IObject* engine = nullptr;
};

// Opens the loader module of `folder` and makes its V1 object over `locator`; "" on success,
// else the reason.
std::string OpenLoader(const std::string& folder, oxa::IServiceLocator* locator, LoaderRoad* road);
// CreateEngine (the loader's slot 3) over the base; the loader's result.
oxa::result_t CreateEngine(LoaderRoad* road, const std::u16string& base);
// Gives the engine back, releases the loader and closes the module.
void CloseLoader(LoaderRoad* road);
