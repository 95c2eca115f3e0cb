import asyncio
import json

import aiohttp
import pytest

from conftest import b64, next_frame, no_frame, unique


def envelope(cid: str, payload: bytes = b"sealed") -> dict:
    return {"id": unique("env"), "conversation_id": cid, "ciphertext": b64(payload)}


async def test_post_list_and_duplicate(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        posted = []
        for i, user in enumerate((alice, bob, alice)):
            env = envelope(dm["id"], bytes([i]) * 10)
            reply = await c.call("POST", "/v1/envelopes", env, token=user.token)
            assert reply.status == 201
            answer = reply.json
            assert answer["id"] == env["id"] and answer["sender_device_id"] == user.device_id
            assert answer["envelope_type"] == "dm" and answer["created_at"].endswith("Z")
            posted.append((env, user))
        again = await c.call("POST", "/v1/envelopes", posted[0][0], token=alice.token)
        assert (again.status, again.code) == (409, "duplicate")
        listed = (await c.ok("GET", f"/v1/conversations/{dm['id']}/envelopes", token=bob.token))["envelopes"]
        assert [(e["id"], e["ciphertext"], e["sender_device_id"]) for e in listed] == [
            (env["id"], env["ciphertext"], user.device_id) for env, user in posted]
        assert all(isinstance(e["created_at_unix_ms"], int) for e in listed)


@pytest.mark.parametrize("body", [
    {"conversation_id": "x", "ciphertext": "AQID"},
    {"id": "", "conversation_id": "x", "ciphertext": "AQID"},
    {"id": "e", "ciphertext": "AQID"},
    {"id": "e", "conversation_id": "x", "ciphertext": "not base64"},
    {"id": "e", "conversation_id": "x", "ciphertext": ""},
    {"id": 5, "conversation_id": "x", "ciphertext": "AQID"},
])
async def test_malformed_envelopes(svc, body):
    async with svc.client() as c:
        user = await c.register()
        reply = await c.call("POST", "/v1/envelopes", body, token=user.token)
        assert (reply.status, reply.code) == (400, "bad_request")


async def test_posting_rights(svc):
    async with svc.client() as c:
        owner, admin, member, outsider = [await c.register() for _ in range(4)]
        channel = await c.ok("POST", "/v1/conversations/channel",
                             {"title": "News", "member_usernames": [admin.username, member.username]},
                             token=owner.token)
        group = await c.ok("POST", "/v1/conversations/group",
                           {"title": "Chat", "member_usernames": [member.username]}, token=owner.token)
        await c.ok("PATCH", f"/v1/conversations/{channel['id']}/members/{admin.id}", {"role": "admin"},
                   token=owner.token)
        cases = [(channel, owner, 201), (channel, admin, 201), (channel, member, 403), (channel, outsider, 403),
                 (group, member, 201), (group, outsider, 403)]
        for conv, user, status in cases:
            reply = await c.call("POST", "/v1/envelopes", envelope(conv["id"]), token=user.token)
            assert reply.status == status, (conv["type"], user.username)
            if status == 403:
                assert reply.code == "forbidden"
        unknown = await c.call("POST", "/v1/envelopes", envelope("no-such-conversation"), token=owner.token)
        assert unknown.code == "forbidden"


async def test_fan_out_reaches_every_device_of_every_member(svc):
    async with svc.client() as c:
        alice, bob, carol = await c.register(), await c.register(), await c.register()
        alice2 = await c.link_code_device(alice)
        group = await c.ok("POST", "/v1/conversations/group",
                           {"title": "Fan", "member_usernames": [bob.username]}, token=alice.token)
        sockets = {name: await c.ws(user) for name, user in
                   (("alice", alice), ("alice2", alice2), ("bob", bob), ("carol", carol))}
        envs = [envelope(group["id"], bytes([n]) * 5) for n in range(3)]
        for env in envs:
            await c.ok("POST", "/v1/envelopes", env, token=alice.token)
        for name in ("alice", "alice2", "bob"):
            frames = [await next_frame(sockets[name]) for _ in envs]
            assert [f["id"] for f in frames] == [e["id"] for e in envs], name
            assert list(frames[0]) == ["type", "id", "conversation_id", "envelope_type", "sender_device_id",
                                       "ciphertext", "created_at_unix_ms"]
            assert frames[0]["type"] == "envelope" and frames[0]["envelope_type"] == "group"
            assert frames[0]["sender_device_id"] == alice.device_id
            assert frames[0]["ciphertext"] == envs[0]["ciphertext"]
        # Carol is no member: the first frame she gets is one of her own conversation.
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": carol.username}, token=bob.token)
        await no_frame([sockets["carol"]], c, bob, dm["id"])
        for ws in sockets.values():
            await ws.close()


@pytest.mark.parametrize("kind", ["dm", "group", "channel"])
async def test_frame_names_the_conversation_type(svc, kind):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        if kind == "dm":
            conv = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        else:
            conv = await c.ok("POST", f"/v1/conversations/{kind}",
                              {"title": "T", "member_usernames": [bob.username]}, token=alice.token)
        ws = await c.ws(bob)
        await c.ok("POST", "/v1/envelopes", envelope(conv["id"]), token=alice.token)
        assert (await next_frame(ws))["envelope_type"] == kind
        await ws.close()


async def test_typing_and_receipts_go_to_the_other_members(svc):
    async with svc.client() as c:
        alice, bob, carol = await c.register(), await c.register(), await c.register()
        alice2 = await c.link_code_device(alice)
        group = await c.ok("POST", "/v1/conversations/group",
                           {"title": "Talk", "member_usernames": [bob.username]}, token=alice.token)
        ws_a, ws_a2, ws_b, ws_c = [await c.ws(u) for u in (alice, alice2, bob, carol)]
        await ws_a.send_str(json.dumps({"type": "typing", "conversation_id": group["id"]}))
        assert await next_frame(ws_b) == {"type": "typing", "conversation_id": group["id"], "user_id": alice.id}
        await ws_b.send_str(json.dumps({"type": "receipt", "conversation_id": group["id"],
                                        "message_id": "m-1", "status": "read"}))
        receipt = await next_frame(ws_a)
        assert receipt == {"type": "receipt", "conversation_id": group["id"], "message_id": "m-1",
                           "status": "read", "user_id": bob.id}
        assert (await next_frame(ws_a2))["type"] == "receipt"
        # A non-member's typing, junk and unknown frames go nowhere; the typist's own devices get nothing.
        await ws_c.send_str(json.dumps({"type": "typing", "conversation_id": group["id"]}))
        await ws_b.send_str("not json")
        await ws_b.send_str(json.dumps({"type": "envelope", "conversation_id": group["id"]}))
        await ws_b.send_str(json.dumps({"type": "typing"}))
        await ws_b.send_bytes(b"\x00\x01")
        await no_frame([ws_a, ws_a2, ws_b], c, bob, group["id"])
        for ws in (ws_a, ws_a2, ws_b, ws_c):
            await ws.close()


async def test_socket_needs_a_valid_token(svc):
    async with svc.client() as c:
        with pytest.raises(aiohttp.WSServerHandshakeError) as err:
            await c.session.ws_connect(svc.info["ws_url"], headers={"Authorization": "Bearer nope"})
        assert err.value.status == 401
        with pytest.raises(aiohttp.WSServerHandshakeError):
            await c.session.ws_connect(svc.info["ws_url"])


async def test_envelope_stored_right_after_connect_is_delivered(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        for _ in range(5):
            ws = await c.ws(bob)
            env = envelope(dm["id"])
            await c.ok("POST", "/v1/envelopes", env, token=alice.token)
            assert (await next_frame(ws))["id"] == env["id"]
            await ws.close()
