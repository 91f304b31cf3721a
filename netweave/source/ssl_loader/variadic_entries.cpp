// The entries an assembly forwarder cannot be: variadic ones, which pass their arguments on to
// the bound v-function, and the SSL 2.0 client method, which no library is asked for.
#include "openssl_api.h"

extern "C" {

int BIO_printf(BIO* bio, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = BIO_vprintf(bio, format, args);
    va_end(args);
    return written;
}

int BIO_snprintf(char* buf, size_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = BIO_vsnprintf(buf, n, format, args);
    va_end(args);
    return written;
}

void ERR_add_error_data(int num, ...) {
    va_list args;
    va_start(args, num);
    ERR_add_error_vdata(num, args);
    va_end(args);
}

const SSL_METHOD* SSLv2_client_method(void) { return nullptr; }

}  // extern "C"
