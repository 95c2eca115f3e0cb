import asyncio
import hashlib
import json

import aiohttp
import pytest

from conftest import b64, next_frame, start_service, unique


async def wait_stalled(c, count: int) -> None:
    for _ in range(500):
        if (await c.dev("GET", "stall"))["stalled"] >= count:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the request never reached the stall")


async def test_stall_holds_matching_requests_until_released(svc):
    async with svc.client() as c:
        user = await c.register()
        await c.dev("POST", "stall", {"path": "/v1/me", "method": "get"})
        try:
            held = asyncio.ensure_future(c.call("GET", "/v1/me", token=user.token))
            await wait_stalled(c, 1)
            assert not held.done()
            # Other paths and methods pass meanwhile.
            assert (await c.call("GET", "/v1/conversations", token=user.token)).status == 200
            assert (await c.call("PATCH", "/v1/me", {"display_name": "Still"}, token=user.token)).status == 200
        finally:
            await c.dev("DELETE", "stall")
        assert (await held).status == 200


async def test_fail_switch_answers_instead_of_the_service(svc):
    async with svc.client() as c:
        user = await c.register()
        await c.dev("POST", "fail", {"path": "/v1/me", "status": 500, "body": "<html>down</html>", "count": 2})
        for _ in range(2):
            reply = await c.call("GET", "/v1/me", token=user.token)
            assert reply.status == 500 and reply.raw == b"<html>down</html>"
            assert reply.headers["Content-Type"].startswith("text/plain")
        assert (await c.call("GET", "/v1/me", token=user.token)).status == 200

        error = {"error": {"code": "conflict", "message": "taken"}}
        await c.dev("POST", "fail", {"path": "/v1/envelopes", "method": "POST", "status": 409, "body": error})
        try:
            reply = await c.call("POST", "/v1/envelopes", {"id": "x"}, token=user.token)
            assert (reply.status, reply.json) == (409, error)
            assert (await c.call("GET", "/v1/me", token=user.token)).status == 200
        finally:
            await c.dev("DELETE", "fail")
        assert (await c.call("POST", "/v1/envelopes", {"id": "x"}, token=user.token)).code == "bad_request"


async def test_fail_switch_covers_the_socket_upgrade(svc):
    async with svc.client() as c:
        user = await c.register()
        await c.dev("POST", "fail", {"path": "/v1/ws", "status": 503, "count": 1})
        with pytest.raises(aiohttp.WSServerHandshakeError) as err:
            await c.ws(user)
        assert err.value.status == 503
        ws = await c.ws(user)
        await ws.close()


async def test_drop_sockets(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        sockets = [await c.ws(alice), await c.ws(bob)]
        listed = (await c.dev("GET", "sockets"))["sockets"]
        assert {"user_id": alice.id, "device_id": alice.device_id} in listed
        dropped = (await c.dev("POST", "drop-sockets"))["dropped"]
        assert dropped >= 2
        for ws in sockets:
            msg = await ws.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
        # Reconnecting works and gets envelopes again.
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        ws = await c.ws(bob)
        env = {"id": unique("e"), "conversation_id": dm["id"], "ciphertext": b64(b"x")}
        await c.ok("POST", "/v1/envelopes", env, token=alice.token)
        assert (await next_frame(ws))["id"] == env["id"]
        await ws.close()


@pytest.mark.parametrize("status,code", [(None, "forbidden"), (401, "unauthorized")])
async def test_refuse_a_user(svc, status, code):
    async with svc.client() as c:
        refused, other = await c.register(), await c.register()
        ws = await c.ws(refused)
        body = {"username": refused.username}
        if status:
            body["status"] = status
        await c.dev("POST", "refuse", body)
        try:
            msg = await ws.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
            reply = await c.call("GET", "/v1/me", token=refused.token)
            assert (reply.status, reply.code) == (status or 403, code)
            with pytest.raises(aiohttp.WSServerHandshakeError):
                await c.ws(refused)
            assert (await c.call("GET", "/v1/me", token=other.token)).status == 200
        finally:
            await c.dev("DELETE", "refuse")
        assert (await c.call("GET", "/v1/me", token=refused.token)).status == 200


async def test_request_log_has_no_secrets(svc):
    async with svc.client() as c:
        user = await c.register()
        await c.dev("DELETE", "requests")
        await c.ok("GET", "/v1/users/search?q=a%2Bb%26c", token=user.token)
        await c.call("POST", "/v1/devices/push-token", {"push_token": "secret-push-value"}, token=user.token)
        await c.call("GET", "/v1/me")
        log = (await c.dev("GET", "requests"))["requests"]
        digest = hashlib.sha256(("Bearer " + user.token).encode()).hexdigest()
        assert [(e["method"], e["path"], e["status"], e["auth_sha256"]) for e in log] == [
            ("GET", "/v1/users/search", 200, digest),
            ("POST", "/v1/devices/push-token", 204, digest),
            ("GET", "/v1/me", 401, None),
        ]
        assert log[0]["query"] == "q=a%2Bb%26c"
        text = json.dumps(log)
        assert user.token not in text and "secret-push-value" not in text
        ws = await c.ws(user)
        await ws.close()
        assert (await c.dev("GET", "requests"))["requests"][-1]["status"] == 101


async def test_without_dev_mode_there_are_no_switches_and_no_codes(tmp_path):
    running = start_service(tmp_path / "plain")
    try:
        async with running.client() as c:
            for method, path in (("GET", "/_dev/requests"), ("POST", "/_dev/fail"), ("POST", "/_dev/drop-sockets"),
                                 ("GET", "/_dev/codes")):
                assert (await c.call(method, path, {"status": 500})).status == 404
            start = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": "x@example.test"})
            assert "dev_code" not in start and start["challenge_id"]
    finally:
        out, err = running.stop()
    assert out == "" and err == ""


async def test_codes_switch_gives_the_last_code_per_destination(svc):
    async with svc.client() as c:
        name = unique("codes")
        first = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": f" {name}@Example.test "})
        second = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": f"{name}@example.test"})
        codes = (await c.dev("GET", "codes"))["codes"]
        assert codes[f"{name}@example.test"] == second["dev_code"]
        phone = await c.ok("POST", "/v1/auth/start", {"channel": "phone", "destination": "+1 (555) 123-4567"})
        assert (await c.dev("GET", "codes"))["codes"]["+15551234567"] == phone["dev_code"]
        assert first["dev_code"]


async def test_show_codes_prints_each_code_it_sends(tmp_path):
    running = start_service(tmp_path / "shown", "--dev", "--show-codes")
    try:
        async with running.client() as c:
            start = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": "shown@example.test"})
    finally:
        out, err = running.stop()
    assert out == ""
    assert err == f"velmor-dev-service: one-time code {start['dev_code']} for shown@example.test\n"


async def test_show_codes_needs_dev_mode(tmp_path):
    running = start_service(tmp_path / "hidden", "--show-codes")
    try:
        async with running.client() as c:
            start = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": "hidden@example.test"})
            assert "dev_code" not in start
    finally:
        out, err = running.stop()
    assert out == "" and err == ""
