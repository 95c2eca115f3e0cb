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
from .oauth import AUTH_PATH, TOKEN_PATH
from .storage import Storage

HOST = "127.0.0.1"  # loopback only, never another interface
DEFAULT_CLIENT_ID = "velmor-dev.apps.googleusercontent.com"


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
    return p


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
    )
    storage = Storage(db_file)
    service = Service(config, storage)
    runner = web.AppRunner(make_app(service), access_log=None, handle_signals=False)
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
