from conftest import b64


async def test_bundle_hands_out_each_one_time_key_once(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        await c.upload_keys(bob, one_time=3)
        seen = []
        for _ in range(3):
            bundle = await c.ok("GET", f"/v1/keys/prekeys/{bob.username.upper()}", token=alice.token)
            seen.append(bundle["one_time_prekey"]["key_id"])
        assert seen == [1, 2, 3]
        assert bundle["user"] == {"id": bob.id, "username": bob.username, "display_name": bob.display_name}
        assert bundle["device"] == {"id": bob.device_id}
        assert bundle["signed_prekey"] == {"key_id": 1, "public_key": b64(b"s" * 33), "signature": b64(b"S" * 64)}
        assert bundle["kyber_prekey"]["signature"] == b64(b"K" * 64)
        assert isinstance(bundle["registration_id"], int) and bundle["identity_key"]
        empty = await c.ok("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        assert "one_time_prekey" not in empty and empty["signed_prekey"]["key_id"] == 1


async def test_identity_key_and_unknown_users(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        reply = await c.call("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        assert (reply.status, reply.code) == (404, "prekeys_unavailable")
        await c.upload_keys(bob)
        identity = await c.ok("GET", f"/v1/keys/identity/{bob.username}", token=alice.token)
        bundle = await c.ok("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        assert identity == {"identity_key": bundle["identity_key"]}
        for path in ("/v1/keys/prekeys/nobody_here_x", "/v1/keys/identity/nobody_here_x"):
            reply = await c.call("GET", path, token=alice.token)
            assert (reply.status, reply.code) == (404, "user_not_found")
        assert (await c.call("GET", f"/v1/keys/identity/{bob.username}")).status == 401


async def test_newest_device_speaks_for_the_user(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        await c.upload_keys(bob)
        second = await c.link_code_device(bob)
        await c.upload_keys(second, one_time=1)
        bundle = await c.ok("GET", f"/v1/keys/prekeys/{bob.username}", token=alice.token)
        assert bundle["device"]["id"] == second.device_id


async def test_prekey_upload_checks_its_forms(svc):
    async with svc.client() as c:
        user = await c.register()
        good = {"key_id": 1, "public_key": b64(b"p" * 33), "signature": b64(b"s" * 64)}
        for body in (
            {"keys": [], "signed_prekey": good},
            {"keys": [], "signed_prekey": good, "kyber_prekey": {**good, "signature": "%%"}},
            {"keys": [{"key_id": "1", "public_key": b64(b"x")}], "signed_prekey": good, "kyber_prekey": good},
            {"keys": {"key_id": 1}, "signed_prekey": good, "kyber_prekey": good},
        ):
            reply = await c.call("POST", "/v1/keys/prekeys", body, token=user.token)
            assert (reply.status, reply.code) == (400, "bad_request"), body
