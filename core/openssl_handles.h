#pragma once
// The OpenSSL owners that more than one file needs.

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "core/c_handle.h"

namespace paydemo {

using BioPtr = Owned<BIO, BIO_free>;
using X509Ptr = Owned<X509, X509_free>;

}  // namespace paydemo
