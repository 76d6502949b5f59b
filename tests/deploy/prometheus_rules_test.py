"""deploy/prometheus/qimo-api.rules.yml: promtool accepts the rules and passes their unit tests
(prometheus_rules.test.yml), and every alert has a case that fires it and a case that does not.
Exit status 77 (skipped) when promtool is missing."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = pathlib.Path(__file__).resolve().parent
RULES = HERE.parents[1] / "deploy" / "prometheus" / "qimo-api.rules.yml"
TESTS = HERE / "prometheus_rules.test.yml"


def promtool(*args, cwd=HERE):
    run = subprocess.run(["promtool", *args], capture_output=True, text=True, cwd=cwd, timeout=120)
    return run.returncode, run.stdout + run.stderr


class PrometheusRules(unittest.TestCase):
    def test_rules_are_valid(self):
        status, out = promtool("check", "rules", str(RULES))
        self.assertEqual(status, 0, out)

    def test_rule_unit_tests_pass(self):
        status, out = promtool("test", "rules", TESTS.name)
        self.assertEqual(status, 0, out)

    def test_every_alert_has_a_firing_and_a_quiet_case(self):
        alerts = {r["alert"] for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"] if "alert" in r}
        fired, quiet = set(), set()
        for case in yaml.safe_load(TESTS.read_text())["tests"]:
            for check in case.get("alert_rule_test", []):
                (fired if check.get("exp_alerts") else quiet).add(check["alertname"])
        self.assertEqual(fired, alerts)
        self.assertEqual(quiet, alerts)

    def test_a_broken_rule_fails_its_unit_test(self):
        # The unit tests can fail: with the 5xx threshold lowered, the quiet endpoint fires too.
        rules = RULES.read_text().replace("ratio_rate5m > 0.10", "ratio_rate5m > 0.001")
        self.assertNotEqual(rules, RULES.read_text())
        with tempfile.TemporaryDirectory() as work:
            (pathlib.Path(work) / "rules.yml").write_text(rules)
            (pathlib.Path(work) / "test.yml").write_text(
                TESTS.read_text().replace("../../deploy/prometheus/qimo-api.rules.yml", "rules.yml"))
            status, out = promtool("test", "rules", "test.yml", cwd=work)
        self.assertNotEqual(status, 0, out)
        self.assertIn("QimoApiHigh5xxShare", out)


if __name__ == "__main__":
    if shutil.which("promtool") is None:
        print("SKIP: promtool is not installed (Debian's prometheus package: scripts/install-deps)")
        sys.exit(77)
    unittest.main()
