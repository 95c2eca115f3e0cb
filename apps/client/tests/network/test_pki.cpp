#include "test_pki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor::test {

namespace {

void openssl(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + args.join(' ').toStdString() + "\n" +
                                 p.readAllStandardError().toStdString());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void makeCa(const QString& dir, const QString& name) {
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TlsIdentity makeLeaf(const QString& dir, const QString& ca, const QString& name) {
    QFile ext(QDir(dir).filePath(name + ".ext"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                  "-out", name + ".csr", "-subj", "/CN=127.0.0.1"});
    openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                  "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
    TlsIdentity id;
    id.leaf = QSslCertificate(readFile(QDir(dir).filePath(name + ".pem")));
    id.key = QSslKey(readFile(QDir(dir).filePath(name + ".key")), QSsl::Ec);
    id.chain = {id.leaf, QSslCertificate(readFile(QDir(dir).filePath(ca + ".pem")))};
    return id;
}

}  // namespace

TestPki::TestPki() {
    const QString dir = m_dir.path();
    makeCa(dir, QStringLiteral("test-ca"));
    makeCa(dir, QStringLiteral("rogue-ca"));
    m_leaf = makeLeaf(dir, QStringLiteral("test-ca"), QStringLiteral("leaf-a"));
    m_second = makeLeaf(dir, QStringLiteral("test-ca"), QStringLiteral("leaf-b"));
    m_rogue = makeLeaf(dir, QStringLiteral("rogue-ca"), QStringLiteral("rogue-leaf"));
    m_caFile = QDir(dir).filePath(QStringLiteral("test-ca.pem"));
}

const TestPki& TestPki::shared() {
    static const TestPki pki;
    static const bool pointed = [] {
        qputenv("SSL_CERT_FILE", pki.caFile().toLocal8Bit());
        return true;
    }();
    (void)pointed;
    return pki;
}

QString pinWithPrefix(const QSslCertificate& certificate) {
    return QStringLiteral("sha256/") +
           QString::fromLatin1(QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toBase64());
}

}  // namespace velmor::test
