"""Which proxy a request uses and how the trace names it: the caller's proxy,
and curl's variables for Cloudflare(proxy=None) and for DingTalk unless it
is given a proxy."""

from __future__ import annotations

import nuv
import pytest
from nuv import Cloudflare, DingTalk

from support import closed_port

P = f"http://127.0.0.1:{closed_port()}"  # never contacted: every request below fails first
Q = f"http://user:PROXY-SECRET@127.0.0.1:{closed_port()}"
Q_SHOWN = Q.replace("user:PROXY-SECRET", "***")


@pytest.fixture
def traced_lines(client_env):
    lines: list[str] = []
    nuv.set_trace(lines.append)
    yield lines
    nuv.set_trace("stdout")


def proxy_lines(lines: list[str]) -> list[str]:
    return [line for line in lines if line.startswith(("proxy: ", "user_proxy: "))]


@pytest.mark.parametrize(
    "scheme, env, traced",
    [
        ("https", {}, []),
        ("https", {"https_proxy": P}, [f"proxy: {P} (https_proxy)"]),
        ("https", {"HTTPS_PROXY": Q}, [f"proxy: {Q_SHOWN} (HTTPS_PROXY)"]),
        ("https", {"https_proxy": P, "HTTPS_PROXY": Q, "all_proxy": Q}, [f"proxy: {P} (https_proxy)"]),
        ("https", {"http_proxy": P}, []),  # curl reads http_proxy for http only
        ("http", {"http_proxy": P, "https_proxy": Q}, [f"proxy: {P} (http_proxy)"]),
        ("http", {"HTTP_PROXY": P}, []),  # never the upper-case name (a CGI header)
        ("https", {"all_proxy": P, "ALL_PROXY": Q}, [f"proxy: {P} (all_proxy)"]),
        ("https", {"ALL_PROXY": Q}, [f"proxy: {Q_SHOWN} (ALL_PROXY)"]),
        ("https", {"https_proxy": "", "all_proxy": P}, ["proxy:  (https_proxy)"]),  # set but empty: direct
        ("https", {"https_proxy": P, "no_proxy": "*"}, ["proxy: none, no_proxy lists the host"]),
        ("https", {"https_proxy": P, "NO_PROXY": "127.0.0.1"}, ["proxy: none, NO_PROXY lists the host"]),
        ("https", {"https_proxy": P, "no_proxy": "", "NO_PROXY": "*"}, [f"proxy: {P} (https_proxy)"]),  # no_proxy first
        ("https", {"no_proxy": "*"}, []),
    ],
)
def test_cloudflare_with_proxy_none_follows_curls_variables(traced_lines, client_env, scheme, env, traced):
    for name, value in env.items():
        client_env.setenv(name, value)
    cf = Cloudflare(api_token="t", proxy=None, api_url=f"{scheme}://127.0.0.1:{closed_port()}/v4", retries=0)
    status, _ = cf.get("/zones")
    assert status == 7
    assert proxy_lines(traced_lines) == traced


@pytest.mark.parametrize(
    "no_proxy, host, listed",
    [
        ("127.0.0.1", "127.0.0.1", True),
        ("127.0.0.0/8", "127.0.0.1", True),
        ("10.0.0.0/8, 127.0.0.2", "127.0.0.1", False),
        ("localhost", "localhost", True),
        (".localhost", "localhost", True),
        ("example.com , localhost", "localhost", True),
        ("calhost", "localhost", False),  # a suffix only counts at a dot
        ("LOCALHOST", "localhost", True),
        ("::1", "[::1]", True),
        ("[::1]", "[::1]", True),
        ("::/0", "[::1]", True),
        ("fe80::/10", "[::1]", False),
        ("127.0.0.1", "localhost", False),  # names are not resolved
    ],
)
def test_no_proxy_entries(traced_lines, client_env, no_proxy, host, listed):
    client_env.setenv("https_proxy", P)
    client_env.setenv("no_proxy", no_proxy)
    Cloudflare(proxy=None, api_url=f"https://{host}:{closed_port()}/v4").get()
    assert ("proxy: none, no_proxy lists the host" in traced_lines) == listed


@pytest.mark.parametrize(
    "proxy, env, traced",
    [
        ("", {"https_proxy": P, "all_proxy": P}, ["user_proxy: "]),  # the default: direct, whatever the variables say
        (Q, {}, [f"user_proxy: {Q_SHOWN}"]),
        (Q, {"http_proxy": P}, [f"user_proxy: {Q_SHOWN}"]),  # the given proxy wins; the unused one is not named
        ("", {"http_proxy": P}, ["user_proxy: "]),
        (Q, {"no_proxy": "127.0.0.1"}, [f"user_proxy: {Q_SHOWN}", "proxy: none, no_proxy lists the host"]),
    ],
)
def test_a_given_proxy(traced_lines, client_env, proxy, env, traced):
    for name, value in env.items():
        client_env.setenv(name, value)
    Cloudflare(api_token="t", proxy=proxy, api_url=f"https://127.0.0.1:{closed_port()}/v4", retries=0).get()
    assert proxy_lines(traced_lines) == traced


@pytest.mark.parametrize("bad", [1, b"http://p", ["p"]])
def test_proxy_must_be_text_or_none(bad):
    with pytest.raises(TypeError, match="'proxy' must be str or None"):
        Cloudflare(proxy=bad)


class TestThroughTheStandinProxy:
    def test_proxy_none_goes_through_https_proxy(self, fresh_standin, client_env, traced_lines):
        client_env.setenv("https_proxy", fresh_standin.proxy_url)
        client_env.setenv("http_proxy", f"http://127.0.0.1:{closed_port()}")  # not for https
        zone = fresh_standin.add_zone("example.com")
        cf = Cloudflare(api_token=fresh_standin.token, proxy=None)  # the service's real host name
        assert cf.query("example.com")[0] == 200 and cf.zone_id == zone["id"]
        (request,) = fresh_standin.requests("cloudflare")
        assert request["via_proxy"] and request["host"] == "api.cloudflare.com"
        assert proxy_lines(traced_lines) == [f"proxy: {fresh_standin.proxy_url} (https_proxy)"]

    def test_no_proxy_connects_directly(self, fresh_standin, client_env, traced_lines):
        client_env.setenv("https_proxy", fresh_standin.proxy_url)
        client_env.setenv("no_proxy", "localhost,127.0.0.1")
        cf = Cloudflare(api_token=fresh_standin.token, proxy=None, api_url=fresh_standin.api_url)
        assert cf.get()[0] == 200
        assert [r["via_proxy"] for r in fresh_standin.requests("cloudflare")] == [False]

    @pytest.mark.parametrize("variable", ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "proxy="])
    def test_dingtalk_names_the_proxy_curls_variables_chose(self, fresh_standin, client_env, traced_lines, variable):
        token, secret = "robot-token-proxy-env", "SEC" + "ab12" * 16
        fresh_standin.add_robot(token, secret)
        client_env.setenv("http_proxy", f"http://127.0.0.1:{closed_port()}")  # for http URLs only, as in curl
        given = {"proxy": fresh_standin.proxy_url} if variable == "proxy=" else {}  # wins over every variable
        client_env.setenv("https_proxy" if given else variable, f"http://127.0.0.1:{closed_port()}" if given else fresh_standin.proxy_url)
        assert '"errcode": 0' in DingTalk(token=token, secret=secret, **given).send_text("via env")
        assert len(fresh_standin.messages(token)) == 1
        assert all(r["via_proxy"] for r in fresh_standin.requests("dingtalk"))
        shown = f"user_proxy: {fresh_standin.proxy_url}" if given else f"proxy: {fresh_standin.proxy_url} ({variable})"
        assert proxy_lines(traced_lines) == [shown]
