"""Starts the real service (real TLS, real sockets) and gives tests a small async client for it."""

import asyncio
import base64
import inspect
import itertools
import json
import os
import secrets
import ssl
import subprocess
import sys
from pathlib import Path
from typing import Optional

import aiohttp
import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RUN = ROOT / "run.py"
LAUNCH = ROOT / "launch.py"
TIMEOUT = 10


def pytest_pyfunc_call(pyfuncitem):
    """Runs `async def` tests to completion on a fresh event loop."""
    if inspect.iscoroutinefunction(pyfuncitem.obj):
        args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
        asyncio.run(asyncio.wait_for(pyfuncitem.obj(**args), timeout=60))
        return True
    return None


class Running:
    """One service process and what its ready line said."""

    def __init__(self, proc: subprocess.Popen, info: dict):
        self.proc = proc
        self.info = info
        self.base = info["base_url"]
        self.ctx = ssl.create_default_context(cafile=info["ca_file"])

    def client(self) -> "Client":
        return Client(self)

    def stop(self) -> tuple:
        if self.proc.poll() is None:
            self.proc.terminate()
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return out, err


def start_service(state: Path, *extra: str) -> Running:
    proc = subprocess.Popen(
        [sys.executable, str(RUN), "--state", str(state), *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError("service did not start: " + proc.stderr.read())
    return Running(proc, json.loads(line))


@pytest.fixture(scope="session")
def svc(tmp_path_factory):
    running = start_service(tmp_path_factory.mktemp("service"), "--dev")
    yield running
    out, err = running.stop()
    # The service prints its ready line and nothing else: no requests, no bodies.
    assert out == "" and err == "", "the service printed output while running"


_names = itertools.count()


def unique(prefix: str = "u") -> str:
    return f"{prefix}{next(_names)}_{secrets.token_hex(3)}"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Reply:
    def __init__(self, status: int, body: bytes, headers):
        self.status = status
        self.raw = body
        self.headers = headers

    @property
    def json(self):
        return json.loads(self.raw) if self.raw else None

    @property
    def code(self) -> Optional[str]:
        body = self.json
        return body.get("error", {}).get("code") if isinstance(body, dict) else None


class User:
    def __init__(self, answer: dict):
        self.id = answer["user"]["id"]
        self.username = answer["user"]["username"]
        self.display_name = answer["user"]["display_name"]
        self.device_id = answer["device"]["id"]
        self.token = answer["device_token"]


class Client:
    def __init__(self, running: Running):
        self.running = running
        self.session: Optional[aiohttp.ClientSession] = None

    async def __aenter__(self) -> "Client":
        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=self.running.ctx))
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def call(self, method: str, path: str, body=None, token: Optional[str] = None,
                   data: Optional[bytes] = None, headers: Optional[dict] = None, **kw) -> Reply:
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        async with self.session.request(method, self.running.base + path, data=data, headers=hdrs,
                                        allow_redirects=False, **kw) as resp:
            return Reply(resp.status, await resp.read(), resp.headers)

    async def ok(self, method: str, path: str, body=None, token=None, expect=(200, 201, 204), **kw):
        reply = await self.call(method, path, body, token, **kw)
        assert reply.status in expect, (method, path, reply.status, reply.code)
        return reply.json

    async def proof(self, channel: str = "email", destination: Optional[str] = None) -> str:
        destination = destination or unique("mail") + "@example.test"
        start = await self.ok("POST", "/v1/auth/start", {"channel": channel, "destination": destination})
        verify = await self.ok("POST", "/v1/auth/verify",
                               {"challenge_id": start["challenge_id"], "code": start["dev_code"]})
        return verify["account_proof"]

    def device_fields(self) -> dict:
        return {"device_name": "windows", "identity_public_key": b64(secrets.token_bytes(33)),
                "registration_id": 1 + secrets.randbelow(16383)}

    async def register(self, prefix: str = "u", proof: Optional[str] = None) -> User:
        name = unique(prefix)
        body = {"username": name, "display_name": name.title(), **self.device_fields()}
        if proof:
            body["account_proof"] = proof
        return User(await self.ok("POST", "/v1/auth/register", body))

    async def link_code_device(self, user: User) -> User:
        code = await self.ok("POST", "/v1/devices/link-code", token=user.token)
        return User(await self.ok("POST", "/v1/auth/devices/link-code",
                                  {"link_token": code["link_token"], **self.device_fields()}))

    async def upload_keys(self, user: User, one_time: int = 5) -> None:
        await self.ok("POST", "/v1/keys/prekeys", {
            "keys": [{"key_id": i, "public_key": b64(bytes([i]) * 33), "one_time": True}
                     for i in range(1, one_time + 1)],
            "signed_prekey": {"key_id": 1, "public_key": b64(b"s" * 33), "signature": b64(b"S" * 64)},
            "kyber_prekey": {"key_id": 1, "public_key": b64(b"k" * 1569), "signature": b64(b"K" * 64)},
        }, token=user.token)

    async def ws(self, user: User) -> aiohttp.ClientWebSocketResponse:
        return await self.session.ws_connect(self.running.info["ws_url"],
                                             headers={"Authorization": "Bearer " + user.token})

    async def dev(self, method: str, path: str, body=None):
        return await self.ok(method, "/_dev/" + path, body)


async def next_frame(ws, timeout: float = 5) -> dict:
    msg = await asyncio.wait_for(ws.receive(), timeout)
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return json.loads(msg.data)


async def no_frame(sockets, client: Client, user_for_probe: User, conversation_id: str) -> None:
    """Proves that nothing is queued for the sockets: a marker envelope posted now is each one's next frame."""
    marker = unique("marker")
    await client.ok("POST", "/v1/envelopes", {"id": marker, "conversation_id": conversation_id,
                                               "ciphertext": b64(b"marker")}, token=user_for_probe.token)
    for ws in sockets:
        frame = await next_frame(ws)
        assert frame["type"] == "envelope" and frame["id"] == marker, frame
