#include "velmor/platform/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

namespace velmor::platform {

std::vector<DerCertificate> systemRootCertificates() {
    std::vector<DerCertificate> roots;
    // The current user's view of ROOT, which includes the machine's roots.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return roots;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context it was given and returns the next one.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || cert->pbCertEncoded == nullptr ||
            cert->cbCertEncoded == 0)
            continue;
        roots.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return roots;
}

}  // namespace velmor::platform
