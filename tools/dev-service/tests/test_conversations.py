import pytest

from conftest import unique

PNG = b"\x89PNG\r\n\x1a\n" + b"\x01" * 32


async def test_dm_is_made_once_per_pair(svc):
    async with svc.client() as c:
        alice, bob = await c.register(), await c.register()
        reply = await c.call("POST", "/v1/conversations/dm", {"peer_username": " @" + bob.username.upper()},
                             token=alice.token)
        assert reply.status == 201
        dm = reply.json
        assert dm["type"] == "dm" and "title" not in dm
        assert dm["peer"] == {"id": bob.id, "username": bob.username, "display_name": bob.display_name}
        back = await c.ok("POST", "/v1/conversations/dm", {"peer_username": alice.username}, token=bob.token)
        assert back["id"] == dm["id"] and back["peer"]["id"] == alice.id
        listed = (await c.ok("GET", "/v1/conversations", token=bob.token))["conversations"]
        assert [conv["id"] for conv in listed] == [dm["id"]]
        for name, code in (("nobody_zz_9", "user_not_found"), (alice.username, "invalid_peer")):
            reply = await c.call("POST", "/v1/conversations/dm", {"peer_username": name}, token=alice.token)
            assert reply.code == code


@pytest.mark.parametrize("kind", ["group", "channel"])
async def test_group_and_channel_creation(svc, kind):
    async with svc.client() as c:
        owner, a, b = await c.register(), await c.register(), await c.register()
        reply = await c.call("POST", f"/v1/conversations/{kind}", {
            "title": "  Team  ", "member_usernames": [" @" + a.username.upper(), b.username, a.username,
                                                      owner.username]}, token=owner.token)
        assert reply.status == 201
        conv = reply.json
        assert conv["type"] == kind and conv["title"] == "Team" and conv["role"] == "owner"
        members = (await c.ok("GET", f"/v1/conversations/{conv['id']}/members", token=a.token))["members"]
        assert [(m["id"], m["role"]) for m in members] == [(owner.id, "owner"), (a.id, "member"), (b.id, "member")]
        assert set(members[1]) == {"id", "username", "display_name", "role"}
        listed = (await c.ok("GET", "/v1/conversations", token=b.token))["conversations"]
        assert listed[0]["id"] == conv["id"] and listed[0]["role"] == "member"
        for body, code in (({"title": " ", "member_usernames": []}, "invalid_title"),
                           ({"title": "x" * 129, "member_usernames": []}, "invalid_title"),
                           ({"title": "T", "member_usernames": ["nobody_zz_9"]}, "user_not_found"),
                           ({"title": "T", "member_usernames": [7]}, "bad_request")):
            assert (await c.call("POST", f"/v1/conversations/{kind}", body, token=owner.token)).code == code


async def make_group(c, kind="group"):
    owner, admin, member, outsider = [await c.register() for _ in range(4)]
    conv = await c.ok("POST", f"/v1/conversations/{kind}",
                      {"title": "Crew", "member_usernames": [admin.username, member.username]}, token=owner.token)
    await c.ok("PATCH", f"/v1/conversations/{conv['id']}/members/{admin.id}", {"role": "admin"}, token=owner.token)
    return conv["id"], owner, admin, member, outsider


async def test_rename_and_photo_need_owner_or_admin(svc):
    async with svc.client() as c:
        cid, owner, admin, member, outsider = await make_group(c)
        for user, status in ((owner, 200), (admin, 200), (member, 403), (outsider, 403)):
            reply = await c.call("PATCH", f"/v1/conversations/{cid}", {"title": " By " + user.username},
                                 token=user.token)
            assert reply.status == status
            if status == 200:
                assert reply.json["title"] == "By " + user.username
        photo = f"/v1/conversations/{cid}/avatar"
        put = {"data": PNG, "headers": {"Content-Type": "image/png"}}
        assert (await c.call("PUT", photo, token=member.token, **put)).status == 403
        assert (await c.call("PUT", photo, token=admin.token, **put)).status == 204
        got = await c.call("GET", photo, token=member.token)
        assert got.status == 200 and got.raw == PNG
        assert (await c.call("GET", photo, token=outsider.token)).status == 403
        assert (await c.call("DELETE", photo, token=member.token)).status == 403
        assert (await c.call("DELETE", photo, token=owner.token)).status == 204
        assert (await c.call("GET", photo, token=member.token)).status == 404


async def test_dm_has_no_rename_members_or_photo(svc):
    async with svc.client() as c:
        alice, bob, carol = await c.register(), await c.register(), await c.register()
        dm = await c.ok("POST", "/v1/conversations/dm", {"peer_username": bob.username}, token=alice.token)
        base = f"/v1/conversations/{dm['id']}"
        assert (await c.call("PATCH", base, {"title": "x"}, token=alice.token)).status == 403
        assert (await c.call("POST", base + "/members", {"username": carol.username}, token=alice.token)).status == 403
        assert (await c.call("DELETE", base + f"/members/{bob.id}", token=alice.token)).status == 403
        assert (await c.call("PUT", base + "/avatar", token=alice.token, data=PNG,
                             headers={"Content-Type": "image/png"})).status == 403


async def test_member_management_rules(svc):
    async with svc.client() as c:
        cid, owner, admin, member, outsider = await make_group(c)
        base = f"/v1/conversations/{cid}/members"
        newcomer = await c.register()
        assert (await c.call("POST", base, {"username": newcomer.username}, token=member.token)).status == 403
        added = await c.call("POST", base, {"username": "@" + newcomer.username.upper()}, token=admin.token)
        assert added.status == 201 and added.json["member"]["role"] == "member"
        dup = await c.call("POST", base, {"username": newcomer.username}, token=owner.token)
        assert (dup.status, dup.code) == (409, "already_member")
        # Roles: only the owner changes them, only to admin or member, never the owner's own.
        assert (await c.call("PATCH", f"{base}/{newcomer.id}", {"role": "admin"}, token=admin.token)).status == 403
        assert (await c.call("PATCH", f"{base}/{newcomer.id}", {"role": "owner"}, token=owner.token)).code == "invalid_role"
        assert (await c.call("PATCH", f"{base}/{newcomer.id}", {"role": "Admin"}, token=owner.token)).code == "invalid_role"
        assert (await c.call("PATCH", f"{base}/{owner.id}", {"role": "member"}, token=owner.token)).status == 403
        assert (await c.call("PATCH", f"{base}/{outsider.id}", {"role": "admin"}, token=owner.token)).status == 404
        # Removal: admins remove non-owners, members only themselves, the owner cannot leave.
        assert (await c.call("DELETE", f"{base}/{newcomer.id}", token=member.token)).status == 403
        assert (await c.call("DELETE", f"{base}/{owner.id}", token=admin.token)).status == 403
        assert (await c.call("DELETE", f"{base}/{owner.id}", token=owner.token)).status == 403
        assert (await c.call("DELETE", f"{base}/{newcomer.id}", token=admin.token)).status == 204
        assert (await c.call("DELETE", f"{base}/{member.id}", token=member.token)).status == 204
        assert (await c.call("DELETE", f"{base}/{member.id}", token=owner.token)).status == 404
        members = (await c.ok("GET", base, token=owner.token))["members"]
        assert [(m["id"], m["role"]) for m in members] == [(owner.id, "owner"), (admin.id, "admin")]
        # The one who left sees the conversation no more.
        assert (await c.call("GET", base, token=member.token)).status == 403
        listed = (await c.ok("GET", "/v1/conversations", token=member.token))["conversations"]
        assert cid not in [conv["id"] for conv in listed]


async def test_outsiders_and_unknown_ids_look_alike(svc):
    async with svc.client() as c:
        cid, owner, admin, member, outsider = await make_group(c)
        for target in (cid, "no-such-conversation"):
            for method, path in (("GET", "/members"), ("GET", "/envelopes"), ("GET", "/avatar")):
                reply = await c.call(method, f"/v1/conversations/{target}{path}", token=outsider.token)
                assert (reply.status, reply.code) == (403, "forbidden")
