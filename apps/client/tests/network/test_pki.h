#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace velmor::test {

// A server identity: leaf certificate, its key, and the chain it presents (leaf first).
struct TlsIdentity {
    QSslCertificate leaf;
    QSslKey key;
    QList<QSslCertificate> chain;
};

// Certificates made when the test runs (keys live only in a temporary folder): a trusted test CA
// with two leaves for 127.0.0.1 and localhost, and an untrusted CA with a leaf of its own.
class TestPki {
public:
    TestPki();
    const QString& caFile() const { return m_caFile; }  // for SSL_CERT_FILE
    const TlsIdentity& leaf() const { return m_leaf; }
    const TlsIdentity& secondLeaf() const { return m_second; }
    const TlsIdentity& untrustedLeaf() const { return m_rogue; }

    // The process-wide instance; also points SSL_CERT_FILE at its CA.
    static const TestPki& shared();

private:
    QTemporaryDir m_dir;
    QString m_caFile;
    TlsIdentity m_leaf, m_second, m_rogue;
};

// The pin of a certificate, written as the build setting would be: "sha256/" + padded Base64.
QString pinWithPrefix(const QSslCertificate& certificate);

}  // namespace velmor::test
