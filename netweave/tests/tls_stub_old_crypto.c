// A stand-in libcrypto that reports itself as 1.0.2t.
__attribute__((visibility("default"))) unsigned long SSLeay(void) { return 0x1000214fUL; }
__attribute__((visibility("default"))) unsigned long OpenSSL_version_num(void) { return 0x1000214fUL; }
