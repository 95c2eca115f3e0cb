"""The REST interface under /v1/ and the WebSocket at /v1/ws."""

import asyncio
import json
import secrets
import sys
from dataclasses import dataclass, field
from typing import Optional

from aiohttp import WSMsgType, web

from . import admin, downloads
from .hub import DEFAULT_QUEUE_BYTES, Connection, Hub
from .oauth import FakeGoogle
from .storage import Storage
from .util import (
    JSON_LIMIT, USERNAME_RE, ApiError, Clock, answer, bad_request, display_name, error_response,
    get_base64, get_int, get_str, iso, json_body, mask_destination, new_id, new_token, no_content,
    normalize_username, read_limited, same_secret, sha256_hex,
)

CHALLENGE_LIFETIME = 600
CHALLENGE_ATTEMPTS = 5
PROOF_LIFETIME = 900
LINK_CODE_LIFETIME = 300
LINK_PREFIX = "velmor:link:"
AVATAR_LIMIT = 2097152
MAX_ONE_TIME_PREKEYS = 200
MAX_MEMBERS_PER_CREATE = 1000
DOWNLOAD_CHUNK = 256 * 1024


@dataclass
class Config:
    base_url: str = "https://127.0.0.1"
    dev: bool = False
    allow_open_register: bool = True
    oauth_client_ids: tuple = ("velmor-dev.apps.googleusercontent.com",)
    max_upload_bytes: int = 100 * 1024 * 1024
    max_backup_bytes: int = 256 * 1024 * 1024
    show_codes: bool = False  # print each one-time code on the console (development mode only)
    socket_queue_bytes: int = DEFAULT_QUEUE_BYTES  # a WebSocket further behind than this is dropped


@dataclass
class Caller:
    user: object
    device: object

    @property
    def user_id(self) -> str:
        return self.user["id"]

    @property
    def device_id(self) -> str:
        return self.device["id"]


class Service:
    def __init__(self, config: Config, storage: Storage):
        self.config = config
        self.storage = storage
        self.clock = Clock()
        self.hub = Hub()
        self.switches = admin.DevSwitches(config.dev)
        self.downloads = downloads.Downloads()
        self.google = FakeGoogle(self)
        # Development mode: the last one-time code per destination, for /_dev/codes.
        self.dev_codes = {}

    # --- authentication ---

    def authenticate(self, request: web.Request) -> Caller:
        header = request.headers.get("Authorization", "")
        scheme, _, token = header.partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token:
            raise ApiError(401, "unauthorized", "Sign-in required")
        token_hash = sha256_hex(token)
        device = self.storage.device_by_token_hash(token_hash)
        if device is None or not same_secret(device["token_hash"], token_hash):
            raise ApiError(401, "unauthorized", "Sign-in required")
        refusal = self.switches.refusal(device["user_id"])
        if refusal is not None:
            raise refusal
        user = self.storage.user(device["user_id"])
        if user is None:
            raise ApiError(401, "unauthorized", "Sign-in required")
        self.storage.run("UPDATE devices SET last_seen = ? WHERE id = ?", (self.clock.now(), device["id"]))
        return Caller(user=user, device=device)

    # --- account proofs, devices ---

    def issue_proof(self, kind: str, value: str, masked: str) -> str:
        token = new_token()
        self.storage.run(
            "INSERT INTO proofs(token_hash, type, value, masked, expires_at) VALUES (?, ?, ?, ?, ?)",
            (sha256_hex(token), kind, value, masked, self.clock.now() + PROOF_LIFETIME))
        return token

    def find_proof(self, token: str):
        row = self.storage.one("SELECT * FROM proofs WHERE token_hash = ?", (sha256_hex(token),))
        if row is None or row["expires_at"] <= self.clock.now():
            raise ApiError(401, "invalid_proof", "The verification expired. Verify again.")
        return row

    def spend_proof(self, proof) -> None:
        self.storage.run("DELETE FROM proofs WHERE token_hash = ?", (proof["token_hash"],))

    def create_device(self, user_id: str, body: dict) -> tuple:
        name = (get_str(body, "device_name", required=False, max_len=64) or "").strip() or "device"
        identity = get_base64(body, "identity_public_key", max_len=4096)
        registration_id = get_int(body, "registration_id", low=1, high=16383)
        token = new_token()
        device_id = new_id()
        now = self.clock.now()
        self.storage.run(
            "INSERT INTO devices(id, user_id, name, token_hash, identity_key, registration_id, "
            "created_at, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (device_id, user_id, name, sha256_hex(token), identity, registration_id, now, now))
        return device_id, name, token

    def sign_in_answer(self, user_id: str, device_id: str, name: str, token: str) -> dict:
        user = self.storage.user(user_id)
        return {
            "user": {"id": user["id"], "username": user["username"], "display_name": user["display_name"]},
            "device": {"id": device_id, "name": name},
            "device_token": token,
        }

    # --- conversations ---

    def conversation_json(self, conv, viewer_id: str) -> dict:
        out = {"id": conv["id"], "type": conv["type"]}
        if conv["type"] != "dm":
            out["title"] = conv["title"]
        role = self.storage.value(
            "SELECT role FROM members WHERE conversation_id = ? AND user_id = ?", (conv["id"], viewer_id))
        if conv["type"] == "dm":
            peer = self.storage.one(
                "SELECT u.id, u.username, u.display_name FROM members m JOIN users u ON u.id = m.user_id "
                "WHERE m.conversation_id = ? AND m.user_id != ?", (conv["id"], viewer_id))
            if peer is not None:
                out["peer"] = {"id": peer["id"], "username": peer["username"],
                               "display_name": peer["display_name"]}
        out["role"] = role
        out["has_avatar"] = conv["avatar"] is not None
        out["created_at"] = iso(conv["created_at"])
        out["updated_at"] = iso(conv["updated_at"])
        return out

    def member_of(self, conversation_id: str, user_id: str):
        row = self.storage.membership(conversation_id, user_id)
        if row is None:
            # Unknown and foreign conversations look the same.
            raise ApiError(403, "forbidden", "You are not a member of this conversation")
        return row

    def require_manager(self, conversation_id: str, user_id: str):
        row = self.member_of(conversation_id, user_id)
        if row["type"] == "dm":
            raise ApiError(403, "forbidden", "One-to-one chats have no members to manage")
        if row["role"] not in ("owner", "admin"):
            raise ApiError(403, "forbidden", "Only owners and admins can do that")
        return row

    def users_for_usernames(self, names: list, exclude: str) -> list:
        seen, out = set(), []
        for raw in names:
            if not isinstance(raw, str):
                raise bad_request("member_usernames must be a list of text")
            name = normalize_username(raw)
            user = self.storage.user_by_username(name)
            if user is None:
                raise ApiError(404, "user_not_found", f"No user @{name}")
            if user["id"] != exclude and user["id"] not in seen:
                seen.add(user["id"])
                out.append(user["id"])
        return out

    def touch(self, conversation_id: str) -> None:
        self.storage.run("UPDATE conversations SET updated_at = ? WHERE id = ?",
                         (self.clock.now(), conversation_id))

    def remove_membership(self, conversation_id: str, user_id: str) -> None:
        """Drops a member; an empty conversation goes, an ownerless one gets its earliest member as owner."""
        self.storage.run("DELETE FROM members WHERE conversation_id = ? AND user_id = ?",
                         (conversation_id, user_id))
        self.settle_conversation(conversation_id)

    def settle_conversation(self, conversation_id: str) -> None:
        conv = self.storage.one("SELECT type FROM conversations WHERE id = ?", (conversation_id,))
        if conv is None:
            return
        if not self.storage.member_ids(conversation_id):
            self.storage.run("DELETE FROM conversations WHERE id = ?", (conversation_id,))
            return
        if conv["type"] != "dm" and self.storage.value(
                "SELECT 1 FROM members WHERE conversation_id = ? AND role = 'owner'", (conversation_id,)) is None:
            heir = self.storage.value(
                "SELECT position FROM members WHERE conversation_id = ? "
                "ORDER BY role = 'admin' DESC, position LIMIT 1", (conversation_id,))
            self.storage.run("UPDATE members SET role = 'owner' WHERE position = ?", (heir,))


def _error_middleware():
    @web.middleware
    async def errors(request: web.Request, handler):
        try:
            return await handler(request)
        except ApiError as exc:
            return error_response(exc.status, exc.code, exc.message)
        except web.HTTPException as exc:
            if exc.status < 400:
                raise
            code = {404: "not_found", 405: "method_not_allowed", 413: "too_large"}.get(exc.status, "http_error")
            return error_response(exc.status, code, exc.reason)
        except Exception as exc:  # noqa: BLE001 - a fault must answer 500, not drop the connection
            print(f"velmor-dev-service: internal error {type(exc).__name__}", file=sys.stderr, flush=True)
            return error_response(500, "internal", "Internal error")
    return errors


def build_routes(svc: Service) -> web.RouteTableDef:
    r = web.RouteTableDef()
    st = svc.storage
    cfg = svc.config

    # ---------- sign-in ----------

    @r.get("/v1/auth/config")
    async def auth_config(request):
        return answer({
            "allow_open_register": cfg.allow_open_register,
            "oauth_enabled": bool(cfg.oauth_client_ids),
            "oauth_providers": ["google"] if cfg.oauth_client_ids else [],
            "phone_otp": True,
        })

    @r.post("/v1/auth/start")
    async def auth_start(request):
        body = await json_body(request)
        channel = get_str(body, "channel", max_len=16)
        destination = (get_str(body, "destination", max_len=320) or "").strip()
        if channel == "email":
            local, at, domain = destination.partition("@")
            if not at or not local or "." not in domain or " " in destination:
                raise ApiError(400, "invalid_destination", "Enter a valid email address")
            destination = destination.lower()
        elif channel == "phone":
            digits = "".join(ch for ch in destination if ch.isdigit() and ch.isascii())
            if not 8 <= len(digits) <= 15:
                raise ApiError(400, "invalid_destination", "Enter a phone number with 8–15 digits")
            destination = "+" + digits
        else:
            raise bad_request("channel must be email or phone")
        challenge_id = new_id()
        code = f"{secrets.randbelow(1000000):06d}"
        with st.transaction():
            st.run(
                "INSERT INTO challenges(id, channel, destination, masked, code_hash, expires_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                (challenge_id, channel, destination, mask_destination(channel, destination),
                 sha256_hex(challenge_id + ":" + code), svc.clock.now() + CHALLENGE_LIFETIME))
        # Nothing is sent anywhere; development mode hands the code back instead.
        out = {"challenge_id": challenge_id, "channel": channel, "expires_in": CHALLENGE_LIFETIME}
        if cfg.dev:
            out["dev_code"] = code
            svc.dev_codes[destination] = code
            if cfg.show_codes:
                print(f"velmor-dev-service: one-time code {code} for {destination}", file=sys.stderr, flush=True)
        return answer(out)

    @r.post("/v1/auth/verify")
    async def auth_verify(request):
        body = await json_body(request)
        challenge_id = get_str(body, "challenge_id", max_len=64)
        code = (get_str(body, "code", max_len=64) or "").strip()
        with st.transaction():
            row = st.one("SELECT * FROM challenges WHERE id = ?", (challenge_id,))
            if (row is None or row["used"] or row["expires_at"] <= svc.clock.now()
                    or row["attempts"] >= CHALLENGE_ATTEMPTS):
                raise ApiError(400, "challenge_expired", "That code expired. Request a new one.")
            right = same_secret(sha256_hex(challenge_id + ":" + code), row["code_hash"])
            if right:
                st.run("UPDATE challenges SET used = 1 WHERE id = ?", (challenge_id,))
                proof = svc.issue_proof(row["channel"], row["destination"], row["masked"])
            else:
                # Counted in its own commit: the refusal below must not roll it back.
                st.run("UPDATE challenges SET attempts = attempts + 1 WHERE id = ?", (challenge_id,))
        if not right:
            raise ApiError(400, "invalid_code", "That code is not right.")
        return answer({"account_proof": proof, "channel": row["channel"], "expires_in": PROOF_LIFETIME})

    @r.post("/v1/auth/register")
    async def register(request):
        body = await json_body(request)
        username = normalize_username(get_str(body, "username", max_len=64) or "")
        if not USERNAME_RE.match(username):
            raise ApiError(400, "invalid_username",
                           "Usernames are 3–32 characters: a–z, 0–9 and underscore")
        name = display_name(get_str(body, "display_name", max_len=256))
        proof_token = get_str(body, "account_proof", required=False, max_len=256) or ""
        with st.transaction():
            proof = None
            if proof_token:
                proof = svc.find_proof(proof_token)
                if st.one("SELECT 1 FROM bindings WHERE type = ? AND value = ?",
                          (proof["type"], proof["value"])) is not None:
                    raise ApiError(409, "conflict", "An account already uses this " + proof["type"])
            elif not cfg.allow_open_register:
                raise ApiError(403, "proof_required", "Verify an email or phone first")
            if st.user_by_username(username) is not None:
                raise ApiError(409, "conflict", "That username is taken")
            user_id = new_id()
            st.run("INSERT INTO users(id, username, display_name, created_at) VALUES (?, ?, ?, ?)",
                   (user_id, username, name, svc.clock.now()))
            if proof is not None:
                st.run("INSERT INTO bindings(type, value, masked, user_id) VALUES (?, ?, ?, ?)",
                       (proof["type"], proof["value"], proof["masked"], user_id))
                svc.spend_proof(proof)
            device_id, device_name, token = svc.create_device(user_id, body)
        return answer(svc.sign_in_answer(user_id, device_id, device_name, token), status=201)

    @r.post("/v1/auth/devices")
    async def link_by_proof(request):
        body = await json_body(request)
        proof_token = get_str(body, "account_proof", max_len=256) or ""
        if not proof_token:
            raise bad_request("account_proof is required")
        with st.transaction():
            proof = svc.find_proof(proof_token)
            user_id = st.value("SELECT user_id FROM bindings WHERE type = ? AND value = ?",
                               (proof["type"], proof["value"]))
            if user_id is None:
                raise ApiError(404, "account_not_found", "No account uses this " + proof["type"])
            device_id, device_name, token = svc.create_device(user_id, body)
            svc.spend_proof(proof)
        return answer(svc.sign_in_answer(user_id, device_id, device_name, token), status=201)

    @r.post("/v1/auth/devices/link-code")
    async def link_by_code(request):
        body = await json_body(request)
        text = (get_str(body, "link_token", max_len=512) or "").strip()
        if text.lower().startswith(LINK_PREFIX):
            text = text[len(LINK_PREFIX):].strip()
        with st.transaction():
            row = st.one("SELECT * FROM link_codes WHERE token_hash = ?", (sha256_hex(text),))
            if row is None or row["expires_at"] <= svc.clock.now() or not text:
                raise ApiError(400, "invalid_link_code", "That link code expired. Make a new one.")
            st.run("DELETE FROM link_codes WHERE token_hash = ?", (row["token_hash"],))
            device_id, device_name, token = svc.create_device(row["user_id"], body)
        return answer(svc.sign_in_answer(row["user_id"], device_id, device_name, token), status=201)

    @r.post("/v1/auth/oauth")
    async def auth_oauth(request):
        body = await json_body(request)
        provider = get_str(body, "provider", max_len=32)
        if not cfg.oauth_client_ids:
            raise ApiError(400, "oauth_not_enabled", "OAuth is not enabled")
        if provider != "google":
            raise ApiError(400, "unsupported_provider", "Only google is offered")
        id_token = get_str(body, "id_token", max_len=8192) or ""
        nonce = get_str(body, "nonce", required=False, max_len=256)
        claims = svc.google.verify_id_token(id_token, nonce) if id_token else None
        if claims is None:
            raise ApiError(401, "invalid_token", "The sign-in token is not valid")
        with st.transaction():
            proof = svc.issue_proof("google", claims["sub"], mask_destination("email", claims["email"]))
        return answer({"account_proof": proof, "provider": "google", "expires_in": PROOF_LIFETIME})

    @r.post("/v1/auth/logout")
    async def logout(request):
        caller = svc.authenticate(request)
        with st.transaction():
            st.run("DELETE FROM devices WHERE id = ?", (caller.device_id,))
        await svc.hub.close_device(caller.device_id)
        return no_content()

    # ---------- account ----------

    def user_json(user) -> dict:
        return {"id": user["id"], "username": user["username"], "display_name": user["display_name"],
                "has_avatar": user["avatar"] is not None}

    @r.get("/v1/me")
    async def me(request):
        caller = svc.authenticate(request)
        bindings = st.all("SELECT type, masked FROM bindings WHERE user_id = ? ORDER BY type", (caller.user_id,))
        devices = st.all("SELECT id, name, last_seen FROM devices WHERE user_id = ? ORDER BY created_at",
                         (caller.user_id,))
        return answer({
            "user": user_json(caller.user),
            "bindings": [{"type": b["type"], "masked": b["masked"]} for b in bindings],
            "devices": [{"id": d["id"], "name": d["name"], "current": d["id"] == caller.device_id,
                         "last_seen": iso(d["last_seen"]) if d["last_seen"] else None} for d in devices],
            "media": {"max_upload_bytes": cfg.max_upload_bytes},
        })

    @r.patch("/v1/me")
    async def patch_me(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        name = display_name(get_str(body, "display_name", max_len=256))
        with st.transaction():
            st.run("UPDATE users SET display_name = ? WHERE id = ?", (name, caller.user_id))
        return answer({"user": user_json(st.user(caller.user_id))})

    @r.delete("/v1/me")
    async def delete_me(request):
        caller = svc.authenticate(request)
        body = await json_body(request, required=False)
        typed = get_str(body, "username", required=False, max_len=256)
        if typed is None or not typed.strip():
            raise ApiError(400, "confirmation_required", "Type your username to confirm")
        if normalize_username(typed) != caller.user["username"]:
            raise ApiError(400, "confirmation_mismatch", "Type your username exactly to delete the account.")
        user_id = caller.user_id
        with st.transaction():
            conversations = [row[0] for row in st.all(
                "SELECT conversation_id FROM members WHERE user_id = ?", (user_id,))]
            st.run("DELETE FROM envelopes WHERE sender_user_id = ?", (user_id,))
            st.run("DELETE FROM users WHERE id = ?", (user_id,))
            for cid in conversations:
                svc.settle_conversation(cid)
        await svc.hub.close_user(user_id)
        return no_content()

    async def put_avatar(request, table: str, row_id: str):
        content_type = request.headers.get("Content-Type", "")
        if not content_type.lower().startswith("image/"):
            raise ApiError(415, "unsupported_media_type", "Pictures must be images")
        data = await read_limited(request, AVATAR_LIMIT)
        if not data:
            raise bad_request("the picture is empty")
        with st.transaction():
            st.run(f"UPDATE {table} SET avatar = ?, avatar_type = ? WHERE id = ?",
                   (data, content_type.split(";")[0].strip(), row_id))

    def avatar_response(row) -> web.Response:
        if row is None or row["avatar"] is None:
            raise ApiError(404, "not_found", "No picture")
        return web.Response(body=row["avatar"], content_type=row["avatar_type"] or "application/octet-stream")

    @r.put("/v1/me/avatar")
    async def upload_avatar(request):
        caller = svc.authenticate(request)
        await put_avatar(request, "users", caller.user_id)
        return no_content()

    @r.delete("/v1/me/avatar")
    async def delete_avatar(request):
        caller = svc.authenticate(request)
        with st.transaction():
            st.run("UPDATE users SET avatar = NULL, avatar_type = NULL WHERE id = ?", (caller.user_id,))
        return no_content()

    @r.get("/v1/users/search")
    async def search(request):
        caller = svc.authenticate(request)
        q = normalize_username(request.query.get("q", ""))
        if len(q) < 2:
            return answer({"users": []})
        rows = st.all(
            "SELECT id, username, display_name FROM users "
            "WHERE id != ? AND (instr(username, ?) > 0 OR instr(lower(display_name), ?) > 0) "
            "ORDER BY username = ? DESC, instr(username, ?) = 1 DESC, username LIMIT 20",
            (caller.user_id, q, q, q, q))
        return answer({"users": [{"id": u["id"], "username": u["username"],
                                  "display_name": u["display_name"]} for u in rows]})

    @r.get("/v1/users/{user_id}/avatar")
    async def user_avatar(request):
        svc.authenticate(request)
        return avatar_response(st.user(request.match_info["user_id"]))

    @r.post("/v1/devices/push-token")
    async def push_token(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        token = (get_str(body, "push_token", max_len=4096) or "").strip()
        if not token:
            raise bad_request("push_token must not be empty")
        with st.transaction():
            st.run("UPDATE devices SET push_token = ? WHERE id = ?", (token, caller.device_id))
        return no_content()

    @r.post("/v1/devices/link-code")
    async def create_link_code(request):
        caller = svc.authenticate(request)
        token = new_token()
        with st.transaction():
            st.run("INSERT INTO link_codes(token_hash, user_id, expires_at) VALUES (?, ?, ?)",
                   (sha256_hex(token), caller.user_id, svc.clock.now() + LINK_CODE_LIFETIME))
        return answer({"link_token": token, "qr_payload": LINK_PREFIX + token,
                       "expires_in": LINK_CODE_LIFETIME}, status=201)

    @r.delete("/v1/devices/{device_id}")
    async def revoke_device(request):
        caller = svc.authenticate(request)
        device_id = request.match_info["device_id"]
        with st.transaction():
            gone = st.run("DELETE FROM devices WHERE id = ? AND user_id = ?", (device_id, caller.user_id))
        if gone.rowcount == 0:
            raise ApiError(404, "not_found", "No such device")
        await svc.hub.close_device(device_id)
        return no_content()

    # ---------- keys ----------

    def key_form(form, key: str, signed: bool) -> dict:
        if not isinstance(form, dict):
            raise bad_request(f"{key} must be an object")
        out = {"key_id": get_int(form, "key_id", low=0, high=2 ** 31 - 1),
               "public_key": get_base64(form, "public_key", max_len=8192)}
        out["signature"] = get_base64(form, "signature", max_len=8192) if signed else None
        return out

    @r.post("/v1/keys/prekeys")
    async def upload_prekeys(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        keys = body.get("keys", [])
        if not isinstance(keys, list) or len(keys) > MAX_ONE_TIME_PREKEYS:
            raise bad_request("keys must be a list of at most 200 pre-keys")
        one_time = [key_form(k, "keys", signed=False) for k in keys]
        signed = key_form(body.get("signed_prekey"), "signed_prekey", signed=True)
        kyber = key_form(body.get("kyber_prekey"), "kyber_prekey", signed=True)
        with st.transaction():
            st.run("DELETE FROM prekeys WHERE device_id = ? AND kind IN ('signed', 'kyber')", (caller.device_id,))
            for kind, form in (("signed", signed), ("kyber", kyber)):
                st.run("INSERT INTO prekeys(device_id, kind, key_id, public_key, signature) "
                       "VALUES (?, ?, ?, ?, ?)",
                       (caller.device_id, kind, form["key_id"], form["public_key"], form["signature"]))
            for form in one_time:
                st.run("INSERT INTO prekeys(device_id, kind, key_id, public_key) VALUES (?, 'one_time', ?, ?) "
                       "ON CONFLICT(device_id, kind, key_id) DO UPDATE SET public_key = excluded.public_key",
                       (caller.device_id, form["key_id"], form["public_key"]))
            st.run("UPDATE devices SET prekeys_at = ? WHERE id = ?", (svc.clock.now(), caller.device_id))
        return no_content()

    def key_owner(request):
        user = st.user_by_username(request.match_info["username"].strip().lower())
        if user is None:
            raise ApiError(404, "user_not_found", "No such user")
        device = st.key_device(user["id"])
        if device is None:
            raise ApiError(404, "prekeys_unavailable", "That user has no keys yet")
        return user, device

    @r.get("/v1/keys/prekeys/{username}")
    async def prekey_bundle(request):
        svc.authenticate(request)
        with st.transaction():
            user, device = key_owner(request)
            keys = {row["kind"]: row for row in st.all(
                "SELECT * FROM prekeys WHERE device_id = ? AND kind IN ('signed', 'kyber')", (device["id"],))}
            # Each fetch hands out, and uses up, one one-time pre-key while any are left.
            one_time = st.one("SELECT * FROM prekeys WHERE device_id = ? AND kind = 'one_time' "
                              "ORDER BY key_id LIMIT 1", (device["id"],))
            if one_time is not None:
                st.run("DELETE FROM prekeys WHERE device_id = ? AND kind = 'one_time' AND key_id = ?",
                       (device["id"], one_time["key_id"]))
        out = {
            "user": {"id": user["id"], "username": user["username"], "display_name": user["display_name"]},
            "device": {"id": device["id"]},
            "identity_key": device["identity_key"],
            "registration_id": device["registration_id"],
        }
        for kind, key in (("signed", "signed_prekey"), ("kyber", "kyber_prekey")):
            if kind in keys:
                row = keys[kind]
                out[key] = {"key_id": row["key_id"], "public_key": row["public_key"], "signature": row["signature"]}
        if one_time is not None:
            out["one_time_prekey"] = {"key_id": one_time["key_id"], "public_key": one_time["public_key"]}
        return answer(out)

    @r.get("/v1/keys/identity/{username}")
    async def identity_key(request):
        svc.authenticate(request)
        _, device = key_owner(request)
        return answer({"identity_key": device["identity_key"]})

    # ---------- conversations ----------

    @r.get("/v1/conversations")
    async def list_conversations(request):
        caller = svc.authenticate(request)
        rows = st.all("SELECT c.* FROM conversations c JOIN members m ON m.conversation_id = c.id "
                      "WHERE m.user_id = ? ORDER BY c.updated_at DESC, c.created_at DESC", (caller.user_id,))
        return answer({"conversations": [svc.conversation_json(c, caller.user_id) for c in rows]})

    @r.post("/v1/conversations/dm")
    async def create_dm(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        peer = st.user_by_username(normalize_username(get_str(body, "peer_username", max_len=64) or ""))
        if peer is None:
            raise ApiError(404, "user_not_found", "No such user")
        if peer["id"] == caller.user_id:
            raise ApiError(400, "invalid_peer", "Pick someone else to chat with")
        dm_key = "|".join(sorted((caller.user_id, peer["id"])))
        status = 200
        with st.transaction():
            conv = st.one("SELECT * FROM conversations WHERE dm_key = ?", (dm_key,))
            if conv is None:
                cid, now = new_id(), svc.clock.now()
                st.run("INSERT INTO conversations(id, type, dm_key, created_at, updated_at) "
                       "VALUES (?, 'dm', ?, ?, ?)", (cid, dm_key, now, now))
                for uid in (caller.user_id, peer["id"]):
                    st.run("INSERT INTO members(conversation_id, user_id, role) VALUES (?, ?, 'member')", (cid, uid))
                conv = st.one("SELECT * FROM conversations WHERE id = ?", (cid,))
                status = 201
        return answer(svc.conversation_json(conv, caller.user_id), status=status)

    async def create_multi(request, kind: str):
        caller = svc.authenticate(request)
        body = await json_body(request)
        title = (get_str(body, "title", max_len=1024) or "").strip()
        if not 1 <= len(title.encode("utf-16-le")) // 2 <= 128:
            raise ApiError(400, "invalid_title", "Names are 1–128 characters")
        names = body.get("member_usernames", [])
        if not isinstance(names, list) or len(names) > MAX_MEMBERS_PER_CREATE:
            raise bad_request("member_usernames must be a list of text")
        with st.transaction():
            member_ids = svc.users_for_usernames(names, exclude=caller.user_id)
            cid, now = new_id(), svc.clock.now()
            st.run("INSERT INTO conversations(id, type, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                   (cid, kind, title, now, now))
            st.run("INSERT INTO members(conversation_id, user_id, role) VALUES (?, ?, 'owner')",
                   (cid, caller.user_id))
            for uid in member_ids:
                st.run("INSERT INTO members(conversation_id, user_id, role) VALUES (?, ?, 'member')", (cid, uid))
            conv = st.one("SELECT * FROM conversations WHERE id = ?", (cid,))
        return answer(svc.conversation_json(conv, caller.user_id), status=201)

    @r.post("/v1/conversations/group")
    async def create_group(request):
        return await create_multi(request, "group")

    @r.post("/v1/conversations/channel")
    async def create_channel(request):
        return await create_multi(request, "channel")

    @r.patch("/v1/conversations/{cid}")
    async def patch_conversation(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        body = await json_body(request)
        svc.require_manager(cid, caller.user_id)
        title = (get_str(body, "title", max_len=1024) or "").strip()
        if not 1 <= len(title.encode("utf-16-le")) // 2 <= 128:
            raise ApiError(400, "invalid_title", "Names are 1–128 characters")
        with st.transaction():
            st.run("UPDATE conversations SET title = ? WHERE id = ?", (title, cid))
        conv = st.one("SELECT * FROM conversations WHERE id = ?", (cid,))
        return answer(svc.conversation_json(conv, caller.user_id))

    def member_json(row) -> dict:
        return {"id": row["id"], "username": row["username"], "display_name": row["display_name"],
                "role": row["role"]}

    @r.get("/v1/conversations/{cid}/members")
    async def list_members(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        svc.member_of(cid, caller.user_id)
        rows = st.all("SELECT u.id, u.username, u.display_name, m.role FROM members m "
                      "JOIN users u ON u.id = m.user_id WHERE m.conversation_id = ? ORDER BY m.position", (cid,))
        return answer({"members": [member_json(row) for row in rows]})

    @r.post("/v1/conversations/{cid}/members")
    async def add_member(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        body = await json_body(request)
        svc.require_manager(cid, caller.user_id)
        user = st.user_by_username(normalize_username(get_str(body, "username", max_len=64) or ""))
        if user is None:
            raise ApiError(404, "user_not_found", "No such user")
        with st.transaction():
            if st.membership(cid, user["id"]) is not None:
                raise ApiError(409, "already_member", "Already a member")
            st.run("INSERT INTO members(conversation_id, user_id, role) VALUES (?, ?, 'member')", (cid, user["id"]))
        return answer({"member": {"id": user["id"], "username": user["username"],
                                  "display_name": user["display_name"], "role": "member"}}, status=201)

    @r.delete("/v1/conversations/{cid}/members/{uid}")
    async def remove_member(request):
        caller = svc.authenticate(request)
        cid, uid = request.match_info["cid"], request.match_info["uid"]
        own = svc.member_of(cid, caller.user_id)
        if own["type"] == "dm":
            raise ApiError(403, "forbidden", "One-to-one chats have no members to manage")
        with st.transaction():
            target = st.membership(cid, uid)
            if target is None:
                raise ApiError(404, "not_found", "Not a member")
            if uid == caller.user_id:
                if own["role"] == "owner":
                    raise ApiError(403, "forbidden", "The owner cannot leave")
            else:
                if own["role"] not in ("owner", "admin"):
                    raise ApiError(403, "forbidden", "Only owners and admins can remove members")
                if target["role"] == "owner":
                    raise ApiError(403, "forbidden", "The owner cannot be removed")
            svc.remove_membership(cid, uid)
        return no_content()

    @r.patch("/v1/conversations/{cid}/members/{uid}")
    async def set_role(request):
        caller = svc.authenticate(request)
        cid, uid = request.match_info["cid"], request.match_info["uid"]
        body = await json_body(request)
        own = svc.member_of(cid, caller.user_id)
        role = get_str(body, "role", max_len=16)
        if own["type"] == "dm" or own["role"] != "owner":
            raise ApiError(403, "forbidden", "Only the owner can change roles")
        if role not in ("admin", "member"):
            raise ApiError(400, "invalid_role", "Roles are admin or member")
        with st.transaction():
            target = st.membership(cid, uid)
            if target is None:
                raise ApiError(404, "not_found", "Not a member")
            if target["role"] == "owner":
                raise ApiError(403, "forbidden", "The owner's role cannot change")
            st.run("UPDATE members SET role = ? WHERE conversation_id = ? AND user_id = ?", (role, cid, uid))
        return no_content()

    @r.put("/v1/conversations/{cid}/avatar")
    async def put_conversation_avatar(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        svc.require_manager(cid, caller.user_id)
        await put_avatar(request, "conversations", cid)
        return no_content()

    @r.delete("/v1/conversations/{cid}/avatar")
    async def delete_conversation_avatar(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        svc.require_manager(cid, caller.user_id)
        with st.transaction():
            st.run("UPDATE conversations SET avatar = NULL, avatar_type = NULL WHERE id = ?", (cid,))
        return no_content()

    @r.get("/v1/conversations/{cid}/avatar")
    async def get_conversation_avatar(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        svc.member_of(cid, caller.user_id)
        return avatar_response(st.one("SELECT avatar, avatar_type FROM conversations WHERE id = ?", (cid,)))

    # ---------- envelopes ----------

    def envelope_json(row) -> dict:
        return {"id": row["id"], "conversation_id": row["conversation_id"],
                "envelope_type": row["envelope_type"], "sender_device_id": row["sender_device_id"],
                "ciphertext": row["ciphertext"], "created_at": iso(row["created_at_ms"] / 1000),
                "created_at_unix_ms": row["created_at_ms"]}

    @r.get("/v1/conversations/{cid}/envelopes")
    async def list_envelopes(request):
        caller = svc.authenticate(request)
        cid = request.match_info["cid"]
        svc.member_of(cid, caller.user_id)
        rows = st.all("SELECT * FROM envelopes WHERE conversation_id = ? ORDER BY seq", (cid,))
        return answer({"envelopes": [envelope_json(row) for row in rows]})

    @r.post("/v1/envelopes")
    async def post_envelope(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        envelope_id = (get_str(body, "id", max_len=128) or "").strip()
        cid = get_str(body, "conversation_id", max_len=128)
        ciphertext = get_base64(body, "ciphertext", max_len=JSON_LIMIT)
        if not envelope_id:
            raise bad_request("id must not be empty")
        with st.transaction():
            member = svc.member_of(cid, caller.user_id)
            if member["type"] == "channel" and member["role"] not in ("owner", "admin"):
                raise ApiError(403, "forbidden", "Only channel admins can post.")
            if st.one("SELECT 1 FROM envelopes WHERE id = ?", (envelope_id,)) is not None:
                raise ApiError(409, "duplicate", "Envelope already stored")
            now_ms = int(svc.clock.now() * 1000)
            st.run("INSERT INTO envelopes(id, conversation_id, envelope_type, sender_user_id, sender_device_id, "
                   "ciphertext, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (envelope_id, cid, member["type"], caller.user_id, caller.device_id, ciphertext, now_ms))
            svc.touch(cid)
            row = st.one("SELECT * FROM envelopes WHERE id = ?", (envelope_id,))
            members = st.member_ids(cid)
        # Queued before any wait, so every socket sees envelopes in the order they were stored.
        svc.hub.send_to_users(members, {
            "type": "envelope", "id": row["id"], "conversation_id": cid, "envelope_type": row["envelope_type"],
            "sender_device_id": row["sender_device_id"], "ciphertext": row["ciphertext"],
            "created_at_unix_ms": row["created_at_ms"]})
        out = envelope_json(row)
        del out["ciphertext"]
        return answer(out, status=201)

    # ---------- media and backups ----------

    def put_url(kind: str, blob_id: str) -> str:
        return f"{cfg.base_url}/v1/{kind}/{blob_id}/content"

    @r.post("/v1/media/upload-intent")
    async def media_intent(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        content_type = get_str(body, "content_type", required=False, max_len=255)
        size = get_int(body, "size_hint", low=0)
        if size > cfg.max_upload_bytes:
            raise ApiError(413, "too_large", "The file is too large")
        media_id = new_id()
        with st.transaction():
            st.run("INSERT INTO media(id, owner_id, content_type, max_bytes, status, created_at) "
                   "VALUES (?, ?, ?, ?, 'pending', ?)",
                   (media_id, caller.user_id, content_type, cfg.max_upload_bytes, svc.clock.now()))
        return answer({"media_id": media_id, "put_url": put_url("media", media_id),
                       "max_bytes": cfg.max_upload_bytes, "status": "pending"}, status=201)

    @r.post("/v1/backups/upload-intent")
    async def backup_intent(request):
        caller = svc.authenticate(request)
        body = await json_body(request)
        size = get_int(body, "size_hint", low=0)
        if size > cfg.max_backup_bytes:
            raise ApiError(413, "too_large", "The backup is too large")
        backup_id = new_id()
        with st.transaction():
            st.run("INSERT INTO backups(id, owner_id, max_bytes, status, created_at) VALUES (?, ?, ?, 'pending', ?)",
                   (backup_id, caller.user_id, cfg.max_backup_bytes, svc.clock.now()))
        return answer({"backup_id": backup_id, "put_url": put_url("backups", backup_id),
                       "max_bytes": cfg.max_backup_bytes, "status": "pending"}, status=201)

    async def put_blob(request, table: str):
        caller = svc.authenticate(request)
        blob_id = request.match_info["id"]
        row = st.one(f"SELECT owner_id, status, max_bytes FROM {table} WHERE id = ?", (blob_id,))
        if row is None or row["owner_id"] != caller.user_id:
            raise ApiError(404, "not_found", "No such upload")
        if row["status"] != "pending":
            raise ApiError(409, "already_uploaded", "This upload is complete")
        data = await read_limited(request, row["max_bytes"])
        if not data:
            raise bad_request("the upload is empty")
        with st.transaction():
            done = st.run(f"UPDATE {table} SET content = ?, size = ?, status = 'ready' "
                          "WHERE id = ? AND status = 'pending'", (data, len(data), blob_id))
            if done.rowcount == 0:
                raise ApiError(409, "already_uploaded", "This upload is complete")
        return no_content()

    @r.put("/v1/media/{id}/content")
    async def put_media(request):
        return await put_blob(request, "media")

    @r.put("/v1/backups/{id}/content")
    async def put_backup(request):
        return await put_blob(request, "backups")

    async def stream_blob(request, table: str, rowid: int) -> web.StreamResponse:
        # A piece at a time from the database file: a download never holds the whole item.
        with st.open_content(table, rowid) as blob:
            resp = web.StreamResponse()
            resp.content_type = "application/octet-stream"
            resp.content_length = len(blob)
            await resp.prepare(request)
            try:
                if request.method != "HEAD":
                    while chunk := blob.read(DOWNLOAD_CHUNK):
                        await resp.write(chunk)
                        # A write to a reader that left can succeed without waiting; yield, so its
                        # connection loss arrives before the next piece rather than after all of them.
                        await asyncio.sleep(0)
                await resp.write_eof()
            except ConnectionError:
                pass  # the client went away; aiohttp ends the connection
        return resp

    @r.get("/v1/media/{id}/content")
    async def get_media(request):
        caller = svc.authenticate(request)
        row = st.one("SELECT rowid, owner_id, status FROM media WHERE id = ?", (request.match_info["id"],))
        if row is None or row["status"] != "ready":
            raise ApiError(404, "not_found", "No such media")
        # Only the uploader and people who share a conversation with the uploader may read it.
        if row["owner_id"] != caller.user_id and not st.share_conversation(caller.user_id, row["owner_id"]):
            raise ApiError(403, "forbidden", "No access to this media")
        return await stream_blob(request, "media", row["rowid"])

    @r.get("/v1/backups")
    async def list_backups(request):
        caller = svc.authenticate(request)
        rows = st.all("SELECT id, status, size, created_at FROM backups WHERE owner_id = ? "
                      "ORDER BY created_at DESC, rowid DESC", (caller.user_id,))
        return answer({"backups": [{"backup_id": b["id"], "status": b["status"], "size": b["size"],
                                    "created_at": iso(b["created_at"])} for b in rows]})

    @r.get("/v1/backups/{id}/content")
    async def get_backup(request):
        caller = svc.authenticate(request)
        row = st.one("SELECT rowid, owner_id, status FROM backups WHERE id = ?", (request.match_info["id"],))
        if row is None or row["owner_id"] != caller.user_id or row["status"] != "ready":
            raise ApiError(404, "not_found", "No such backup")
        return await stream_blob(request, "backups", row["rowid"])

    # ---------- WebSocket ----------

    @r.get("/v1/ws")
    async def websocket(request):
        caller = svc.authenticate(request)
        ws = web.WebSocketResponse(max_msg_size=64 * 1024)
        if not ws.can_prepare(request).ok:
            raise bad_request("WebSocket upgrade required")
        conn = Connection(ws, caller.user_id, caller.device_id, transport=request.transport,
                          max_queued_bytes=cfg.socket_queue_bytes)
        svc.hub.add(conn)
        try:
            await ws.prepare(request)
            svc.switches.record(request, 101)
            conn.ready.set()
            if conn.closed:  # revoked or dropped while the upgrade was under way
                await ws.close(code=1008)
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    handle_control(caller, msg.data)
        finally:
            svc.hub.remove(conn)
        return ws

    def handle_control(caller: Caller, text: str) -> None:
        try:
            frame = json.loads(text)
        except ValueError:
            return
        if not isinstance(frame, dict):
            return
        kind, cid = frame.get("type"), frame.get("conversation_id")
        if kind not in ("typing", "receipt") or not isinstance(cid, str):
            return
        if st.user(caller.user_id) is None or st.membership(cid, caller.user_id) is None:
            return
        others = [uid for uid in st.member_ids(cid) if uid != caller.user_id]
        if kind == "typing":
            out = {"type": "typing", "conversation_id": cid, "user_id": caller.user_id}
        else:
            message_id, status = frame.get("message_id"), frame.get("status")
            if not isinstance(message_id, str) or not isinstance(status, str) or len(message_id) > 128 \
                    or len(status) > 32:
                return
            out = {"type": "receipt", "conversation_id": cid, "message_id": message_id, "status": status,
                   "user_id": caller.user_id}
        svc.hub.send_to_users(others, out)

    return r


def make_app(service: Service) -> web.Application:
    app = web.Application(client_max_size=JSON_LIMIT,
                          middlewares=[*service.switches.middlewares(), _error_middleware()])
    app.add_routes(build_routes(service))
    app.add_routes(service.google.routes())
    app.add_routes(admin.routes(service))
    app.add_routes(downloads.routes(service))

    async def close_sockets(_app):
        await service.hub.close_all()
    app.on_shutdown.append(close_sockets)
    app["service"] = service
    return app
