import pytest

from conftest import User, b64, unique


async def test_auth_config(svc):
    async with svc.client() as c:
        assert await c.ok("GET", "/v1/auth/config") == {
            "allow_open_register": True, "oauth_enabled": True, "oauth_providers": ["google"], "phone_otp": True}


@pytest.mark.parametrize("channel,destination,ok", [
    ("email", "  Someone@Example.test ", True),
    ("email", "nobody", False),
    ("email", "a@", False),
    ("phone", "+1 (555) 123-4567", True),
    ("phone", "1234567", False),
    ("phone", "1234567890123456", False),
    ("pigeon", "x@y.z", False),
])
async def test_code_start_checks_the_destination(svc, channel, destination, ok):
    async with svc.client() as c:
        reply = await c.call("POST", "/v1/auth/start", {"channel": channel, "destination": destination})
        if ok:
            assert reply.status == 200
            body = reply.json
            assert body["channel"] == channel and body["expires_in"] == 600
            assert len(body["dev_code"]) == 6 and body["dev_code"].isdigit()
        else:
            assert reply.status == 400


async def test_wrong_codes_burn_the_challenge(svc):
    async with svc.client() as c:
        start = await c.ok("POST", "/v1/auth/start", {"channel": "email", "destination": unique() + "@x.test"})
        wrong = "000000" if start["dev_code"] != "000000" else "111111"
        for _ in range(5):
            reply = await c.call("POST", "/v1/auth/verify", {"challenge_id": start["challenge_id"], "code": wrong})
            assert (reply.status, reply.code) == (400, "invalid_code")
        # After five misses even the right code is refused.
        reply = await c.call("POST", "/v1/auth/verify",
                             {"challenge_id": start["challenge_id"], "code": start["dev_code"]})
        assert (reply.status, reply.code) == (400, "challenge_expired")


async def test_code_is_single_use_and_trimmed(svc):
    async with svc.client() as c:
        start = await c.ok("POST", "/v1/auth/start", {"channel": "phone", "destination": "+44 20 7946 0958"})
        body = {"challenge_id": start["challenge_id"], "code": " " + start["dev_code"] + " "}
        verify = await c.ok("POST", "/v1/auth/verify", body)
        assert verify["account_proof"] and verify["channel"] == "phone"
        assert (await c.call("POST", "/v1/auth/verify", body)).code == "challenge_expired"


async def test_register_answer_and_profile(svc):
    async with svc.client() as c:
        proof = await c.proof("email", "Reg.Person@Example.test")
        name = unique("reg")
        reply = await c.call("POST", "/v1/auth/register", {
            "username": "  @" + name.upper() + " ", "display_name": " Reg Person ",
            "account_proof": proof, **c.device_fields()})
        assert reply.status == 201
        answer = reply.json
        assert list(answer) == ["user", "device", "device_token"]
        assert answer["user"]["username"] == name and answer["user"]["display_name"] == "Reg Person"
        me = await c.ok("GET", "/v1/me", token=answer["device_token"])
        assert me["user"] == {"id": answer["user"]["id"], "username": name, "display_name": "Reg Person",
                              "has_avatar": False}
        assert me["bindings"] == [{"type": "email", "masked": "r***@example.test"}]
        assert [d["id"] for d in me["devices"]] == [answer["device"]["id"]]
        assert me["devices"][0]["current"] is True and me["devices"][0]["name"] == "windows"
        assert me["devices"][0]["last_seen"].endswith("Z")
        assert me["media"]["max_upload_bytes"] > 0


async def test_username_taken_is_conflict(svc):
    async with svc.client() as c:
        first = await c.register()
        body = {"username": first.username.upper(), "display_name": "Other", **c.device_fields()}
        reply = await c.call("POST", "/v1/auth/register", body)
        assert (reply.status, reply.code) == (409, "conflict")
        assert reply.json["error"]["message"]


@pytest.mark.parametrize("field,value,code", [
    ("username", "ab", "invalid_username"),
    ("username", "has space", "invalid_username"),
    ("username", "x" * 33, "invalid_username"),
    ("display_name", "   ", "invalid_display_name"),
    ("display_name", "n" * 65, "invalid_display_name"),
    ("identity_public_key", "not base64!", "bad_request"),
    ("registration_id", "12", "bad_request"),
    ("registration_id", 0, "bad_request"),
    ("account_proof", "made-up", "invalid_proof"),
])
async def test_register_refusals(svc, field, value, code):
    async with svc.client() as c:
        body = {"username": unique(), "display_name": "Fine", **c.device_fields(), field: value}
        reply = await c.call("POST", "/v1/auth/register", body)
        assert reply.code == code and reply.status in (400, 401)


async def test_a_bound_address_makes_one_account_and_links_more_devices(svc):
    async with svc.client() as c:
        address = unique("bound") + "@example.test"
        owner = await c.register(proof=await c.proof("email", address))
        again = await c.call("POST", "/v1/auth/register", {
            "username": unique(), "display_name": "Again", "account_proof": await c.proof("email", address),
            **c.device_fields()})
        assert (again.status, again.code) == (409, "conflict")
        proof = await c.proof("email", address.upper())
        linked = User(await c.ok("POST", "/v1/auth/devices", {"account_proof": proof, **c.device_fields()}))
        assert linked.id == owner.id and linked.device_id != owner.device_id
        # A proof is spent by the link it made.
        reuse = await c.call("POST", "/v1/auth/devices", {"account_proof": proof, **c.device_fields()})
        assert (reuse.status, reuse.code) == (401, "invalid_proof")
        me = await c.ok("GET", "/v1/me", token=linked.token)
        assert {d["id"]: d["current"] for d in me["devices"]} == {owner.device_id: False, linked.device_id: True}


async def test_link_by_proof_without_account(svc):
    async with svc.client() as c:
        proof = await c.proof()
        reply = await c.call("POST", "/v1/auth/devices", {"account_proof": proof, **c.device_fields()})
        assert (reply.status, reply.code) == (404, "account_not_found")
        # The failed link left the proof usable for registering.
        user = await c.register(proof=proof)
        assert user.token


async def test_proof_expires(svc):
    async with svc.client() as c:
        proof = await c.proof()
        await c.dev("POST", "clock", {"advance_seconds": 901})
        reply = await c.call("POST", "/v1/auth/register", {"username": unique(), "display_name": "Late",
                                                          "account_proof": proof, **c.device_fields()})
        assert (reply.status, reply.code) == (401, "invalid_proof")


@pytest.mark.parametrize("header", [None, "Bearer", "Bearer not-a-token", "Basic abc", "bearer  "])
async def test_missing_or_unknown_token_is_401(svc, header):
    async with svc.client() as c:
        headers = {} if header is None else {"Authorization": header}
        for method, path in (("GET", "/v1/me"), ("GET", "/v1/conversations"), ("POST", "/v1/envelopes"),
                             ("GET", "/v1/ws")):
            reply = await c.call(method, path, headers=headers)
            assert (reply.status, reply.code) == (401, "unauthorized"), path


async def test_logout_ends_the_device(svc):
    async with svc.client() as c:
        user = await c.register()
        assert (await c.call("POST", "/v1/auth/logout", token=user.token)).status == 204
        assert (await c.call("GET", "/v1/me", token=user.token)).status == 401


@pytest.mark.parametrize("form", ["token", "qr", "qr_spaced"])
async def test_link_code_by_token_or_qr_text(svc, form):
    async with svc.client() as c:
        owner = await c.register()
        code = await c.ok("POST", "/v1/devices/link-code", token=owner.token)
        assert code["qr_payload"] == "velmor:link:" + code["link_token"] and code["expires_in"] == 300
        text = {"token": code["link_token"], "qr": code["qr_payload"],
                "qr_spaced": "  " + code["qr_payload"] + "\n"}[form]
        linked = User(await c.ok("POST", "/v1/auth/devices/link-code", {"link_token": text, **c.device_fields()}))
        assert linked.id == owner.id and linked.username == owner.username
        again = await c.call("POST", "/v1/auth/devices/link-code", {"link_token": text, **c.device_fields()})
        assert (again.status, again.code) == (400, "invalid_link_code")


async def test_link_code_expires(svc):
    async with svc.client() as c:
        owner = await c.register()
        code = await c.ok("POST", "/v1/devices/link-code", token=owner.token)
        await c.dev("POST", "clock", {"advance_seconds": 301})
        reply = await c.call("POST", "/v1/auth/devices/link-code",
                             {"link_token": code["link_token"], **c.device_fields()})
        assert reply.code == "invalid_link_code"


async def test_bad_json_bodies(svc):
    async with svc.client() as c:
        for data in (b"{", b"[1,2]", b'"text"', b""):
            reply = await c.call("POST", "/v1/auth/start", data=data, headers={"Content-Type": "application/json"})
            assert (reply.status, reply.code) == (400, "bad_request")
        reply = await c.call("POST", "/v1/auth/start", {"channel": 5, "destination": "a@b.c"})
        assert reply.code == "bad_request"
