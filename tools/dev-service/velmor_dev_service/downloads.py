"""A stand-in for the download site of the updater, in dev mode only: the appcast at
/downloads/appcast.json, packages under /downloads/packages/, and redirects the tests set up.

    POST   /_dev/downloads/appcast    {"text": str} or {"document": object}   the feed (404 until set)
    POST   /_dev/downloads/package    {"name", "content_b64"}                 a package at /downloads/packages/NAME
    POST   /_dev/downloads/redirect   {"path", "location"?, "locations"?: [..], "status"?: 302}
                                      GET on PATH answers STATUS with one Location line per value
                                      (none when both are absent)
    DELETE /_dev/downloads            forget all of it
"""

import base64
import binascii

from aiohttp import web
from multidict import CIMultiDict

from .admin import dev_guard
from .util import answer, bad_request, get_str, json_body

_REDIRECT_STATUSES = {301, 302, 303, 307, 308}


class Downloads:
    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self.appcast = None  # bytes
        self.packages = {}  # name -> bytes
        self.redirects = {}  # path -> (status, [locations])


def routes(service) -> web.RouteTableDef:
    r = web.RouteTableDef()
    sw = service.switches
    dl: Downloads = service.downloads

    def guard(request: web.Request) -> None:
        dev_guard(sw, request)

    @r.post("/_dev/downloads/appcast")
    async def set_appcast(request):
        guard(request)
        body = await json_body(request)
        if "document" in body:
            import json
            dl.appcast = json.dumps(body["document"]).encode()
        else:
            dl.appcast = (get_str(body, "text", max_len=1 << 20) or "").encode()
        return answer({"ok": True})

    @r.post("/_dev/downloads/package")
    async def set_package(request):
        guard(request)
        body = await json_body(request)
        name = get_str(body, "name", max_len=200)
        if "/" in name or name in (".", ".."):
            raise bad_request("bad name")
        try:
            content = base64.b64decode(get_str(body, "content_b64", max_len=64 << 20), validate=True)
        except (binascii.Error, ValueError):
            raise bad_request("content_b64 is not Base64")
        dl.packages[name] = content
        return answer({"ok": True})

    @r.post("/_dev/downloads/redirect")
    async def set_redirect(request):
        guard(request)
        body = await json_body(request)
        path = get_str(body, "path", max_len=2000)
        status = body.get("status", 302)
        if status not in _REDIRECT_STATUSES:
            raise bad_request("status must be a redirect status")
        locations = body.get("locations")
        if locations is None:
            one = body.get("location")
            locations = [] if one is None else [one]
        if not isinstance(locations, list) or not all(isinstance(x, str) for x in locations):
            raise bad_request("locations must be texts")
        dl.redirects[path] = (status, locations)
        return answer({"ok": True})

    @r.delete("/_dev/downloads")
    async def clear(request):
        guard(request)
        dl.clear()
        return answer({"ok": True})

    def redirect_or_none(request):
        rule = dl.redirects.get(request.path)
        if rule is None:
            return None
        status, locations = rule
        headers = CIMultiDict()
        for location in locations:
            headers.add("Location", location)
        return web.Response(status=status, headers=headers, text="moved")

    @r.get("/downloads/{tail:.*}")
    async def download(request):
        if not sw.enabled:
            raise web.HTTPNotFound()
        moved = redirect_or_none(request)
        if moved is not None:
            return moved
        if request.path == "/downloads/appcast.json" and dl.appcast is not None:
            return web.Response(body=dl.appcast, content_type="application/json")
        prefix = "/downloads/packages/"
        if request.path.startswith(prefix) and request.path[len(prefix):] in dl.packages:
            return web.Response(body=dl.packages[request.path[len(prefix):]],
                                content_type="application/octet-stream")
        raise web.HTTPNotFound()

    return r
