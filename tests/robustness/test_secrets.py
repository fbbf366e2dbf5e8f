"""Credentials never reach standard output, standard error or an exception
message: not the API token, not the robot's token or signing secret, not a
proxy password, whether given as `proxy=` or in `https_proxy`, on success
and on every failure (a rejected token, no network, bad arguments).

The trace shows at most "***" and the last 4 bytes of a long secret, so a
secret counts as leaked when any 8 bytes of it in a row appear."""

from __future__ import annotations

import re
from collections.abc import Callable

import nuv
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from nuv import AuthenticationError, Cloudflare, DingTalk, ZoneNotFoundError
from support import closed_port

API_TOKEN = "SECRET-TOKEN-a1b2c3d4e5f6g7h8"
WRONG_TOKEN = "WRONG-SECRET-TOKEN-z9y8x7w6v5u4"
ROBOT_TOKEN = "ROBOT-SECRET-TOKEN-k1l2m3n4o5p6"
ROBOT_SECRET = "SECROBOT-SIGNING-q1r2s3t4u5v6w7"
WRONG_ROBOT_SECRET = "SECWRONG-SIGNING-a9b8c7d6e5f4"
PROXY_PASSWORD = "PROXY-PASSWORD-xyz"
SECRETS = (API_TOKEN, WRONG_TOKEN, ROBOT_TOKEN, ROBOT_SECRET, WRONG_ROBOT_SECRET, PROXY_PASSWORD)
CLOUDFLARE_URL = "https://api.cloudflare.com/client/v4"
CLOSED = closed_port()



def with_password(proxy_url: str) -> str:
    return proxy_url.replace("http://", f"http://user:{PROXY_PASSWORD}@")


def leaks(text: str) -> list[str]:
    return [secret for secret in SECRETS if any(secret[i : i + 8] in text for i in range(len(secret) - 7))]


def messages_of(error: BaseException) -> list[str]:
    """The messages a traceback prints: the exception's, then its cause's
    or context's. (Not its repr: a UnicodeEncodeError keeps the whole text
    it could not encode in its arguments, as Python's codecs always do.)"""
    seen: list[str] = []
    while error is not None and len(seen) < 10:
        seen.append(f"{type(error).__name__}: {error}")
        error = error.__cause__ or error.__context__
    return seen


class Calls:
    """Runs a call, keeping the exception messages it raised."""

    def __init__(self) -> None:
        self.messages: list[str] = []
        self.raised: list[type[BaseException]] = []

    def __call__(self, call: Callable[[], object]) -> object:
        try:
            return call()
        except Exception as error:
            self.raised.append(type(error))
            self.messages += messages_of(error)
            return None


def every_cloudflare_method(cf: Cloudflare, run: Calls, tmp_path) -> None:
    run(lambda: cf.get())
    run(lambda: cf.get("/zones?name=example.com"))
    run(lambda: cf.query("example.com"))
    run(lambda: cf.query("missing.example"))
    if not cf.zone_id:  # the lookup failed: select the zone by hand, the methods below need one
        cf.zone_id = "0123456789abcdef0123456789abcdef"
    run(lambda: cf.dns_get_records())
    run(lambda: cf.dns_get_records("missing.example"))
    run(lambda: cf.dns_get_records(None, "A", "www.example.com", "192.0.2.1"))
    run(lambda: cf.dns_create_record("A", "secret-test.example.com", "192.0.2.9", True, 1))
    run(lambda: cf.dns_update_record("0" * 32, "MX", "example.com", "mx.example.com|5", False, 60))
    run(lambda: cf.dns_delete_record("0" * 32))
    run(lambda: cf.dns_ensured_record("example.com", "A", "ensure.example.com", "192.0.2.8", False, 1))
    run(lambda: cf.dns_ensured_record("example.com", "TXT", "ensure.example.com", "v=1", False, 1, present=False))
    run(lambda: cf.dns_ensured_record("missing.example", "A", "a.missing.example", "192.0.2.8", False, 1))
    run(lambda: cf.change_always_use_https("on"))
    run(lambda: cf.change_ssl_model("full"))
    run(lambda: cf.change_automatic_https_rewrites("off"))
    run(lambda: cf.purge_cache())
    run(lambda: cf.fib(12))
    run(lambda: cf.fputs(str(tmp_path / "note.txt"), "written"))


def every_bad_argument(cf: Cloudflare, robot: DingTalk, run: Calls, tmp_path) -> None:
    run(lambda: cf.get(None))
    run(lambda: cf.get(path="/x", token=API_TOKEN))
    run(lambda: cf.query(b"example.com"))
    run(lambda: cf.dns_get_records("example.com", 1))
    run(lambda: cf.dns_create_record("A", "n", "c", True))
    run(lambda: cf.dns_update_record("id", "MX", "n", "|||", True, 1))
    run(lambda: cf.dns_delete_record(None))
    run(lambda: cf.dns_ensured_record("example.com", "A", "n", "c", True, 1, present=None))
    run(lambda: cf.change_always_use_https(True))
    run(lambda: cf.change_ssl_model(value=None))
    run(lambda: cf.change_automatic_https_rewrites())
    run(lambda: cf.fib(-1))
    run(lambda: cf.fputs(str(tmp_path / "missing" / "f"), API_TOKEN))
    run(lambda: robot.send_text(None))
    run(lambda: robot.send_markdown("t", "x", [API_TOKEN, 5]))
    run(lambda: robot.send_markdown("t", "x", API_TOKEN))
    run(lambda: Cloudflare(api_token=5))
    run(lambda: DingTalk(token=ROBOT_TOKEN, secret=b"SEC"))


def every_send(robot: DingTalk, run: Calls) -> None:
    run(lambda: robot.send_text("deploy finished"))
    run(lambda: robot.send_markdown("Deploy", "#### done", ["13800000000"]))
    run(lambda: robot.send_markdown("Deploy", "#### done"))


@pytest.fixture
def world(fresh_standin, client_env):
    standin = fresh_standin
    standin.add_token(API_TOKEN)
    zone = standin.add_zone("example.com")
    standin.add_record(zone["id"], type="A", name="ensure.example.com", content="192.0.2.7", ttl=1, proxied=False)
    standin.add_robot(ROBOT_TOKEN, ROBOT_SECRET, rate_limit=None)  # shared by every test here
    return standin


def assert_nothing_leaked(capfd, run: Calls) -> None:
    out, err = capfd.readouterr()
    assert out, "the calls traced nothing: they did not run"
    assert leaks(out) == [], "standard output"
    assert leaks(err) == [], "standard error"
    assert [m for m in run.messages if leaks(m)] == []


@pytest.mark.parametrize(
    "token, via_proxy",
    [
        pytest.param(API_TOKEN, False, id="valid-token-direct"),
        pytest.param(API_TOKEN, True, id="valid-token-through-proxy-with-password"),
        pytest.param(WRONG_TOKEN, False, id="rejected-token"),
        pytest.param(WRONG_TOKEN, True, id="rejected-token-through-proxy-with-password"),
    ],
)
def test_cloudflare_answers(world, capfd, tmp_path, token, via_proxy):
    if via_proxy:
        cf = Cloudflare("ops@example.com", "acc", token, with_password(world.proxy_url), CLOUDFLARE_URL)
    else:
        cf = Cloudflare(api_token=token, api_url=world.api_url)
    run = Calls()
    every_cloudflare_method(cf, run, tmp_path)
    assert_nothing_leaked(capfd, run)
    requests = world.requests("cloudflare")
    assert len(requests) >= 15 and all(r["via_proxy"] == via_proxy for r in requests)
    if token == WRONG_TOKEN:  # the failures were met: query raised with the service's answer
        assert AuthenticationError in run.raised and ZoneNotFoundError in run.raised
    if via_proxy:  # the password did go to the proxy, where it belongs
        assert all(r["connect"]["proxy_authorization"] for r in requests)


@pytest.mark.parametrize("variable", [False, True], ids=["proxy-argument", "https_proxy-variable"])
def test_no_network(world, client_env, capfd, tmp_path, variable):
    unreachable = with_password(f"http://127.0.0.1:{closed_port()}")
    if variable:  # the variable is traced as well, and the DingTalk sends use it
        client_env.setenv("https_proxy", unreachable)
    cf = Cloudflare(api_token=API_TOKEN, proxy=unreachable, api_url=CLOUDFLARE_URL)
    run = Calls()
    every_cloudflare_method(cf, run, tmp_path)
    if variable:
        every_send(DingTalk(ROBOT_TOKEN, ROBOT_SECRET), run)
    assert_nothing_leaked(capfd, run)
    assert any("Couldn't connect to server" in m for m in run.messages)
    assert world.requests() == []


@pytest.mark.parametrize(
    "secret",
    [pytest.param(ROBOT_SECRET, id="valid-secret"), pytest.param(WRONG_ROBOT_SECRET, id="wrong-secret")],
)
def test_dingtalk_sends_through_a_proxy_with_password(world, client_env, capfd, secret):
    client_env.setenv("https_proxy", with_password(world.proxy_url))
    run = Calls()
    every_send(DingTalk(token=ROBOT_TOKEN, secret=secret), run)
    every_send(DingTalk(token="unknown-" + ROBOT_TOKEN, secret=secret), run)
    assert_nothing_leaked(capfd, run)
    expected = 3 if secret == ROBOT_SECRET else 0
    assert len(world.messages(ROBOT_TOKEN)) == expected
    assert all(r["connect"]["proxy_authorization"] for r in world.requests("dingtalk"))


def test_bad_arguments_and_unusable_credentials(world, client_env, capfd, tmp_path):
    client_env.setenv("https_proxy", with_password(world.proxy_url))
    cf = Cloudflare(api_token=API_TOKEN, proxy=with_password(world.proxy_url), api_url=CLOUDFLARE_URL)
    robot = DingTalk(ROBOT_TOKEN, ROBOT_SECRET)
    run = Calls()
    every_bad_argument(cf, robot, run, tmp_path)
    assert len(run.raised) == 18
    # Credentials that cannot be used: the failure names the field, not its value.
    cf.api_token = API_TOKEN + "\udc80"
    run(lambda: cf.get())
    robot.token = ROBOT_TOKEN.encode()
    run(lambda: robot.send_text("x"))
    robot.token, robot.secret = ROBOT_TOKEN, ROBOT_SECRET + "\ud800"
    run(lambda: robot.send_markdown("t", "x"))
    assert run.raised[18:] == [ValueError, TypeError, UnicodeEncodeError]
    cf.api_token = API_TOKEN
    cf.get("/zones")  # one request, so that the trace is not empty
    assert_nothing_leaked(capfd, run)


@pytest.mark.parametrize(
    "password",
    [
        "PROXY#PASSWORD-xyz",  # "#", "/" and "?" are not encoded, as people type them:
        "PROXY/PASSWORD-xyz",  # libcurl then refuses the proxy (status 5),
        "PROXY?PASSWORD-xyz",  # but the text still reaches the trace
        "PROXY@PASSWORD-xyz",
        "PROXY:PASSWORD-xyz",
        "PROXY%23PASSWORD-xyz",
    ],
)
@pytest.mark.parametrize("variable", [False, True], ids=["proxy-argument", "https_proxy-variable"])
def test_proxy_passwords_of_any_shape_are_masked(world, client_env, capfd, password, variable):
    proxy = world.proxy_url.replace("http://", f"http://user:{password}@")
    if variable:
        client_env.setenv("https_proxy", proxy)
        cf = Cloudflare(api_token=API_TOKEN, proxy=None, api_url=CLOUDFLARE_URL)
    else:
        cf = Cloudflare(api_token=API_TOKEN, proxy=proxy, api_url=CLOUDFLARE_URL)
    status, _ = cf.get("/zones")
    out, err = capfd.readouterr()
    assert password not in out and password[:8] not in out and password not in err
    assert f"://***@127.0.0.1:{world.proxy_url.rsplit(':', 1)[1]}" in out  # one can tell which proxy it was
    assert status in (5, 200, 403)


# The masks' shapes, seen in the trace of a request that goes nowhere: the
# proxy is never contacted (no_proxy="*" lists every host) and the base URL
# is a closed loopback port.
PRINTABLE = st.text(alphabet=st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=24)
SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")


@pytest.fixture
def traced_lines(client_env):
    client_env.setenv("no_proxy", "*")
    lines: list[str] = []
    nuv.set_trace(lines.append)
    yield lines
    nuv.set_trace("stdout")


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    scheme=st.sampled_from(["", "http://", "https://", "socks5h://", "HTTP://"]),
    user=PRINTABLE,
    password=PRINTABLE.filter(bool),
    host=st.sampled_from(["127.0.0.1:9", "[::1]:9", "localhost:9", "[fe80::1%25lo]:9"]),
)
def test_no_byte_of_a_proxy_password_is_traced(traced_lines, scheme, user, password, host):
    # Without a scheme, a user name that reads as one followed by a password
    # starting with "//" is a scheme to libcurl too ("ab://..."): not a case.
    assume(scheme or not (SCHEME.fullmatch(user) and password.startswith("//")))
    traced_lines.clear()
    cf = Cloudflare(api_token=API_TOKEN, proxy=f"{scheme}{user}:{password}@{host}", api_url=f"https://127.0.0.1:{CLOSED}", retries=0)
    assert cf.get("/zones")[0] == 7
    (line,) = [line for line in traced_lines if line.startswith("user_proxy: ")]
    shown = line.removeprefix("user_proxy: ")
    assert shown.endswith("***@" + host)
    head = shown.removesuffix("***@" + host)
    # Before the mask: the scheme, or (no scheme given) a scheme-like start
    # of the user name; nothing of the password.
    assert head == scheme or (not scheme and head.endswith("://") and user.startswith(head)), shown


@pytest.mark.parametrize(
    "proxy, api_url, traced",
    [
        ("http://TOKEN-ONLY-USER@127.0.0.1:9", None, "user_proxy: http://***@127.0.0.1:9"),
        ("TOKEN-ONLY-USER@127.0.0.1:9", None, "user_proxy: ***@127.0.0.1:9"),
        ("user:pa://ss@127.0.0.1:9", None, "user_proxy: ***@127.0.0.1:9"),
        ("", "https://user:URL-PASSWORD@127.0.0.1:{port}/v4", "http_method: get url: https://***@127.0.0.1:{port}/v4/zones"),
        ("", "https://URL-TOKEN@127.0.0.1:{port}/v4", "http_method: get url: https://***@127.0.0.1:{port}/v4/zones"),
        ("", "https://127.0.0.1:{port}/v4?x=a@b", "http_method: get url: https://127.0.0.1:{port}/v4?x=a@b/zones"),
    ],
)
def test_user_information_is_masked_in_proxies_and_base_urls(traced_lines, proxy, api_url, traced):
    url = (api_url or "https://127.0.0.1:{port}/v4").format(port=CLOSED)
    Cloudflare(api_token=API_TOKEN, proxy=proxy, api_url=url).get("/zones")
    assert traced.format(port=CLOSED) in traced_lines
    assert not any(word in line for line in traced_lines for word in ("TOKEN-ONLY", "pa://ss", "URL-PASSWORD", "URL-TOKEN"))


@pytest.mark.parametrize("field", ["proxy", "api_token"])
def test_a_credential_that_is_not_utf8_is_named_not_shown(client_env, field):
    settings_ = {"api_url": f"https://127.0.0.1:{CLOSED}", field: "CANNOT-ENCODE-\udc80-SECRET"}
    with pytest.raises(ValueError) as caught:
        Cloudflare(**settings_).get()
    assert type(caught.value) is ValueError and str(caught.value) == f"{field} must be text that can be encoded as UTF-8"
    assert "SECRET" not in repr(caught.value.args) and caught.value.__context__ is None
