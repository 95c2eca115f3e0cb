import asyncio
import base64
import hashlib
import ipaddress
import json
import os
import signal
import socket
import ssl
import stat
import subprocess
import sys
import time
from pathlib import Path

from cryptography import x509

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from velmor_dev_service import tls  # noqa: E402

from conftest import LAUNCH, Running, User, b64, next_frame, start_service, unique


def peer_der(info: dict, cafile=None, server_hostname="127.0.0.1") -> bytes:
    ctx = ssl.create_default_context(cafile=cafile or info["ca_file"])
    with socket.create_connection(("127.0.0.1", info["port"]), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_hostname) as tls:
            return tls.getpeercert(binary_form=True)


def test_ready_line_and_pin(svc):
    info = svc.info
    assert info["base_url"] == f"https://127.0.0.1:{info['port']}"
    assert info["ws_url"] == f"wss://127.0.0.1:{info['port']}/v1/ws"
    assert info["pid"] == svc.proc.pid and info["dev"] is True
    der = peer_der(info)
    assert info["pin"] == base64.b64encode(hashlib.sha256(der).digest()).decode()
    assert len(info["pin"]) == 44
    cert = x509.load_der_x509_certificate(der)
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert ipaddress.ip_address("127.0.0.1") in san.get_values_for_type(x509.IPAddress)
    assert "localhost" in san.get_values_for_type(x509.DNSName)
    assert peer_der(info, server_hostname="localhost") == der


def test_chain_is_untrusted_under_another_ca(svc, tmp_path):
    other = tls.prepare(tmp_path, reuse=False)
    try:
        peer_der(svc.info, cafile=str(other.ca_file))
    except ssl.SSLCertVerificationError:
        pass
    else:
        raise AssertionError("a chain from another CA was accepted")


def test_state_folder_holds_no_ca_key(svc):
    folder = Path(svc.info["ca_file"]).parent
    assert sorted(p.name for p in folder.iterdir()) == ["ca.pem", "leaf.key", "leaf.pem"]
    assert stat.S_IMODE((folder / "leaf.key").stat().st_mode) == 0o600
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def launch(state: Path, ready: Path, *extra: str) -> tuple:
    if ready.exists():
        ready.unlink()
    proc = subprocess.Popen([sys.executable, str(LAUNCH), "--state", str(state), "--ready-file", str(ready), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not ready.exists():
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline, "no ready file"
        time.sleep(0.02)
    return proc, json.loads(ready.read_text())


def stop(proc: subprocess.Popen) -> tuple:
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 0
    return out, err


async def seed(running: Running) -> dict:
    async with running.client() as c:
        alice, bob = await c.register(), await c.register()
        await c.upload_keys(bob, one_time=2)
        first = await c.ok("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        env = {"id": unique("e"), "conversation_id": dm["id"], "ciphertext": b64(b"before restart")}
        await c.ok("POST", "/v1/envelopes", env, token=alice.token)
        link = await c.ok("POST", "/v1/devices/link-code", token=alice.token)
        return {"alice": alice, "bob": bob, "dm": dm["id"], "env": env["id"],
                "first_key": first["one_time_prekey"]["key_id"], "link": link["link_token"]}


async def check_after_restart(running: Running, seeded: dict) -> None:
    alice, bob = seeded["alice"], seeded["bob"]
    async with running.client() as c:
        assert (await c.ok("GET", "/v1/me", token=alice.token))["user"]["id"] == alice.id
        listed = (await c.ok("GET", f"/v1/conversations/{seeded['dm']}/envelopes", token=bob.token))["envelopes"]
        assert [e["id"] for e in listed] == [seeded["env"]]
        bundle = await c.ok("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        assert bundle["one_time_prekey"]["key_id"] == seeded["first_key"] + 1
        ws = await c.ws(bob)
        env = {"id": unique("e"), "conversation_id": seeded["dm"], "ciphertext": b64(b"after")}
        await c.ok("POST", "/v1/envelopes", env, token=alice.token)
        assert (await next_frame(ws))["id"] == env["id"]
        await ws.close()
        linked = User(await c.ok("POST", "/v1/auth/devices/link-code",
                                 {"link_token": seeded["link"], **c.device_fields()}))
        assert linked.id == alice.id


def test_restart_keeps_state_port_and_pin(tmp_path):
    state, ready = tmp_path / "state", tmp_path / "ready.json"
    proc, info = launch(state, ready, "--port", "0")
    assert info["pid"] == proc.pid and info["dev"] is True
    assert set(info) >= {"base_url", "pin", "ca_file", "port", "pid"}
    seeded = asyncio.run(seed(Running(proc, info)))
    out, err = stop(proc)
    assert out == "" and err == ""

    proc, again = launch(state, ready, "--port", str(info["port"]))
    try:
        assert (again["base_url"], again["pin"]) == (info["base_url"], info["pin"])
        asyncio.run(check_after_restart(Running(proc, again), seeded))
    finally:
        stop(proc)

    # Without reuse the service makes a fresh CA and leaf, and the state stays.
    proc, fresh = launch(state, ready, "--port", "0", "--fresh-tls")
    try:
        assert fresh["pin"] != info["pin"]

        async def still_there():
            async with Running(proc, fresh).client() as c:
                assert (await c.call("GET", "/v1/me", token=seeded["alice"].token)).status == 200
        asyncio.run(still_there())
    finally:
        stop(proc)


def test_tokens_are_stored_hashed_and_nothing_is_printed(tmp_path):
    running = start_service(tmp_path / "s", "--dev")

    async def work():
        async with running.client() as c:
            proof = await c.proof()
            user = await c.register(proof=proof)
            code = await c.ok("POST", "/v1/devices/link-code", token=user.token)
            await c.ok("POST", "/v1/envelopes", {"id": "e", "conversation_id": "none", "ciphertext": "AQID"},
                       token=user.token, expect=(403,))
            return [user.token, code["link_token"], proof]
    secrets_seen = asyncio.run(work())
    out, err = running.stop()
    assert out == "" and err == ""
    stored = b"".join(p.read_bytes() for p in (tmp_path / "s").glob("service.sqlite3*"))
    for secret in secrets_seen:
        assert secret.encode() not in stored
