"""Connected WebSockets by device, each with its own ordered, bounded outgoing queue."""

import asyncio
import json
from typing import Dict, Iterable, Optional, Set

from aiohttp import web


def encode_frame(frame: dict) -> str:
    return json.dumps(frame, ensure_ascii=False, separators=(",", ":"))


# What one socket may have waiting to be sent before it is dropped.
DEFAULT_QUEUE_BYTES = 16 * 1024 * 1024
_FRAME_OVERHEAD = 64  # a queued text's own bookkeeping, so many tiny frames count too


class Connection:
    def __init__(self, ws: web.WebSocketResponse, user_id: str, device_id: str,
                 transport: Optional[asyncio.BaseTransport] = None, max_queued_bytes: int = DEFAULT_QUEUE_BYTES):
        self.ws = ws
        self.user_id = user_id
        self.device_id = device_id
        self._transport = transport
        self._max_queued = max_queued_bytes
        self._queued = 0
        self._queue: "asyncio.Queue[Optional[str]]" = asyncio.Queue()
        # Registered before the upgrade answer goes out, so nothing stored after a client sees the
        # socket open can miss it; frames wait here until the socket is ready.
        self.ready = asyncio.Event()
        self.closed = False
        self._writer = asyncio.get_running_loop().create_task(self._write())

    def enqueue(self, text: str) -> bool:
        """Queues one frame; False when it would take the socket past its bound, which drops it."""
        if self.closed:
            return True  # closing already; nothing more goes out
        cost = len(text) + _FRAME_OVERHEAD
        # One frame is always taken, however large; beyond that a reader this far behind is gone.
        if self._queued and self._queued + cost > self._max_queued:
            self._drop()
            return False
        self._queued += cost
        self._queue.put_nowait(text)
        return True

    def _drop(self) -> None:
        # A close frame would wait behind everything queued, so the connection is cut instead.
        self.closed = True
        self._queue = asyncio.Queue()
        self._queued = 0
        self._writer.cancel()
        if self._transport is not None:
            self._transport.abort()

    async def _write(self) -> None:
        # Frames leave in the order they were queued, which is the order the service stored them.
        await self.ready.wait()
        while True:
            text = await self._queue.get()
            if text is None:
                return
            self._queued -= len(text) + _FRAME_OVERHEAD
            try:
                await self.ws.send_str(text)
            except (ConnectionError, RuntimeError, asyncio.CancelledError):
                return

    async def close(self, code: int = 1000) -> None:
        self.closed = True
        self._queue.put_nowait(None)
        if not self.ready.is_set():
            return
        try:
            await self.ws.close(code=code)
        except (ConnectionError, RuntimeError):
            pass

    def stop_writer(self) -> None:
        self._writer.cancel()


class Hub:
    def __init__(self) -> None:
        self._by_device: Dict[str, Set[Connection]] = {}

    def add(self, conn: Connection) -> None:
        self._by_device.setdefault(conn.device_id, set()).add(conn)

    def remove(self, conn: Connection) -> None:
        conns = self._by_device.get(conn.device_id)
        if conns is not None:
            conns.discard(conn)
            if not conns:
                del self._by_device[conn.device_id]
        conn.stop_writer()

    def connections(self) -> list:
        return [c for conns in self._by_device.values() for c in conns]

    def send_to_users(self, user_ids: Iterable[str], frame: dict) -> int:
        wanted = set(user_ids)
        text = encode_frame(frame)
        sent = 0
        for conn in self.connections():
            if conn.user_id in wanted:
                if conn.enqueue(text):
                    sent += 1
                else:
                    self.remove(conn)
        return sent

    @staticmethod
    async def _close(conns: list, code: int) -> int:
        await asyncio.gather(*(conn.close(code=code) for conn in conns))
        return len(conns)

    async def close_device(self, device_id: str) -> None:
        await self._close(list(self._by_device.get(device_id, ())), 1008)

    async def close_user(self, user_id: str) -> None:
        await self._close([c for c in self.connections() if c.user_id == user_id], 1008)

    async def close_all(self, code: int = 1001) -> int:
        return await self._close(self.connections(), code)
