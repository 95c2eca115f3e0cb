#include "velmor/platform/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmor::platform {
namespace {

bool listed(const DerCertificate& der) {
    const auto roots = systemRootCertificates();
    return std::find(roots.begin(), roots.end(), der) != roots.end();
}

// A certificate made for the test (its key lives only in a temporary key container).
struct SelfSigned {
    PCCERT_CONTEXT cert = nullptr;
    SelfSigned() {
        const std::wstring name = L"CN=Velmor root store test " + std::to_wstring(GetCurrentProcessId());
        BYTE encoded[256];
        DWORD size = sizeof(encoded);
        if (!CertStrToNameW(X509_ASN_ENCODING, name.c_str(), CERT_X500_NAME_STR, nullptr, encoded, &size, nullptr))
            return;
        CERT_NAME_BLOB subject{size, encoded};
        cert = CertCreateSelfSignCertificate(0, &subject, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~SelfSigned() {
        if (cert != nullptr) CertFreeCertificateContext(cert);
    }
    DerCertificate der() const { return DerCertificate(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded); }
};

TEST(SystemRoots, ReadsTheRootStore) {
    SelfSigned made;
    ASSERT_NE(made.cert, nullptr) << "could not make a certificate (Windows error " << GetLastError() << ")";
    const DerCertificate der = made.der();
    EXPECT_FALSE(listed(der));

    // Added as a person would add a trusted root for their account; the store is closed (and so
    // written out) before it is read through the seam.
    auto openRoot = [] {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    };
    HCERTSTORE root = openRoot();
    ASSERT_NE(root, nullptr);
    const bool added = CertAddCertificateContextToStore(root, made.cert, CERT_STORE_ADD_NEW, nullptr) != FALSE;
    const DWORD addError = GetLastError();
    CertCloseStore(root, 0);
    ASSERT_TRUE(added) << "Windows error " << addError;
    const bool seen = listed(der);

    // Removed again before any assertion can end the test.
    root = openRoot();
    ASSERT_NE(root, nullptr);
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, made.cert, nullptr);
    const bool removed = found != nullptr && CertDeleteCertificateFromStore(found) != FALSE;  // frees `found`
    CertCloseStore(root, 0);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(listed(der));
}

TEST(SystemRoots, EveryEntryIsACertificate) {
    for (const DerCertificate& der : systemRootCertificates()) {
        PCCERT_CONTEXT parsed =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(parsed, nullptr);
        if (parsed != nullptr) CertFreeCertificateContext(parsed);
    }
}

}  // namespace
}  // namespace velmor::platform
