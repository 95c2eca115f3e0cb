"""Command line, start-up and the ready line."""

import argparse
import asyncio
import json
import os
import signal
import socket
import sys
from pathlib import Path
from typing import Callable, Optional

from aiohttp import web

from . import tls
from .app import Config, Service, make_app
from .hub import DEFAULT_QUEUE_BYTES
from .oauth import AUTH_PATH, TOKEN_PATH
from .storage import Storage

HOST = "127.0.0.1"  # loopback only, never another interface
DEFAULT_CLIENT_ID = "velmor-dev.apps.googleusercontent.com"
DEFAULT_HEAD_TIMEOUT = 15.0


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description="Local messaging service for development and tests.")
    p.add_argument("--state", required=True, type=Path, help="state folder (TLS material, default database)")
    p.add_argument("--db", type=Path, help="SQLite file (default: STATE/service.sqlite3)")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--dev", action="store_true", help="development mode: dev_code answers and the /_dev/ switches")
    p.add_argument("--reuse-tls", action="store_true",
                   help="keep the CA and leaf of the state folder when they are still valid (same pin)")
    p.add_argument("--oauth-client-id", action="append", dest="oauth_client_ids",
                   help=f"accepted Google client id (repeatable; default {DEFAULT_CLIENT_ID})")
    p.add_argument("--closed-register", action="store_true",
                   help="refuse registration without a verified email, phone or Google proof")
    p.add_argument("--max-upload-bytes", type=int, default=100 * 1024 * 1024)
    p.add_argument("--show-codes", action="store_true",
                   help="development mode: print each one-time code it sends on the console (stderr)")
    p.add_argument("--head-timeout", type=float, default=DEFAULT_HEAD_TIMEOUT,
                   help="seconds a new connection has to send its whole first request head")
    p.add_argument("--socket-queue-bytes", type=int, default=DEFAULT_QUEUE_BYTES,
                   help="a WebSocket with more than this waiting to be sent is dropped")
    return p


class _HeadDeadline(asyncio.Protocol):
    """Stands in front of aiohttp's handler for one connection and closes it when its first request
    head is not complete in time. Later heads are bounded by aiohttp's own keep-alive timeout, which
    runs whenever the connection waits for a request."""

    def __init__(self, handler, timeout: float):
        self._handler = handler
        self._timeout = timeout
        self._timer: Optional[asyncio.TimerHandle] = None

    def connection_made(self, transport) -> None:
        self._handler.connection_made(transport)
        self._timer = asyncio.get_running_loop().call_later(self._timeout, self._overdue, transport)

    def _overdue(self, transport) -> None:
        self._timer = None
        transport.abort()

    def data_received(self, data: bytes) -> None:
        self._handler.data_received(data)
        # aiohttp counts a request once its head is parsed (or refused, which it answers and closes).
        if self._timer is not None and self._handler._request_count:
            self._timer.cancel()
            self._timer = None

    def eof_received(self):
        return self._handler.eof_received()

    def connection_lost(self, exc) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._handler.connection_lost(exc)

    def pause_writing(self) -> None:
        self._handler.pause_writing()

    def resume_writing(self) -> None:
        self._handler.resume_writing()


class _Runner(web.AppRunner):
    """aiohttp's runner, with a deadline on every connection's first request head."""

    def __init__(self, app: web.Application, head_timeout: float, **kwargs):
        super().__init__(app, **kwargs)
        self._head_timeout = head_timeout

    async def _make_server(self):
        return _DeadlineServer(await super()._make_server(), self._head_timeout)


class _DeadlineServer:
    def __init__(self, server: web.Server, head_timeout: float):
        self._server = server
        self._head_timeout = head_timeout

    def __call__(self) -> asyncio.Protocol:
        return _HeadDeadline(self._server(), self._head_timeout)

    def __getattr__(self, name):
        return getattr(self._server, name)


def _bind(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def serve(args: argparse.Namespace, on_ready: Callable[[dict], None],
                stop: Optional[asyncio.Event] = None) -> None:
    state_dir: Path = args.state.resolve()
    state_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    material = tls.prepare(state_dir, reuse=args.reuse_tls)
    sock = _bind(args.port)
    port = sock.getsockname()[1]
    base_url = f"https://{HOST}:{port}"
    db_file = (args.db or state_dir / "service.sqlite3").resolve()
    config = Config(
        base_url=base_url,
        dev=args.dev,
        allow_open_register=not args.closed_register,
        oauth_client_ids=tuple(args.oauth_client_ids or (DEFAULT_CLIENT_ID,)),
        max_upload_bytes=args.max_upload_bytes,
        show_codes=args.dev and args.show_codes,
        socket_queue_bytes=args.socket_queue_bytes,
    )
    storage = Storage(db_file)
    service = Service(config, storage)
    runner = _Runner(make_app(service), args.head_timeout, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=material.server_context(), shutdown_timeout=2.0)
    await site.start()

    stop = stop or asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, stop.set)
        except (NotImplementedError, RuntimeError):
            pass
    on_ready({
        "base_url": base_url,
        "ws_url": f"wss://{HOST}:{port}/v1/ws",
        "host": HOST,
        "port": port,
        "pin": material.pin,
        "ca_file": str(material.ca_file),
        "state_dir": str(state_dir),
        "db_file": str(db_file),
        "pid": os.getpid(),
        "dev": config.dev,
        "oauth_client_id": config.oauth_client_ids[0],
        "google_auth_url": base_url + AUTH_PATH,
        "google_token_url": base_url + TOKEN_PATH,
    })
    try:
        await stop.wait()
    finally:
        await runner.cleanup()
        storage.close()


def print_ready(info: dict) -> None:
    sys.stdout.write(json.dumps(info, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main(argv=None, on_ready: Callable[[dict], None] = print_ready) -> int:
    args = parser().parse_args(argv)
    try:
        asyncio.run(serve(args, on_ready))
    except OSError as exc:
        print(f"velmor-dev-service: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0
