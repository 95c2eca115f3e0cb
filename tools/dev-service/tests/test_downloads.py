import json

from conftest import b64


async def test_appcast_packages_and_redirects(svc):
    async with svc.client() as c:
        await c.dev("DELETE", "downloads")
        assert (await c.call("GET", "/downloads/appcast.json")).status == 404
        await c.dev("POST", "downloads/appcast", {"document": {"version": "9.0.0", "build": 9}})
        feed = await c.call("GET", "/downloads/appcast.json")
        assert feed.status == 200 and json.loads(feed.raw) == {"version": "9.0.0", "build": 9}

        await c.dev("POST", "downloads/package", {"name": "p.exe", "content_b64": b64(b"setup")})
        assert (await c.call("GET", "/downloads/packages/p.exe")).raw == b"setup"
        assert (await c.call("GET", "/downloads/packages/other.exe")).status == 404

        await c.dev("POST", "downloads/redirect", {"path": "/downloads/a", "location": "packages/p.exe", "status": 307})
        moved = await c.call("GET", "/downloads/a")
        assert moved.status == 307 and moved.headers.getall("Location") == ["packages/p.exe"]
        await c.dev("POST", "downloads/redirect", {"path": "/downloads/two", "locations": ["/x", "/y"]})
        assert (await c.call("GET", "/downloads/two")).headers.getall("Location") == ["/x", "/y"]
        await c.dev("POST", "downloads/redirect", {"path": "/downloads/none"})
        assert "Location" not in (await c.call("GET", "/downloads/none")).headers
        await c.dev("DELETE", "downloads")
        assert (await c.call("GET", "/downloads/a")).status == 404
