import os

from conftest import unique


async def upload_media(c, user, data: bytes, content_type="image/png"):
    intent = await c.ok("POST", "/v1/media/upload-intent", {"content_type": content_type, "size_hint": len(data)},
                        token=user.token)
    assert intent["status"] == "pending" and intent["max_bytes"] > 0
    assert intent["put_url"] == c.running.base + f"/v1/media/{intent['media_id']}/content"
    put = await c.call("PUT", f"/v1/media/{intent['media_id']}/content", token=user.token, data=data,
                       headers={"Content-Type": "application/octet-stream"})
    assert put.status == 204
    return intent["media_id"]


async def test_media_roundtrip_and_access(svc):
    async with svc.client() as c:
        alice, bob, stranger = await c.register(), await c.register(), await c.register()
        await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        data = os.urandom(70000)
        media_id = await upload_media(c, alice, data)
        path = f"/v1/media/{media_id}/content"
        for user in (alice, bob):
            got = await c.call("GET", path, token=user.token)
            assert got.status == 200 and got.raw == data
        assert (await c.call("GET", path, token=stranger.token)).status == 403
        assert (await c.call("GET", path)).status == 401
        assert (await c.call("GET", "/v1/media/unknown/content", token=alice.token)).status == 404
        again = await c.call("PUT", path, token=alice.token, data=b"x")
        assert (again.status, again.code) == (409, "already_uploaded")


async def test_media_upload_rules(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        only_size = await c.ok("POST", "/v1/media/upload-intent", {"size_hint": 3}, token=alice.token)
        path = f"/v1/media/{only_size['media_id']}/content"
        # Only the one who asked for the slot fills it, and not with nothing.
        assert (await c.call("PUT", path, token=bob.token, data=b"abc")).status == 404
        assert (await c.call("PUT", path, token=alice.token, data=b"")).status == 400
        # Not downloadable before its content arrived.
        assert (await c.call("GET", path, token=alice.token)).status == 404
        limit = (await c.ok("GET", "/v1/me", token=alice.token))["media"]["max_upload_bytes"]
        big = await c.call("POST", "/v1/media/upload-intent", {"size_hint": limit + 1}, token=alice.token)
        assert (big.status, big.code) == (413, "too_large")
        bad = await c.call("POST", "/v1/media/upload-intent", {"size_hint": "3"}, token=alice.token)
        assert bad.status == 400


async def test_backups_belong_to_their_account(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        alice_phone = await c.link_code_device(alice)
        blob = os.urandom(5000)
        intent = await c.ok("POST", "/v1/backups/upload-intent", {"size_hint": len(blob)}, token=alice.token)
        assert intent["put_url"].endswith(f"/v1/backups/{intent['backup_id']}/content")
        listed = (await c.ok("GET", "/v1/backups", token=alice.token))["backups"]
        assert listed == [{"backup_id": intent["backup_id"], "status": "pending", "size": None,
                           "created_at": listed[0]["created_at"]}]
        path = f"/v1/backups/{intent['backup_id']}/content"
        assert (await c.call("GET", path, token=alice.token)).status == 404
        assert (await c.call("PUT", path, token=bob.token, data=blob)).status == 404
        assert (await c.call("PUT", path, token=alice.token, data=blob)).status == 204
        listed = (await c.ok("GET", "/v1/backups", token=alice_phone.token))["backups"]
        assert listed[0]["status"] == "ready" and listed[0]["size"] == len(blob)
        assert listed[0]["created_at"].endswith("Z")
        # Another device of the same account restores it; another account cannot see it.
        got = await c.call("GET", path, token=alice_phone.token)
        assert got.status == 200 and got.raw == blob
        assert (await c.call("GET", path, token=bob.token)).status == 404
        assert (await c.ok("GET", "/v1/backups", token=bob.token))["backups"] == []
        second = await c.ok("POST", "/v1/backups/upload-intent", {"size_hint": 1}, token=alice.token)
        listed = (await c.ok("GET", "/v1/backups", token=alice.token))["backups"]
        assert [b["backup_id"] for b in listed] == [second["backup_id"], intent["backup_id"]]
