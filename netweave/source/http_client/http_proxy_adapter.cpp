#include "http_client/http_proxy_adapter.h"
