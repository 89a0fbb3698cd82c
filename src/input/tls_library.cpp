#include "tls_library.h"

#include <string>

#include "library.h"

namespace {

// libssl brings libcrypto in; its handle finds the functions of both.
constexpr const char* ssl_file = "libssl.so." SORVAN_SONAME_VERSION(OPENSSL_SHLIB_VERSION);

bool bind_all(shared_library& lib, tls_library& f) {
#define BIND(name) lib.bind(f.name, #name)
  return BIND(TLS_client_method) && BIND(SSL_CTX_new) && BIND(SSL_CTX_free) && BIND(SSL_CTX_ctrl) && BIND(SSL_CTX_set_options) &&
         BIND(SSL_CTX_set_verify) && BIND(SSL_CTX_set_default_verify_paths) &&
         BIND(SSL_CTX_load_verify_locations) && BIND(SSL_new) && BIND(SSL_free) && BIND(SSL_set_fd) &&
         BIND(SSL_get0_param) && BIND(SSL_ctrl) && BIND(SSL_set1_host) && BIND(SSL_connect) &&
         BIND(SSL_read) && BIND(SSL_write) && BIND(SSL_get_error) && BIND(SSL_get_verify_result) &&
         BIND(X509_VERIFY_PARAM_set1_ip_asc) && BIND(X509_verify_cert_error_string) &&
         BIND(ERR_get_error) && BIND(ERR_clear_error) && BIND(ERR_error_string_n);
#undef BIND
}

}  // namespace

const tls_library* load_tls_library(std::string* error) {
  return load_library_once<tls_library>(ssl_file, bind_all, error);
}
