#pragma once

// The DaroD signature records live with the other real-time base items.
#include "cloud_records/BaseItem.h"
