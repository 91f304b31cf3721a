#pragma once

// The module's URL parser: the framework's, over UTF-16 text.

#include "oxa/network/url_parser.h"

namespace netweave {

using UrlParser = oxa::network::UrlParser<char16_t>;
using UrlComponents = oxa::network::UrlComponents<char16_t>;

}  // namespace netweave
