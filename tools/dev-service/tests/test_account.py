import urllib.parse

import pytest

from conftest import unique

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 64


async def test_display_name_change(svc):
    async with svc.client() as c:
        user = await c.register()
        answer = await c.ok("PATCH", "/v1/me", {"display_name": "  New Name "}, token=user.token)
        assert answer["user"]["display_name"] == "New Name"
        for bad in ("   ", "x" * 65):
            reply = await c.call("PATCH", "/v1/me", {"display_name": bad}, token=user.token)
            assert (reply.status, reply.code) == (400, "invalid_display_name")
        assert (await c.call("PATCH", "/v1/me", {"display_name": "x" * 64}, token=user.token)).status == 200


async def test_avatar_roundtrip_and_limits(svc):
    async with svc.client() as c:
        user, other = await c.register(), await c.register()
        path = f"/v1/users/{user.id}/avatar"
        assert (await c.call("GET", path, token=other.token)).status == 404
        put = await c.call("PUT", "/v1/me/avatar", token=user.token, data=PNG, headers={"Content-Type": "image/png"})
        assert put.status == 204
        got = await c.call("GET", path, token=other.token)
        assert got.status == 200 and got.raw == PNG and got.headers["Content-Type"] == "image/png"
        assert (await c.ok("GET", "/v1/me", token=user.token))["user"]["has_avatar"] is True
        exact = await c.call("PUT", "/v1/me/avatar", token=user.token, data=b"j" * 2097152,
                             headers={"Content-Type": "image/jpeg"})
        assert exact.status == 204
        over = await c.call("PUT", "/v1/me/avatar", token=user.token, data=b"j" * 2097153,
                            headers={"Content-Type": "image/jpeg"})
        assert (over.status, over.code) == (413, "too_large")
        text = await c.call("PUT", "/v1/me/avatar", token=user.token, data=b"hello",
                            headers={"Content-Type": "text/plain"})
        assert text.status == 415
        assert (await c.call("DELETE", "/v1/me/avatar", token=user.token)).status == 204
        assert (await c.call("GET", path, token=other.token)).status == 404
        assert (await c.call("GET", path)).status == 401


async def test_search_decodes_the_query(svc):
    async with svc.client() as c:
        me = await c.register("finder")
        tag = unique("zq")
        a = await c.ok("POST", "/v1/auth/register", {"username": tag + "_alpha", "display_name": "Alpha & Beta",
                                                      **c.device_fields()})
        await c.ok("POST", "/v1/auth/register", {"username": tag + "_omega", "display_name": "C+D",
                                                  **c.device_fields()})

        async def search(raw_query: str):
            return (await c.ok("GET", "/v1/users/search?q=" + raw_query, token=me.token))["users"]

        hits = await search(urllib.parse.quote("@" + tag.upper(), safe=""))
        assert sorted(h["username"] for h in hits) == [tag + "_alpha", tag + "_omega"]
        assert set(hits[0]) == {"id", "username", "display_name"}
        exact = await search(tag + "_alpha")
        assert exact[0]["id"] == a["user"]["id"]
        # "+" and "&" arrive percent-encoded and are matched as themselves.
        assert [h["display_name"] for h in await search("c%2Bd") if h["username"].startswith(tag)] == ["C+D"]
        assert [h["display_name"] for h in await search("alpha%20%26%20beta")
                if h["username"].startswith(tag)] == ["Alpha & Beta"]
        # A plain "+" in a query means a space, as in every form-encoded query.
        assert [h["display_name"] for h in await search("alpha+%26+beta")
                if h["username"].startswith(tag)] == ["Alpha & Beta"]
        assert await search("x") == [] and await search("") == []
        assert all(h["id"] != me.id for h in await search(me.username))
        # The underscore is an ordinary character, not a wildcard.
        assert all("_" in h["username"] for h in await search("__"))


async def test_push_token(svc):
    async with svc.client() as c:
        user = await c.register()
        assert (await c.call("POST", "/v1/devices/push-token", {"push_token": " velmor-dev-windows-x "},
                             token=user.token)).status == 204
        reply = await c.call("POST", "/v1/devices/push-token", {"push_token": "   "}, token=user.token)
        assert reply.status == 400


async def test_revoke_device(svc):
    async with svc.client() as c:
        user = await c.register()
        second = await c.link_code_device(user)
        stranger = await c.register()
        assert (await c.call("DELETE", f"/v1/devices/{second.device_id}", token=stranger.token)).status == 404
        socket = await c.ws(second)
        assert (await c.call("DELETE", f"/v1/devices/{second.device_id}", token=user.token)).status == 204
        msg = await socket.receive(timeout=5)
        assert msg.type.name in ("CLOSE", "CLOSED")
        assert (await c.call("GET", "/v1/me", token=second.token)).status == 401
        me = await c.ok("GET", "/v1/me", token=user.token)
        assert [d["id"] for d in me["devices"]] == [user.device_id]


@pytest.mark.parametrize("typed,code", [(None, "confirmation_required"), ("  ", "confirmation_required"),
                                        ("someone_else", "confirmation_mismatch")])
async def test_delete_account_needs_the_username(svc, typed, code):
    async with svc.client() as c:
        user = await c.register()
        body = None if typed is None else {"username": typed}
        reply = await c.call("DELETE", "/v1/me", body, token=user.token)
        assert (reply.status, reply.code) == (400, code)
        assert (await c.call("GET", "/v1/me", token=user.token)).status == 200


async def test_delete_account_removes_everything(svc):
    async with svc.client() as c:
        user = await c.register(proof=await c.proof("email", unique("gone") + "@example.test"))
        admin, member = await c.register(), await c.register()
        group = await c.ok("POST", "/v1/conversations/group",
                           {"title": "G", "member_usernames": [admin.username, member.username]}, token=user.token)
        await c.ok("PATCH", f"/v1/conversations/{group['id']}/members/{admin.id}", {"role": "admin"},
                   token=user.token)
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": member.username}, token=user.token)
        await c.ok("POST", "/v1/envelopes", {"id": unique("e"), "conversation_id": dm["id"],
                                             "ciphertext": "AQID"}, token=user.token)
        reply = await c.call("DELETE", "/v1/me", {"username": " @" + user.username.upper()}, token=user.token)
        assert reply.status == 204
        assert (await c.call("GET", "/v1/me", token=user.token)).status == 401
        # The admin became the group's owner; the deleted owner's envelopes are gone.
        members = (await c.ok("GET", f"/v1/conversations/{group['id']}/members", token=admin.token))["members"]
        assert {m["id"]: m["role"] for m in members} == {admin.id: "owner", member.id: "member"}
        assert (await c.ok("GET", f"/v1/conversations/{dm['id']}/envelopes", token=member.token))["envelopes"] == []
        # The username is free again.
        again = await c.call("POST", "/v1/auth/register",
                             {"username": user.username, "display_name": "New", **c.device_fields()})
        assert again.status == 201
