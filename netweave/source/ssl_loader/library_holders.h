#pragma once

// Run-time binding of libcrypto and libssl from the module's own folder. Constructing a holder
// guarantees that its library is open and bound; the forwarders (openssl_api.h) may then be
// called from any thread. Construct a CryptoLibraryHolder before an SslLibraryHolder.

#include <cstdint>
#include <optional>
#include <string>

namespace netweave {

class CryptoLibraryHolder {
public:
    CryptoLibraryHolder();  // throws std::runtime_error
};

class SslLibraryHolder {
public:
    SslLibraryHolder();  // throws std::runtime_error
};

// How one slot was filled: straight from the library, by a shim over a successor of the name,
// or not at all (its trap aborts the process when called).
enum class SlotBinding : uint8_t { Trap, Direct, Fallback };

struct BindingCounts {
    uint32_t direct = 0;
    uint32_t fallback = 0;
    uint32_t trapped = 0;
};

enum class TlsLibrary { Crypto, Ssl };

// What the last binding of the library did (all trapped before the first one).
BindingCounts CountBindings(TlsLibrary library);
// nullopt for a name in neither table.
std::optional<SlotBinding> BindingOf(const std::string& name);

// The file "lib<base>.so" in the folder of `module_path`.
std::string LibraryPathBeside(const std::string& module_path, const std::string& base_name);

// Fill the slots from `handle`; missing names keep their traps. A negative result refuses the library.
int32_t LibeayGetSymbols(void* handle);
int32_t SsleayGetSymbols(void* handle);

}  // namespace netweave
