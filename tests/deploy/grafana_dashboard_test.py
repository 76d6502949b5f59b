"""deploy/grafana/qimo-api.json: every panel's PromQL parses (promtool checks each as a rule
expression, Grafana's variables replaced by values), and every metric it names is one the built
service exports on /metrics (a histogram's _bucket, _sum and _count included), a recording rule of
deploy/prometheus/qimo-api.rules.yml, or Prometheus's own `up`. Exit status 77 (skipped) when
promtool is missing.

    grafana_dashboard_test.py BINARY
"""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
DASHBOARD = ROOT / "deploy" / "grafana" / "qimo-api.json"
RULES = ROOT / "deploy" / "prometheus" / "qimo-api.rules.yml"
BINARY = None

# Grafana's variables, as a query would be sent.
VARIABLES = {"$__rate_interval": "1m", "$__interval": "30s", "$__range": "1h", "$job": "qimo-api",
             "${job}": "qimo-api"}
PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or",
                "unless", "offset", "inf", "nan"}


def expressions(dashboard):
    """(panel title, expression) of every target, rows' panels included."""
    found = []
    for panel in dashboard["panels"]:
        for inner in [panel] + panel.get("panels", []):
            for target in inner.get("targets", []):
                found.append((inner["title"], target["expr"]))
    return found


def substitute(expr):
    for name, value in VARIABLES.items():
        expr = expr.replace(name, value)
    return expr


def metric_names(expr):
    """The metric names an expression reads: identifiers outside strings, label matchers, label
    lists and ranges that no "(" follows (those are functions and aggregations)."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = set()
    for match in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        rest = text[match.end():].lstrip()
        if rest.startswith("(") or match.group(0).lower() in PROMQL_WORDS:
            continue
        names.add(match.group(0))
    return names


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exported_names(binary):
    """Every series name the service's /metrics holds, read from a started instance."""
    admin, port = free_port(), free_port()
    env = dict(os.environ, QIMO_LISTEN_ADDR="127.0.0.1", QIMO_PORT=str(port),
               QIMO_ADMIN_ADDR=f"127.0.0.1:{admin}", QIMO_ISBN_CACHE_TTL="60")
    service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{admin}/readyz", timeout=5).close()
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise AssertionError("the service did not answer on its admin port")
        # A few answers first: a family shows in the exposition once it has a series.
        for path in ("/api/goodsTemplate", "/api/outGetImageByIsbn", "/nowhere"):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30).close()
            except urllib.error.HTTPError:
                pass
        with urllib.request.urlopen(f"http://127.0.0.1:{admin}/metrics", timeout=5) as answer:
            text = answer.read().decode()
    finally:
        service.terminate()
        service.wait(timeout=60)
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split()
            names.add(name)
            if kind == "histogram":
                names.update({name + "_bucket", name + "_sum", name + "_count"})
    return names


def promtool_check(exprs):
    """promtool's verdict on the expressions as recording rules."""
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:panel_{i}", "expr": e} for i, e in enumerate(exprs)]}]}
    with tempfile.TemporaryDirectory() as work:
        path = pathlib.Path(work) / "dashboard.rules.yml"
        path.write_text(yaml.safe_dump(rules, allow_unicode=True))
        run = subprocess.run(["promtool", "check", "rules", str(path)], capture_output=True, text=True,
                             timeout=120)
    return run.returncode, run.stdout + run.stderr


class GrafanaDashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dashboard = json.loads(DASHBOARD.read_text())
        cls.exprs = expressions(cls.dashboard)
        recorded = {r["record"] for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"]
                    if "record" in r}
        cls.known = exported_names(BINARY) | recorded | {"up"}

    def test_every_panel_has_a_query_over_the_datasource_variable(self):
        for panel in self.dashboard["panels"]:
            if panel["type"] == "row":
                continue
            self.assertTrue(panel.get("targets"), panel["title"])
            self.assertEqual(panel["datasource"]["uid"], "${datasource}", panel["title"])
        ids = [p["id"] for p in self.dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)))

    def test_every_query_parses(self):
        status, out = promtool_check([substitute(e) for _, e in self.exprs])
        self.assertEqual(status, 0, out)

    def test_every_metric_is_one_the_service_exports(self):
        for title, expr in self.exprs:
            names = metric_names(substitute(expr))
            self.assertTrue(names, f"{title}: {expr}")
            self.assertFalse(names - self.known, f"{title}: unknown {names - self.known} in {expr}")

    def test_the_page_charts_are_there(self):
        titles = {p["title"] for p in self.dashboard["panels"]}
        for title in ("Answers by endpoint and outcome", "Latency percentiles by endpoint",
                      "Upstream exchanges by peer and outcome", "Proxy probes by kind and outcome",
                      "Connections of the cap", "5xx share, last 5 min"):
            self.assertIn(title, titles)

    def test_the_checks_can_fail(self):
        # A misspelt metric is caught, and so is a query promtool cannot parse.
        self.assertEqual(metric_names('sum by (peer) (rate(qimo_upstream_exchange_total{job="x"}[5m]))'),
                         {"qimo_upstream_exchange_total"})
        self.assertNotIn("qimo_upstream_exchange_total", self.known)
        self.assertEqual(metric_names("histogram_quantile(0.5, sum by (le) (rate(a_bucket[1m]))) / b"),
                         {"a_bucket", "b"})
        status, _ = promtool_check(["sum(rate(qimo_http_requests_total[5m]"])
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    if shutil.which("promtool") is None:
        print("SKIP: promtool is not installed (Debian's prometheus package: scripts/install-deps)")
        sys.exit(77)
    BINARY = sys.argv.pop(1)
    unittest.main()
