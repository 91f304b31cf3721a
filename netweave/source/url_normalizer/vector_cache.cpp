#include "vector_cache.h"

namespace netweave::url {

void ThrowCacheExhausted() { throw oxa::CheckFailedException("netweave/source/url_normalizer/vector_cache", __LINE__); }

}  // namespace netweave::url
