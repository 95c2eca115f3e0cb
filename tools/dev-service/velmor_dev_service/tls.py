"""Test certificate authority and leaf certificate, made at start in the state folder."""

import base64
import datetime
import hashlib
import ipaddress
import os
import ssl
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# A reused leaf must stay valid at least this long, otherwise a fresh pair is made.
_MIN_REMAINING = datetime.timedelta(days=1)
_LIFETIME = datetime.timedelta(days=30)


@dataclass(frozen=True)
class TlsMaterial:
    ca_file: Path
    cert_file: Path
    key_file: Path
    pin: str  # standard Base64 of SHA-256 over the leaf certificate's DER

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(str(self.cert_file), str(self.key_file))
        ctx.set_alpn_protocols(["http/1.1"])  # the server speaks HTTP/1.1 only
        return ctx


def certificate_pin(der: bytes) -> str:
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


def _write_private(path: Path, data: bytes) -> None:
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _write_public(path: Path, data: bytes) -> None:
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def _name(common: str) -> x509.Name:
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Velmor development"),
        x509.NameAttribute(NameOID.COMMON_NAME, common),
    ])


def _generate(folder: Path) -> None:
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = now + _LIFETIME

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("Velmor development test CA")
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf_cert = (
        x509.CertificateBuilder()
        .subject_name(_name("localhost"))
        .issuer_name(ca_name)
        .public_key(leaf_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=True, key_cert_sign=False, crl_sign=False,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            ]),
            critical=False,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(leaf_key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    # The CA's private key is never written: nothing else is ever signed with it.
    _write_private(folder / "leaf.key", leaf_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    _write_public(folder / "leaf.pem", leaf_cert.public_bytes(serialization.Encoding.PEM))
    _write_public(folder / "ca.pem", ca_cert.public_bytes(serialization.Encoding.PEM))


def _reusable(folder: Path) -> bool:
    try:
        leaf = x509.load_pem_x509_certificate((folder / "leaf.pem").read_bytes())
        x509.load_pem_x509_certificate((folder / "ca.pem").read_bytes())
        serialization.load_pem_private_key((folder / "leaf.key").read_bytes(), password=None)
    except (OSError, ValueError):
        return False
    remaining = leaf.not_valid_after.replace(tzinfo=datetime.timezone.utc) - datetime.datetime.now(
        datetime.timezone.utc)
    return remaining > _MIN_REMAINING


def prepare(state_dir: Path, reuse: bool) -> TlsMaterial:
    """Makes (or, with reuse, keeps) the CA and the leaf in state_dir/tls and returns them."""
    folder = state_dir / "tls"
    folder.mkdir(parents=True, exist_ok=True)
    os.chmod(folder, 0o700)
    if not (reuse and _reusable(folder)):
        _generate(folder)
    leaf = x509.load_pem_x509_certificate((folder / "leaf.pem").read_bytes())
    return TlsMaterial(
        ca_file=folder / "ca.pem",
        cert_file=folder / "leaf.pem",
        key_file=folder / "leaf.key",
        pin=certificate_pin(leaf.public_bytes(serialization.Encoding.DER)),
    )
