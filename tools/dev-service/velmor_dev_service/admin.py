"""Development switches for tests, under /_dev/ (never a client path): loopback only, --dev only.

The request log keeps method, path, query, status and a SHA-256 of the Authorization header; never
a token and never a body.
"""

import asyncio
import collections
import json
from dataclasses import dataclass, field
from typing import Optional

from aiohttp import web

from .util import ApiError, answer, bad_request, get_int, get_str, json_body, sha256_hex, error_response

DEV_PREFIX = "/_dev/"
_LOOPBACK = {"127.0.0.1", "::1"}
_LOG_LIMIT = 20000


@dataclass
class StallRule:
    path: str
    method: Optional[str]
    release: asyncio.Event = field(default_factory=asyncio.Event)
    seconds: Optional[float] = None


@dataclass
class FailRule:
    path: str
    method: Optional[str]
    status: int
    body: bytes
    content_type: str
    remaining: Optional[int]


def _matches(path: str, method: Optional[str], request: web.Request) -> bool:
    return request.path.startswith(path) and (method is None or method == request.method)


class DevSwitches:
    def __init__(self, enabled: bool):
        self.enabled = enabled
        self.log: "collections.deque[dict]" = collections.deque(maxlen=_LOG_LIMIT)
        self._seq = 0
        self.stalls: list = []
        self.stalled_now = 0
        self.fails: list = []
        self.refused: dict = {}  # user id -> (status, code)
        self.oauth: dict = {}

    def record(self, request: web.Request, status: int) -> None:
        if not self.enabled or request.get("logged"):
            return
        request["logged"] = True
        self._seq += 1
        auth = request.headers.get("Authorization")
        self.log.append({
            "seq": self._seq,
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "status": status,
            "auth_sha256": sha256_hex(auth) if auth is not None else None,
        })

    def refusal(self, user_id: str) -> Optional[ApiError]:
        rule = self.refused.get(user_id)
        if rule is None:
            return None
        return ApiError(rule[0], rule[1], "Refused")

    def middlewares(self) -> list:
        switches = self

        @web.middleware
        async def log_mw(request: web.Request, handler):
            if request.path.startswith(DEV_PREFIX):
                return await handler(request)
            status = 500
            try:
                response = await handler(request)
                status = response.status
                return response
            except web.HTTPException as exc:
                status = exc.status
                raise
            finally:
                switches.record(request, status)

        @web.middleware
        async def switch_mw(request: web.Request, handler):
            if not switches.enabled or request.path.startswith(DEV_PREFIX):
                return await handler(request)
            for rule in list(switches.stalls):
                if _matches(rule.path, rule.method, request):
                    switches.stalled_now += 1
                    try:
                        await asyncio.wait_for(rule.release.wait(), timeout=rule.seconds)
                    except asyncio.TimeoutError:
                        pass
                    finally:
                        switches.stalled_now -= 1
                    break
            for rule in list(switches.fails):
                if _matches(rule.path, rule.method, request):
                    if rule.remaining is not None:
                        rule.remaining -= 1
                        if rule.remaining <= 0:
                            switches.fails.remove(rule)
                    return web.Response(status=rule.status, body=rule.body,
                                        content_type=rule.content_type)
            return await handler(request)

        return [log_mw, switch_mw]


def dev_guard(switches: "DevSwitches", request: web.Request) -> None:
    """The test-only endpoints answer only in dev mode and only from this machine."""
    if not switches.enabled or request.remote not in _LOOPBACK:
        raise web.HTTPNotFound()


def routes(service) -> web.RouteTableDef:
    """The switch API; `service` is the running Service."""
    r = web.RouteTableDef()
    sw: DevSwitches = service.switches

    def guard(request: web.Request) -> None:
        dev_guard(sw, request)

    def path_and_method(body: dict) -> tuple:
        path = get_str(body, "path", required=False) or "/"
        method = get_str(body, "method", required=False)
        return path, (method.upper() if method else None)

    @r.get("/_dev/requests")
    async def requests_log(request):
        guard(request)
        return answer({"requests": list(sw.log)})

    @r.delete("/_dev/requests")
    async def clear_log(request):
        guard(request)
        sw.log.clear()
        return answer({"ok": True})

    @r.post("/_dev/stall")
    async def stall(request):
        guard(request)
        body = await json_body(request, required=False)
        path, method = path_and_method(body)
        seconds = body.get("seconds")
        if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                    or seconds <= 0):
            raise bad_request("seconds must be a positive number")
        sw.stalls.append(StallRule(path=path, method=method, seconds=seconds))
        return answer({"ok": True})

    @r.get("/_dev/stall")
    async def stall_state(request):
        guard(request)
        return answer({"rules": len(sw.stalls), "stalled": sw.stalled_now})

    @r.delete("/_dev/stall")
    async def release(request):
        guard(request)
        for rule in sw.stalls:
            rule.release.set()
        sw.stalls.clear()
        return answer({"ok": True})

    @r.post("/_dev/fail")
    async def fail(request):
        guard(request)
        body = await json_body(request)
        path, method = path_and_method(body)
        status = get_int(body, "status", low=100, high=599)
        count = get_int(body, "count", required=False, low=1)
        content = body.get("body", "")
        content_type = get_str(body, "content_type", required=False)
        if isinstance(content, str):
            data = content.encode("utf-8")
            content_type = content_type or "text/plain"
        else:
            data = json.dumps(content, separators=(",", ":")).encode("utf-8")
            content_type = content_type or "application/json"
        sw.fails.append(FailRule(path=path, method=method, status=status, body=data,
                                 content_type=content_type, remaining=count))
        return answer({"ok": True})

    @r.delete("/_dev/fail")
    async def clear_fail(request):
        guard(request)
        sw.fails.clear()
        return answer({"ok": True})

    @r.post("/_dev/drop-sockets")
    async def drop(request):
        guard(request)
        return answer({"dropped": await service.hub.close_all()})

    @r.get("/_dev/sockets")
    async def sockets(request):
        guard(request)
        return answer({"sockets": [{"user_id": c.user_id, "device_id": c.device_id}
                                   for c in service.hub.connections()]})

    @r.post("/_dev/refuse")
    async def refuse(request):
        guard(request)
        body = await json_body(request)
        user_id = get_str(body, "user_id", required=False)
        username = get_str(body, "username", required=False)
        if username is not None:
            row = service.storage.user_by_username(username.strip().lower().lstrip("@"))
            if row is None:
                return error_response(404, "user_not_found", "No such user")
            user_id = row["id"]
        if not user_id:
            raise bad_request("user_id or username is required")
        status = get_int(body, "status", required=False, low=400, high=599) or 403
        code = get_str(body, "code", required=False) or ("unauthorized" if status == 401 else "forbidden")
        sw.refused[user_id] = (status, code)
        await service.hub.close_user(user_id)
        return answer({"ok": True, "user_id": user_id})

    @r.delete("/_dev/refuse")
    async def clear_refuse(request):
        guard(request)
        sw.refused.clear()
        return answer({"ok": True})

    @r.post("/_dev/oauth")
    async def oauth(request):
        guard(request)
        body = await json_body(request)
        for key in ("error", "email", "state"):
            value = get_str(body, key, required=False)
            if value is not None:
                sw.oauth[key] = value
        return answer({"ok": True, "oauth": sw.oauth})

    @r.delete("/_dev/oauth")
    async def clear_oauth(request):
        guard(request)
        sw.oauth.clear()
        return answer({"ok": True})

    @r.get("/_dev/codes")
    async def codes(request):
        guard(request)
        return answer({"codes": dict(service.dev_codes)})

    @r.post("/_dev/clock")
    async def clock(request):
        guard(request)
        body = await json_body(request)
        advance = body.get("advance_seconds")
        if isinstance(advance, bool) or not isinstance(advance, (int, float)) or advance < 0:
            raise bad_request("advance_seconds must be a non-negative number")
        service.clock.offset += float(advance)
        return answer({"now": service.clock.now()})

    return r
