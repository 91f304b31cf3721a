#pragma once

// The serializer objects' construction, for the services and the class tables. Both throw what
// construction raises (a missing service, a bad setting) and hand out one reference.

#include "oxa/rtl/object.h"
#include "oxa/serialization/metadata.h"

namespace oxa {

struct IBinarySerializerEx;
struct IStorageSerializerEx;

IBinarySerializerEx* NewBinarySerializer(IServiceLocator* locator, IClassDescriptionProvider* provider,
                                         uint32_t setting, uint8_t use_registry);
IStorageSerializerEx* NewStorageSerializer(IServiceLocator* locator, IClassDescriptionProvider* provider,
                                           uint8_t use_registry);

}  // namespace oxa
