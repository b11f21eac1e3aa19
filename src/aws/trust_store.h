// The roots that the program's TLS connections trust, read once per run.
#pragma once

#include <string>

typedef struct x509_store_st X509_STORE;

namespace zolt::aws {

// The system roots (system_ca_file, or libcurl's default CA file and folder when empty) plus
// the certificates of extra_ca_file (none when empty), as one store built on first use of each
// pair and kept for the run. OpenSSL 3 needs tens of milliseconds to parse the system bundle;
// without the shared store every new connection pays that again. Install it from an
// SSL_CTX callback with SSL_CTX_set1_cert_store, after telling libcurl to load no CA files itself.
// Throws std::runtime_error when a file cannot be read or extra_ca_file holds no certificate.
X509_STORE* shared_trust_store(const std::string& system_ca_file, const std::string& extra_ca_file);

}  // namespace zolt::aws
