"""Every sub-command against the stand-ins: what it prints, what the
services received, its exit status."""

from __future__ import annotations

import json
import os
import shlex
import signal

import pytest
from cli_support import DOMAIN, HOST, ROBOT_SECRET
from nuv import Cloudflare
from nuv.cli.standin import ROBOT_TOKEN
from nuv.testing import StandIn
from support import closed_port


def _has_retries() -> bool:
    try:
        Cloudflare(retries=0)
    except TypeError:
        return False
    return True


needs_retries = pytest.mark.skipif(not _has_retries(), reason="the extension has no retries= yet")


def test_each_command_does_its_job(nuv):
    """Success paths, in the order a user would try them; each checks what
    the service holds afterwards, not only what was printed."""
    assert nuv("zones").out.split()[:1] == [DOMAIN]

    ensured = nuv("dns", "ensure", DOMAIN, "A", HOST, "192.0.2.1", "--ttl", "300")
    assert ensured.status == 0, ensured.err
    assert [(r["content"], r["ttl"]) for r in nuv.records("A")] == [("192.0.2.1", 300)]
    assert nuv("dns", "ensure", DOMAIN, "A", HOST, "192.0.2.1", "--ttl", "300").out.strip() in ("nothing to do", "")

    listed = nuv("dns", "list", DOMAIN).out.splitlines()
    assert listed[0].split() == ["TYPE", "NAME", "CONTENT", "TTL", "PROXIED", "ID"]
    assert listed[1].split()[:5] == ["A", HOST, "192.0.2.1", "300", "no"]

    assert nuv("dns", "delete", DOMAIN, "A", HOST, "192.0.2.1").status == 0
    assert nuv.records("A") == []

    changed = nuv("zone", "set", DOMAIN, "ssl=full", "always-use-https=on")
    assert changed.out.splitlines() == ["ssl: flexible -> full", "always-use-https: off -> on"]
    assert nuv.standin.settings(nuv.zone["id"])["ssl"] == "full"
    assert nuv("zone", "set", DOMAIN, "ssl=full", "--quiet").out == ""

    assert nuv("purge", DOMAIN, "--yes").status == 0
    assert nuv.standin.purges(nuv.zone["id"]) == 1


@pytest.mark.parametrize(
    ("args", "stdin", "keyword", "expected"),
    [
        (["text", "deploy finished"], None, None, {"text": {"content": "deploy finished"}}),
        (["text", "-"], "from a pipe\n\n", None, {"text": {"content": "from a pipe"}}),
        (
            ["markdown", "Deploy", "-", "--at", "13800000000", "--at-user", "u1", "--at-all"],
            "#### v1.2 is live",
            None,
            {
                "markdown": {"title": "Deploy", "text": "#### v1.2 is live\n\n@13800000000 @u1 @all"},
                "at": {"atMobiles": ["13800000000"], "atUserIds": ["u1"], "isAtAll": True},
            },
        ),
        (["text", "disk full"], None, "alert", {"text": {"content": "disk full alert"}}),
    ],
)
def test_ding_sends_what_it_is_given(nuv, args, stdin, keyword, expected):
    nuv.standin.add_robot(ROBOT_TOKEN, ROBOT_SECRET, keywords=[keyword] if keyword else None)
    sent = nuv("ding", *args, input=stdin, env={"DINGTALK_KEYWORD": keyword} if keyword else {})
    assert sent.status == 0, sent.err
    [message] = nuv.messages()
    assert {key: message["body"][key] for key in expected} == expected


def test_ding_goes_through_proxy_then_https_proxy_never_http_proxy(nuv):
    nuv.standin.add_robot(ROBOT_TOKEN, ROBOT_SECRET)
    closed = f"http://127.0.0.1:{closed_port()}"
    assert nuv("ding", "text", "a", env={"http_proxy": closed}).status == 0
    assert nuv("ding", "text", "b", "--proxy", nuv.standin.proxy_url, env={"https_proxy": closed}).status == 0
    assert [m["body"]["text"]["content"] for m in nuv.messages()] == ["a", "b"]


def test_ding_markdown_usage_names_title_and_text_once(nuv):
    assert nuv("ding", "markdown", "--help").out.count("TITLE TEXT") == 1


def test_plan_is_shown_before_it_runs(nuv):
    dry = nuv("dns", "ensure", DOMAIN, "CNAME", "www.example.com", HOST, "--dry-run", "--exit-code")
    assert (dry.status, nuv.records("CNAME")) == (3, [])
    assert dry.out.splitlines()[0].startswith("create CNAME www.example.com home.example.com")
    applied = nuv("dns", "ensure", DOMAIN, "CNAME", "www.example.com", HOST, "--json")
    assert applied.json["applied"] is True
    assert [w["action"] for w in applied.json["plan"]] == ["create"]
    again = nuv("dns", "ensure", DOMAIN, "CNAME", "www.example.com", HOST, "--dry-run", "--exit-code", "--json")
    assert (again.status, again.json) == (0, {"plan": [], "applied": False})
    # An update shows each field it changes, old -> new.
    changed = nuv("dns", "ensure", DOMAIN, "CNAME", "www.example.com", "t.example.net", "--ttl", "300", "--dry-run")
    assert changed.out.splitlines()[0] == f"update CNAME www.example.com: content {HOST} -> t.example.net, ttl auto -> 300"


@pytest.mark.parametrize(
    ("args", "body"),
    [
        (
            ["--file", "https://example.com/a", "--file", "https://example.com/b"],
            {"files": ["https://example.com/a", "https://example.com/b"]},
        ),
        (["--tag", "t1"], {"tags": ["t1"]}),
        (["--host", "www.example.com"], {"hosts": ["www.example.com"]}),
        (["--prefix", "example.com/img"], {"prefixes": ["example.com/img"]}),
        (["--yes"], {"purge_everything": True}),
    ],
)
def test_purge_sends_what_was_named(nuv, args, body):
    assert nuv("purge", DOMAIN, *args).status == 0
    [sent] = [r for r in nuv.standin.requests("cloudflare") if r["path"].endswith("/purge_cache")]
    assert json.loads(sent["body"]) == body


def test_json_documents(nuv):
    nuv.standin.add_record(nuv.zone["id"], type="TXT", name="t.example.com", content="v=1", ttl=1)
    assert [z["name"] for z in nuv("zones", "--json").json] == [DOMAIN]
    assert [r["content"] for r in nuv("dns", "list", DOMAIN, "--type", "TXT", "--json").json] == ["v=1"]
    assert nuv("zone", "set", DOMAIN, "ssl=strict", "--json").json == {
        "settings": [{"setting": "ssl", "old": "flexible", "new": "strict", "changed": True}]
    }
    failed = nuv("dns", "list", "example.org", "--json")
    assert failed.status == 1 and failed.json["ok"] is False and "example.org" in failed.json["error"]


def test_listing_follows_every_page(nuv):
    for i in range(1, 1203):
        nuv.standin.add_record(nuv.zone["id"], type="TXT", name=f"r{i}.example.com", content=f"v{i}", ttl=1)
    nuv.standin.clear_requests()
    listed = nuv("dns", "list", DOMAIN, "--json")
    assert len(listed.json) == 1202 and len({r["id"] for r in listed.json}) == 1202
    assert listed.err == ""
    assert [r["path"].rsplit("/", 1)[1] for r in nuv.standin.requests("cloudflare")] == ["zones", "dns_records"]


ODD_LISTING = (
    '{"success": true, "errors": [], "messages": [], "result": [], '
    '"result_info": {"page": 1, "total_pages": %s, "total_count": 1e400}}'
)
ZONE_DOT_DOT = {"success": True, "errors": [], "messages": [], "result": [{"id": "..", "name": DOMAIN}]}


@pytest.mark.parametrize(
    ("route", "body", "args", "status"),
    [
        (r"/dns_records$", ODD_LISTING % "1e400", ["dns", "list", DOMAIN], 1),
        (r"/dns_records$", ODD_LISTING % "1000000000", ["dns", "list", DOMAIN], 1),
        (r"/dns_records$", ODD_LISTING % "[2]", ["dns", "list", DOMAIN], 0),
        (r"/zones$", ODD_LISTING % '{"a": 2}', ["zones"], 0),
        (r"/zones$", ODD_LISTING % "1e400", ["zones"], 1),
        (r"/zones$", ZONE_DOT_DOT, ["dns", "list", DOMAIN], 1),
        (r"/zones$", ZONE_DOT_DOT, ["zone", "set", DOMAIN, "ssl=full"], 1),
    ],
)
def test_odd_answers_cost_one_request_and_reach_no_other_path(nuv, route, body, args, status):
    nuv.standin.fault(route, status=200, body=body, count=None)
    nuv.standin.clear_requests()
    ran = nuv(*args)
    assert ran.status == status and "Traceback" not in ran.err
    assert len(ran.err.strip().splitlines()) == status
    targets = [r["target"] for r in nuv.standin.requests("cloudflare")]
    assert len(targets) <= 2 and not any("/zones/../" in t or "/zones/..?" in t for t in targets)


@pytest.mark.parametrize(
    ("args", "env", "status", "message"),
    [
        (["zones"], {"CLOUDFLARE_API_TOKEN": None}, 2, "CLOUDFLARE_API_TOKEN"),
        (["zones"], {"CLOUDFLARE_API_TOKEN": "not-a-valid-token"}, 1, "Invalid access token"),
        (["zones", "--token-file", "/nonexistent/token"], {}, 2, "--token-file /nonexistent/token"),
        (["zones", "--token-file", "/dev/zero"], {}, 2, "/dev/zero: not a regular file"),
        (["zones"], {"CLOUDFLARE_API_TOKEN": None, "CLOUDFLARE_API_TOKEN_FILE": "/dev/null"}, 2, "CLOUDFLARE_API_TOKEN_FILE /dev/null: not a regular file"),
        (["dns", "list", "example.org"], {}, 1, "example.org"),
        (["zones"], {"CURL_CA_BUNDLE": None}, 1, "certificate"),
        (["zone", "set", DOMAIN, "ssl=sometimes"], {}, 2, "ssl must be one of"),
        (["ding", "text", "hi"], {"DINGTALK_TOKEN": None}, 2, "DINGTALK_TOKEN"),
        (["ding", "text", "hi"], {"DINGTALK_SECRET": "SEC" + "0" * 64}, 1, "sign not match"),
        (["purge", DOMAIN], {}, 2, "--yes"),
        (["ddns", DOMAIN, HOST, "--ipv4", "static:2001:db8::1"], {}, 2, "not an IPv4 address"),
        (["ddns", DOMAIN, HOST, "--ipv4", "none", "--ipv6", "none"], {}, 2, "nothing to do"),
        (["ddns", DOMAIN, HOST, "--every", "5"], {}, 2, "give a unit: 30s, 5m, 1h"),
        (["zones", "--proxy", "http://user:pw-0123456789@127.0.0.1:1"], {}, 2, "--proxy-file"),
        (["dns", "ensure", DOMAIN, "MX", DOMAIN, "|"], {}, 2, "MX content names no mail host"),
    ],
)
def test_failures_are_one_line_with_the_right_status(nuv, args, env, status, message):
    failed = nuv(*args, env=env)
    assert failed.status == status, failed.err
    assert message in failed.err and failed.out == "" and "pw-0123456789" not in failed.err
    assert len(failed.err.strip().splitlines()) == 1 or failed.err.startswith("usage:")


def test_credentials_come_from_files_and_never_show(nuv, tmp_path):
    token = nuv.base_env["CLOUDFLARE_API_TOKEN"]
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n\n")
    quiet = nuv("zones", env={"CLOUDFLARE_API_TOKEN": None, "CLOUDFLARE_API_TOKEN_FILE": str(token_file)})
    assert quiet.status == 0 and quiet.err == ""
    ca_file = nuv.base_env["CURL_CA_BUNDLE"]
    assert nuv("zones", "--ca-file", ca_file, env={"CURL_CA_BUNDLE": None}).out == quiet.out
    traced = nuv("zones", "-v", "--token-file", str(token_file), env={"CLOUDFLARE_API_TOKEN": None})
    assert traced.status == 0 and "Authorization" in traced.err
    assert token not in traced.err + traced.out
    assert traced.out == quiet.out  # the trace never reaches standard output
    failed = nuv("zones", "--traceback", env={"CLOUDFLARE_API_TOKEN": "wrong-token-0123456789"})
    assert failed.status == 1 and "wrong-token-0123456789" not in failed.err
    # The variable's text is taken as the file's is: a final newline is not part of it.
    assert nuv("zones", env={"CLOUDFLARE_API_TOKEN": token + "\n"}).out == quiet.out
    # A FIFO nobody writes to is refused at once instead of waiting forever.
    os.mkfifo(tmp_path / "fifo")
    fifo = nuv("zones", "--token-file", str(tmp_path / "fifo"), env={"CLOUDFLARE_API_TOKEN": None})
    assert (fifo.status, fifo.err.strip()) == (2, f"nuv: cannot read --token-file {tmp_path / 'fifo'}: not a regular file")


def test_zone_id_skips_the_look_up_and_api_url_replaces_the_host(nuv):
    """A zone-restricted token cannot look its zone up: --zone-id works without."""
    zone_id = nuv.zone["id"]
    nuv.standin.clear_requests()
    direct = {"https_proxy": None, "CLOUDFLARE_API_URL": nuv.standin.api_url}
    for args in (
        ["dns", "ensure", DOMAIN, "A", HOST, "192.0.2.7"],
        ["dns", "list", DOMAIN],
        ["ddns", DOMAIN, HOST, "--ipv4", "static:93.184.216.8", "--ipv6", "none"],
        ["zone", "set", DOMAIN, "ssl=full"],
        ["purge", DOMAIN, "--yes"],
    ):
        ran = nuv(*args, "--zone-id", zone_id, env=direct)
        assert ran.status == 0, (args, ran.err)
    seen = nuv.standin.requests("cloudflare")
    assert [r["path"] for r in seen if r["path"].endswith("/zones")] == []
    assert {r["via_proxy"] for r in seen} == {False}
    assert nuv.contents("A") == ["93.184.216.8"] and nuv.standin.purges(zone_id) == 1


@needs_retries
@pytest.mark.parametrize("status", [429, 503])
def test_answers_worth_retrying_are_retried(nuv, status):
    nuv.standin.add_fault("GET", "/dns_records", status=status, count=1, headers={"Retry-After": "0"})
    listed = nuv("dns", "list", DOMAIN, "--retries", "2")
    assert listed.status == 0, listed.err
    refused = nuv("dns", "list", DOMAIN, "--retries", "0")
    assert refused.status == 0  # the fault was used up by the first run
    nuv.standin.add_fault("GET", "/dns_records", status=status, count=1, headers={"Retry-After": "0"})
    assert nuv("dns", "list", DOMAIN, "--retries", "0").status == 1


def test_standin_prints_a_working_environment(nuv, tmp_path):
    env_file = tmp_path / "standin.env"
    process = nuv.popen("standin", "--zone", "example.net", "--env-file", str(env_file))
    try:
        assert process.stdout.readline().startswith("# nuv stand-ins running")
        exports = dict(shlex.split(process.stdout.readline())[1].split("=", 1) for _ in range(7))
        assert env_file.read_text().count("export ") == 7
        # The control API opens to the key it printed.
        control = StandIn({"control_url": exports["NUV_STANDIN_CONTROL_URL"], "control_key": exports["NUV_STANDIN_CONTROL_KEY"]})
        assert [zone["name"] for zone in control.zones()] == ["example.net"]
        # Another shell with only these variables reaches the new stand-in.
        listed = nuv("zones", env={name: None for name in exports} | exports)
        assert listed.out.split()[:1] == ["example.net"]
    finally:
        process.send_signal(signal.SIGINT)
        status = process.wait(30)
    assert status == 0


def test_version_names_nuv_and_the_libraries_it_runs_on(nuv):
    import importlib.metadata
    import re

    for args in (["--version"], ["--quiet", "--version"]):
        run = nuv(*args)
        assert run.status == 0 and run.err == ""
        match = re.fullmatch(r"nuv (\S+) \(libcurl/\d+\.\d+\.\d+\S* OpenSSL/3\.\S+ json-c/\d+\.\d+\S*\)\n", run.out)
        assert match and match[1] == importlib.metadata.version("nuv"), run.out
