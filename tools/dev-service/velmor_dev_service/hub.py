"""Connected WebSockets by device, each with its own ordered outgoing queue."""

import asyncio
import json
from typing import Dict, Iterable, Optional, Set

from aiohttp import web


def encode_frame(frame: dict) -> str:
    return json.dumps(frame, ensure_ascii=False, separators=(",", ":"))


class Connection:
    def __init__(self, ws: web.WebSocketResponse, user_id: str, device_id: str):
        self.ws = ws
        self.user_id = user_id
        self.device_id = device_id
        self._queue: "asyncio.Queue[Optional[str]]" = asyncio.Queue()
        # Registered before the upgrade answer goes out, so nothing stored after a client sees the
        # socket open can miss it; frames wait here until the socket is ready.
        self.ready = asyncio.Event()
        self.closed = False
        self._writer = asyncio.get_running_loop().create_task(self._write())

    def enqueue(self, text: str) -> None:
        self._queue.put_nowait(text)

    async def _write(self) -> None:
        # Frames leave in the order they were queued, which is the order the service stored them.
        await self.ready.wait()
        while True:
            text = await self._queue.get()
            if text is None:
                return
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
                conn.enqueue(text)
                sent += 1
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
