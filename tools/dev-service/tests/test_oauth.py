import base64
import hashlib
import secrets
import urllib.parse

import pytest

from conftest import User, unique

CLIENT_ID = "velmor-dev.apps.googleusercontent.com"
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._"


def nonce(n: int) -> str:
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


def challenge_of(verifier: str) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class Flow:
    def __init__(self, port: int = 53123):
        self.verifier = nonce(48)
        self.state = nonce(24)
        self.redirect_uri = f"http://127.0.0.1:{port}/"

    def auth_query(self, **changes) -> str:
        params = {"client_id": CLIENT_ID, "redirect_uri": self.redirect_uri, "response_type": "code",
                  "scope": "openid email profile", "code_challenge": challenge_of(self.verifier),
                  "code_challenge_method": "S256", "state": self.state}
        params.update(changes)
        return urllib.parse.urlencode({k: v for k, v in params.items() if v is not None})

    async def authorize(self, c, **changes) -> dict:
        """What the browser brings back to the loopback listener."""
        reply = await c.call("GET", "/o/oauth2/v2/auth?" + self.auth_query(**changes))
        assert reply.status == 302, reply.status
        location = reply.headers["Location"]
        assert location.startswith(self.redirect_uri + "?")
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))

    async def exchange(self, c, code: str, **changes):
        form = {"client_id": CLIENT_ID, "code": code, "code_verifier": self.verifier,
                "grant_type": "authorization_code", "redirect_uri": self.redirect_uri}
        form.update(changes)
        return await c.call("POST", "/token", data=urllib.parse.urlencode(form).encode(),
                            headers={"Content-Type": "application/x-www-form-urlencoded"})


async def google_proof(c, email: str) -> str:
    await c.dev("POST", "oauth", {"email": email})
    try:
        flow = Flow()
        back = await flow.authorize(c)
        token = (await flow.exchange(c, back["code"])).json["id_token"]
    finally:
        await c.dev("DELETE", "oauth")
    answer = await c.ok("POST", "/v1/auth/oauth", {"provider": "google", "id_token": token})
    return answer["account_proof"]


async def test_google_sign_in_then_register_then_link(svc):
    async with svc.client() as c:
        flow = Flow()
        back = await flow.authorize(c)
        assert back["state"] == flow.state and back["code"]
        reply = await flow.exchange(c, back["code"])
        assert reply.status == 200 and reply.headers["Cache-Control"] == "no-store"
        tokens = reply.json
        assert tokens["token_type"] == "Bearer" and tokens["id_token"].count(".") == 2
        answer = await c.ok("POST", "/v1/auth/oauth", {"provider": "google", "id_token": tokens["id_token"]})
        assert answer["provider"] == "google"
        # An unknown Google account has no account yet: linking says so, registering makes one.
        proof = answer["account_proof"]
        link = await c.call("POST", "/v1/auth/devices", {"account_proof": proof, **c.device_fields()})
        assert (link.status, link.code) == (404, "account_not_found")
        email = unique("g") + "@gmail.test"
        user = await c.register(proof=await google_proof(c, email))
        me = await c.ok("GET", "/v1/me", token=user.token)
        assert me["bindings"] == [{"type": "google", "masked": email[0] + "***@gmail.test"}]
        linked = User(await c.ok("POST", "/v1/auth/devices",
                                 {"account_proof": await google_proof(c, email), **c.device_fields()}))
        assert linked.id == user.id


async def test_code_is_single_use(svc):
    async with svc.client() as c:
        flow = Flow()
        code = (await flow.authorize(c))["code"]
        assert (await flow.exchange(c, code)).status == 200
        again = await flow.exchange(c, code)
        assert (again.status, again.json["error"]) == (400, "invalid_grant")


@pytest.mark.parametrize("change,error,spent", [
    ({"code_verifier": "x" * 48}, "invalid_grant", True),
    ({"code_verifier": "short"}, "invalid_grant", True),
    ({"code_verifier": None}, "invalid_grant", True),
    ({"redirect_uri": "http://127.0.0.1:53124/"}, "invalid_grant", True),
    ({"client_id": "someone-else"}, "invalid_client", True),
    ({"grant_type": "password"}, "unsupported_grant_type", False),
])
async def test_token_exchange_checks_pkce_and_redirect(svc, change, error, spent):
    async with svc.client() as c:
        flow = Flow()
        code = (await flow.authorize(c))["code"]
        form_change = {k: v for k, v in change.items() if v is not None}
        if None in change.values():
            form = {"client_id": CLIENT_ID, "code": code, "grant_type": "authorization_code",
                    "redirect_uri": flow.redirect_uri}
            reply = await c.call("POST", "/token", data=urllib.parse.urlencode(form).encode(),
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
        else:
            reply = await flow.exchange(c, code, **form_change)
        assert (reply.status, reply.json["error"]) == (400, error)
        # A refused exchange of a known code spends it.
        assert (await flow.exchange(c, code)).status == (400 if spent else 200)


async def test_token_needs_form_encoding(svc):
    async with svc.client() as c:
        reply = await c.call("POST", "/token", {"code": "x"})
        assert (reply.status, reply.json["error"]) == (400, "invalid_request")


@pytest.mark.parametrize("change,error", [
    ({"code_challenge_method": "plain"}, "invalid_request"),
    ({"code_challenge": None}, "invalid_request"),
    ({"response_type": "token"}, "unsupported_response_type"),
    ({"scope": "email"}, "invalid_scope"),
])
async def test_authorization_errors_go_back_to_the_redirect(svc, change, error):
    async with svc.client() as c:
        flow = Flow()
        back = await flow.authorize(c, **change)
        assert back == {"error": error, "state": flow.state}


@pytest.mark.parametrize("change,status", [
    ({"client_id": "unknown"}, 401),
    ({"redirect_uri": "https://evil.test/"}, 400),
    ({"redirect_uri": "http://127.0.0.1/"}, 400),
    ({"redirect_uri": None}, 400),
])
async def test_bad_client_or_redirect_never_redirects(svc, change, status):
    async with svc.client() as c:
        reply = await c.call("GET", "/o/oauth2/v2/auth?" + Flow().auth_query(**change))
        assert reply.status == status and "Location" not in reply.headers


async def test_switches_for_denied_and_wrong_state(svc):
    async with svc.client() as c:
        flow = Flow()
        await c.dev("POST", "oauth", {"error": "access_denied"})
        try:
            assert await flow.authorize(c) == {"error": "access_denied", "state": flow.state}
            await c.dev("POST", "oauth", {"error": "", "state": "other-state"})
            back = await flow.authorize(c)
            assert back["state"] == "other-state" and back["code"]
        finally:
            await c.dev("DELETE", "oauth")


async def test_service_checks_the_id_token(svc):
    async with svc.client() as c:
        flow = Flow()
        back = await flow.authorize(c, nonce="n-123")
        token = (await flow.exchange(c, back["code"])).json["id_token"]
        header, payload, signature = token.split(".")
        forged = header + "." + payload[:-2] + ("AA" if not payload.endswith("AA") else "BB") + "." + signature
        for body, status, code in (
            ({"provider": "google", "id_token": forged}, 401, "invalid_token"),
            ({"provider": "google", "id_token": "a.b.c"}, 401, "invalid_token"),
            ({"provider": "google", "id_token": ""}, 401, "invalid_token"),
            ({"provider": "google", "id_token": token, "nonce": "other"}, 401, "invalid_token"),
            ({"provider": "apple", "id_token": token}, 400, "unsupported_provider"),
        ):
            reply = await c.call("POST", "/v1/auth/oauth", body)
            assert (reply.status, reply.code) == (status, code), body
        good = await c.ok("POST", "/v1/auth/oauth", {"provider": "google", "id_token": token, "nonce": "n-123"})
        assert good["account_proof"]
        await c.dev("POST", "clock", {"advance_seconds": 3601})
        late = await c.call("POST", "/v1/auth/oauth", {"provider": "google", "id_token": token})
        assert late.code == "invalid_token"
