"""A stand-in for Google's installed-app OAuth: authorization with PKCE (S256) and token exchange.

The ID tokens it issues are HS256 JWTs under a secret only this service holds, so the service can
check them when a client hands one to /v1/auth/oauth.
"""

import base64
import hashlib
import hmac
import json
import re
import urllib.parse
from typing import Optional

from aiohttp import web

from .util import new_token, sha256_hex

AUTH_PATH = "/o/oauth2/v2/auth"
TOKEN_PATH = "/token"
CODE_LIFETIME = 600
ID_TOKEN_LIFETIME = 3600
DEFAULT_EMAIL = "google.user@example.test"
_VERIFIER_RE = re.compile(r"^[A-Za-z0-9\-._~]{43,128}$")
_CHALLENGE_RE = re.compile(r"^[A-Za-z0-9\-_]{43}$")


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def s256(verifier: str) -> str:
    return _b64url(hashlib.sha256(verifier.encode("ascii")).digest())


def subject_for(email: str) -> str:
    return "1" + str(int(hashlib.sha256(email.encode("utf-8")).hexdigest()[:16], 16)).zfill(20)


def _loopback_redirect(uri: str) -> bool:
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return False
    return (parts.scheme == "http" and parts.hostname in ("127.0.0.1", "localhost", "::1")
            and port is not None and not parts.username and not parts.password and not parts.fragment)


def _with_query(uri: str, params: dict) -> str:
    parts = urllib.parse.urlsplit(uri)
    query = parts.query + ("&" if parts.query else "") + urllib.parse.urlencode(params)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


def _page(status: int, text: str) -> web.Response:
    return web.Response(status=status, content_type="text/html",
                        text="<html><body>" + text + "</body></html>")


def _token_error(error: str, description: str) -> web.Response:
    return web.json_response({"error": error, "error_description": description}, status=400,
                             headers={"Cache-Control": "no-store"})


class FakeGoogle:
    def __init__(self, service):
        self.service = service

    @property
    def issuer(self) -> str:
        return self.service.config.base_url

    def _secret(self) -> bytes:
        return self.service.storage.secret("oauth_signing_secret").encode("ascii")

    def sign_id_token(self, claims: dict) -> str:
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT", "kid": "dev"}).encode())
        payload = _b64url(json.dumps(claims, separators=(",", ":")).encode())
        signature = hmac.new(self._secret(), f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{_b64url(signature)}"

    def verify_id_token(self, token: str, nonce: Optional[str]) -> Optional[dict]:
        """The claims of a valid, unexpired token for one of our client ids; None otherwise."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        try:
            header = json.loads(_b64url_decode(parts[0]))
            claims = json.loads(_b64url_decode(parts[1]))
            signature = _b64url_decode(parts[2])
        except (ValueError, UnicodeDecodeError):
            return None
        if not isinstance(header, dict) or header.get("alg") != "HS256" or not isinstance(claims, dict):
            return None
        expected = hmac.new(self._secret(), f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, signature):
            return None
        now = self.service.clock.now()
        exp = claims.get("exp")
        if (claims.get("iss") != self.issuer
                or claims.get("aud") not in self.service.config.oauth_client_ids
                or not isinstance(exp, (int, float)) or exp <= now
                or not isinstance(claims.get("sub"), str) or not isinstance(claims.get("email"), str)):
            return None
        if nonce and claims.get("nonce") != nonce:
            return None
        return claims

    def routes(self) -> web.RouteTableDef:
        r = web.RouteTableDef()

        @r.get(AUTH_PATH)
        async def authorize(request: web.Request):
            q = request.query
            client_id = q.get("client_id", "")
            redirect_uri = q.get("redirect_uri", "")
            if client_id not in self.service.config.oauth_client_ids:
                return _page(401, "Error 401: invalid_client")
            if not _loopback_redirect(redirect_uri):
                return _page(400, "Error 400: redirect_uri_mismatch")
            state = q.get("state")
            settings = self.service.switches.oauth

            def back(params: dict) -> web.Response:
                if state is not None:
                    params["state"] = settings.get("state", state)
                raise web.HTTPFound(_with_query(redirect_uri, params))

            if q.get("response_type") != "code":
                return back({"error": "unsupported_response_type"})
            if "openid" not in q.get("scope", "").split():
                return back({"error": "invalid_scope"})
            challenge = q.get("code_challenge", "")
            if q.get("code_challenge_method") != "S256" or not _CHALLENGE_RE.match(challenge):
                return back({"error": "invalid_request"})
            if settings.get("error"):
                return back({"error": settings["error"]})
            email = settings.get("email") or q.get("login_hint") or DEFAULT_EMAIL
            code = new_token()
            storage = self.service.storage
            with storage.transaction():
                storage.run(
                    "INSERT INTO oauth_codes(code_hash, client_id, redirect_uri, code_challenge, nonce, "
                    "subject, email, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    (sha256_hex(code), client_id, redirect_uri, challenge, q.get("nonce"),
                     subject_for(email), email, self.service.clock.now() + CODE_LIFETIME))
            return back({"code": code})

        @r.post(TOKEN_PATH)
        async def token(request: web.Request):
            if request.content_type != "application/x-www-form-urlencoded":
                return _token_error("invalid_request", "form encoding required")
            form = await request.post()
            if form.get("grant_type") != "authorization_code":
                return _token_error("unsupported_grant_type", "authorization_code only")
            code = form.get("code")
            if not isinstance(code, str) or not code:
                return _token_error("invalid_request", "code missing")
            storage = self.service.storage
            now = self.service.clock.now()
            with storage.transaction():
                row = storage.one("SELECT * FROM oauth_codes WHERE code_hash = ?", (sha256_hex(code),))
                if row is None or row["used"] or row["expires_at"] <= now:
                    return _token_error("invalid_grant", "code unknown, used or expired")
                # A presented code is spent whatever follows, so a verifier cannot be guessed at.
                storage.run("UPDATE oauth_codes SET used = 1 WHERE code_hash = ?", (row["code_hash"],))
            if form.get("client_id") != row["client_id"]:
                return _token_error("invalid_client", "client_id does not match the code")
            if form.get("redirect_uri") != row["redirect_uri"]:
                return _token_error("invalid_grant", "redirect_uri does not match the authorization")
            verifier = form.get("code_verifier")
            if not isinstance(verifier, str) or not _VERIFIER_RE.match(verifier) \
                    or not hmac.compare_digest(s256(verifier), row["code_challenge"]):
                return _token_error("invalid_grant", "code_verifier does not match the challenge")
            claims = {
                "iss": self.issuer, "aud": row["client_id"], "sub": row["subject"],
                "email": row["email"], "email_verified": True,
                "iat": int(now), "exp": int(now) + ID_TOKEN_LIFETIME,
            }
            if row["nonce"]:
                claims["nonce"] = row["nonce"]
            return web.json_response({
                "access_token": new_token(),
                "expires_in": ID_TOKEN_LIFETIME - 1,
                "scope": "openid email profile",
                "token_type": "Bearer",
                "id_token": self.sign_id_token(claims),
            }, headers={"Cache-Control": "no-store"})

        return r
