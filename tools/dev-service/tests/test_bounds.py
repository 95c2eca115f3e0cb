"""What one client can make the service hold: downloads, unfinished request heads, unread sockets.

A service of its own, so its memory and its small bounds are measured apart from the other tests.
"""

import asyncio
import base64
import hashlib
import os
import socket
import ssl
from pathlib import Path

import pytest

from conftest import b64, start_service, unique

QUEUE_BYTES = 256 * 1024


@pytest.fixture(scope="module")
def bounded(tmp_path_factory):
    running = start_service(tmp_path_factory.mktemp("bounded"), "--dev", "--head-timeout", "0.5",
                            "--socket-queue-bytes", str(QUEUE_BYTES))
    yield running
    out, err = running.stop()
    assert out == "" and err == "", "the service printed output while running"


def resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


async def upload(c, user, kind: str, data: bytes) -> str:
    intent = await c.ok("POST", f"/v1/{kind}/upload-intent", {"size_hint": len(data)}, token=user.token)
    item_id = intent["media_id" if kind == "media" else "backup_id"]
    put = await c.call("PUT", f"/v1/{kind}/{item_id}/content", token=user.token, data=data,
                       headers={"Content-Type": "application/octet-stream"})
    assert put.status == 204
    return f"/v1/{kind}/{item_id}/content"


async def test_a_download_is_read_from_disk_a_piece_at_a_time(bounded):
    size = 40 * 1024 * 1024
    async with bounded.client() as c:
        alice = await c.register()
        for kind in ("media", "backups"):
            data = os.urandom(size)
            path = await upload(c, alice, kind, data)
            digest = hashlib.sha256(data).digest()
            del data
            before = resident_bytes(bounded.proc.pid)
            async with c.session.get(bounded.base + path, headers={"Authorization": "Bearer " + alice.token}) as resp:
                assert resp.status == 200
                assert resp.headers["Content-Type"] == "application/octet-stream"
                assert int(resp.headers["Content-Length"]) == size
                first = await resp.content.readexactly(64 * 1024)
                # The client has read almost nothing: a service that loaded the item holds all of it now.
                during = resident_bytes(bounded.proc.pid)
                assert during - before < 16 * 1024 * 1024, (kind, during - before)
                h = hashlib.sha256(first)
                while chunk := await resp.content.read(1024 * 1024):
                    h.update(chunk)
            assert h.digest() == digest, kind
            head = await c.call("HEAD", path, token=alice.token)
            assert head.status == 200 and head.raw == b"" and int(head.headers["Content-Length"]) == size


async def test_a_client_leaving_mid_download_is_no_fault(bounded):
    async with bounded.client() as c:
        alice = await c.register()
        path = await upload(c, alice, "media", os.urandom(8 * 1024 * 1024))
        async with c.session.get(bounded.base + path, headers={"Authorization": "Bearer " + alice.token}) as resp:
            await resp.content.readexactly(1024)
            resp.close()
        # Still serving; the fixture checks that nothing was printed.
        got = await c.call("GET", path, token=alice.token)
        assert got.status == 200 and len(got.raw) == 8 * 1024 * 1024


async def open_tls(running) -> tuple:
    return await asyncio.open_connection("127.0.0.1", running.info["port"], ssl=running.ctx,
                                         server_hostname="127.0.0.1")


async def test_an_unfinished_request_head_is_cut_off(bounded):
    cases = [b"", b"GET /v1/auth/config HTTP/1.1\r\n", b"GET /v1/auth/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: "]
    for sent in cases:
        reader, writer = await open_tls(bounded)
        writer.write(sent)
        await writer.drain()
        # Generous: this only keeps a missing deadline from hanging the suite.
        try:
            rest = await asyncio.wait_for(reader.read(), timeout=20)
        except (ConnectionError, ssl.SSLError):
            rest = b""
        assert rest == b"", (sent, rest)
        writer.close()
    # A whole head in time is answered as always, and its connection kept.
    reader, writer = await open_tls(bounded)
    for _ in range(2):
        writer.write(b"GET /v1/auth/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status = await asyncio.wait_for(reader.readline(), timeout=20)
        assert status.startswith(b"HTTP/1.1 200"), status
        length = 0
        while (line := await reader.readline()) != b"\r\n":
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        await asyncio.sleep(1)  # past the head deadline: it covers only the first head
    writer.close()


def silent_socket(running, token: str) -> ssl.SSLSocket:
    """A WebSocket that, once open, never reads: a small receive buffer, so the service soon has to queue."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", running.info["port"]))
    tls = running.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    key = base64.b64encode(os.urandom(16)).decode()
    tls.sendall((f"GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                 f"Authorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = tls.recv(1)
        assert piece, head
        head += piece
    assert head.startswith(b"HTTP/1.1 101"), head
    return tls


async def test_a_socket_that_never_reads_is_dropped_past_its_bound(bounded):
    async with bounded.client() as c:
        alice, bob = await c.register(), await c.register()
        bob_phone = await c.link_code_device(bob)
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        silent = silent_socket(bounded, bob.token)
        reading = await c.ws(bob_phone)
        received: asyncio.Queue = asyncio.Queue()

        async def read_all():
            async for msg in reading:
                received.put_nowait(msg.data)

        reader = asyncio.create_task(read_all())

        async def devices():
            return {s["device_id"] for s in (await c.dev("GET", "sockets"))["sockets"]}

        assert {bob.device_id, bob_phone.device_id} <= await devices()
        posted = 0
        # 40 envelopes of 512 KiB bound the load, far past the socket buffers and the queue bound.
        while bob.device_id in await devices():
            assert posted < 40, "the silent socket was never dropped"
            await c.ok("POST", "/v1/envelopes", {"id": unique("flood"), "conversation_id": dm["id"],
                                                  "ciphertext": b64(os.urandom(512 * 1024))}, token=alice.token)
            posted += 1
        # The member that reads is kept and gets every envelope.
        assert bob_phone.device_id in await devices()
        for _ in range(posted):
            assert '"type":"envelope"' in await asyncio.wait_for(received.get(), timeout=10)
        reader.cancel()
        await reading.close()
        silent.close()
