"""Errors, JSON answers, input checks and small helpers shared by the handlers."""

import base64
import binascii
import datetime
import hashlib
import hmac
import json
import re
import secrets
import time
import uuid
from typing import Any, Optional

from aiohttp import web

JSON_LIMIT = 1024 * 1024
USERNAME_RE = re.compile(r"^[a-z0-9_]{3,32}$")


class ApiError(Exception):
    def __init__(self, status: int, code: str, message: str = ""):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message


def dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def answer(value: Any, status: int = 200) -> web.Response:
    return web.json_response(value, status=status, dumps=dumps)


def no_content() -> web.Response:
    return web.Response(status=204)


def error_response(status: int, code: str, message: str = "") -> web.Response:
    return answer({"error": {"code": code, "message": message}}, status=status)


def bad_request(message: str) -> ApiError:
    return ApiError(400, "bad_request", message)


class Clock:
    """Wall time plus an offset that the development switches can move forward."""

    def __init__(self) -> None:
        self.offset = 0.0

    def now(self) -> float:
        return time.time() + self.offset


def iso(ts: float) -> str:
    dt = datetime.datetime.fromtimestamp(ts, tz=datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def new_id() -> str:
    return str(uuid.uuid4())


def new_token() -> str:
    return secrets.token_urlsafe(32)


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def same_secret(a: str, b: str) -> bool:
    return hmac.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


def normalize_username(text: str) -> str:
    text = text.strip().lower()
    if text.startswith("@"):
        text = text[1:]
    return text


async def json_body(request: web.Request, required: bool = True) -> dict:
    raw = await request.read()
    if not raw.strip():
        if required:
            raise bad_request("a JSON object is required")
        return {}
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise bad_request("the body is not valid JSON")
    if not isinstance(value, dict):
        raise bad_request("the body must be a JSON object")
    return value


def get_str(body: dict, key: str, required: bool = True, max_len: int = 4096) -> Optional[str]:
    value = body.get(key)
    if value is None:
        if required:
            raise bad_request(f"{key} is required")
        return None
    if not isinstance(value, str):
        raise bad_request(f"{key} must be text")
    if len(value) > max_len:
        raise bad_request(f"{key} is too long")
    return value


def get_int(body: dict, key: str, required: bool = True, low: int = 0,
            high: int = 2 ** 53) -> Optional[int]:
    value = body.get(key)
    if value is None:
        if required:
            raise bad_request(f"{key} is required")
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        raise bad_request(f"{key} must be an integer")
    value = int(value)
    if not low <= value <= high:
        raise bad_request(f"{key} is out of range")
    return value


def get_base64(body: dict, key: str, required: bool = True, max_len: int = 1 << 20) -> Optional[str]:
    """Standard Base64 text, checked strictly and kept as sent."""
    text = get_str(body, key, required, max_len)
    if text is None:
        return None
    try:
        decoded = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise bad_request(f"{key} must be standard Base64")
    if not decoded:
        raise bad_request(f"{key} must not be empty")
    return text


def display_name(text: Optional[str]) -> str:
    name = (text or "").strip()
    if not 1 <= len(name.encode("utf-16-le")) // 2 <= 64:
        raise ApiError(400, "invalid_display_name", "Display name must be 1–64 characters")
    return name


def mask_destination(channel: str, value: str) -> str:
    if channel == "phone":
        return "•" * max(len(value) - 4, 0) + value[-4:]
    local, _, domain = value.partition("@")
    return (local[:1] + "***@" + domain) if local else value


async def read_limited(request: web.Request, limit: int) -> bytes:
    if request.content_length is not None and request.content_length > limit:
        raise ApiError(413, "too_large", "The upload is too large")
    chunks = []
    size = 0
    async for chunk in request.content.iter_chunked(65536):
        size += len(chunk)
        if size > limit:
            raise ApiError(413, "too_large", "The upload is too large")
        chunks.append(chunk)
    return b"".join(chunks)
