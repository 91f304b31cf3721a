/*
 * Constants that the class table's lookup groups compare with a requested id to choose what
 * creates the object. An id is the only thing a caller and the module share about a class, so
 * changing a value cuts off callers built with the old one.
 */
#pragma once

// The class ids of libnetweave, as its callers ask the module entry for them.

#include "oxa/rtl/object.h"

namespace netweave::classes {

inline constexpr oxa::clsid_t UrlNormalizer = 0x2bceb3a9;
inline constexpr oxa::clsid_t SystemHostAddressResolver = 0xf092c894;
inline constexpr oxa::clsid_t SystemHostNameResolver = 0xe8e3bd9c;
inline constexpr oxa::clsid_t HttpClientFactoryWithSettings = 0x69dcd555;
inline constexpr oxa::clsid_t HttpClientFactory = 0x5284bbc5;
inline constexpr oxa::clsid_t DnsCache = 0x89a14d89;
inline constexpr oxa::clsid_t ResolverServiceFactory = 0x6c3802c3;
inline constexpr oxa::clsid_t SecureLogicFactory = 0xd7eb7d14;
inline constexpr oxa::clsid_t ProxyDetector = 0xb4cb1e28;
inline constexpr oxa::clsid_t ProxySettingsProvider = 0x38255634;
inline constexpr oxa::clsid_t UserImpersonatorStub = 0xe9117943;
inline constexpr oxa::clsid_t TokenProviderStub = 0x618fa0f7;

}  // namespace netweave::classes
