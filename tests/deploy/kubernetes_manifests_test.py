"""deploy/kubernetes/: every object validates against the Kubernetes schemas of kubernetes-models
(tools/kubernetes), and the validation notices broken objects; the objects fit together (names,
labels, ports, keys) and keep what a safe rollout depends on.
Exit status 77 (skipped) when node or the pinned package is missing."""

import copy
import json
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
MANIFESTS = ROOT / "deploy" / "kubernetes"
TOOLS = ROOT / "tools" / "kubernetes"
VALIDATOR = pathlib.Path(__file__).with_name("kubernetes_validate.cjs")
SKIP = 77


def load_objects():
    objects = []
    for path in sorted(MANIFESTS.glob("*.yaml")):
        for obj in yaml.safe_load_all(path.read_text()):
            if obj:
                objects.append((path.name, obj))
    return objects


def validate(objects):
    """The validator's exit status and its lines."""
    run = subprocess.run(["node", str(VALIDATOR), str(TOOLS)], input=json.dumps(objects),
                         capture_output=True, text=True, timeout=120)
    return run.returncode, run.stdout + run.stderr


def find(objects, kind, name=None):
    found = [o for _, o in objects if o["kind"] == kind and (name is None or o["metadata"]["name"] == name)]
    if len(found) != 1:
        raise AssertionError(f"expected one {kind} {name or ''}, found {len(found)}")
    return found[0]


class KubernetesManifests(unittest.TestCase):
    def setUp(self):
        self.objects = load_objects()
        self.deployment = find(self.objects, "Deployment")
        self.pod = self.deployment["spec"]["template"]["spec"]
        self.container = self.pod["containers"][0]

    def test_every_object_validates(self):
        status, out = validate(self.objects)
        self.assertEqual(status, 0, out)
        self.assertEqual(out.count("\nok ") + out.startswith("ok "), len(self.objects), out)
        kinds = sorted({o["kind"] for _, o in self.objects})
        self.assertEqual(kinds, ["ConfigMap", "Deployment", "Ingress", "PodDisruptionBudget", "Secret", "Service"])

    def test_broken_objects_are_noticed(self):
        def container(d):
            return d["spec"]["template"]["spec"]["containers"][0]

        cases = {
            "replicas as text": lambda d: d["spec"].__setitem__("replicas", "3"),
            "container without a name": lambda d: container(d).pop("name"),
            "probe port as a list": lambda d: container(d)["livenessProbe"]["httpGet"].__setitem__("port", [8990]),
            "no containers": lambda d: d["spec"]["template"]["spec"].pop("containers"),
            "capabilities drop as text": lambda d: container(d)["securityContext"]["capabilities"]
            .__setitem__("drop", "ALL"),
        }
        for name, breakage in cases.items():
            with self.subTest(name):
                broken = copy.deepcopy(self.deployment)
                breakage(broken)
                status, out = validate([["deployment.yaml", broken]])
                self.assertNotEqual(status, 0, out)
                self.assertIn("FAIL", out)
        status, out = validate([["x.yaml", {"apiVersion": "v1", "kind": "NoSuchKind", "metadata": {"name": "x"}}]])
        self.assertNotEqual(status, 0, out)

    def test_the_image_is_this_version(self):
        version = re.search(r"project\(qimo-api VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
        self.assertEqual(self.container["image"], f"qimo-api:{version}")

    def test_probes_need_no_token_and_the_grace_outlasts_the_drain(self):
        self.assertGreaterEqual(self.deployment["spec"]["replicas"], 2)
        ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}
        for probe, path in (("livenessProbe", "/healthz"), ("readinessProbe", "/readyz")):
            get = self.container[probe]["httpGet"]
            self.assertEqual(get["path"], path)
            self.assertEqual(get["port"], "admin")
            self.assertNotIn("httpHeaders", get)  # no token in the manifest
        settings = find(self.objects, "ConfigMap")["data"]
        self.assertEqual(settings["QIMO_ADMIN_ADDR"].rsplit(":", 1)[1], str(ports["admin"]))
        self.assertEqual(settings["QIMO_PORT"], str(ports["http"]))
        self.assertGreater(self.pod["terminationGracePeriodSeconds"], float(settings["QIMO_SHUTDOWN_GRACE"]))
        self.assertEqual(self.deployment["spec"]["strategy"]["rollingUpdate"]["maxUnavailable"], 0)

    def test_security_context_and_resources(self):
        self.assertTrue(self.pod["securityContext"]["runAsNonRoot"])
        self.assertNotEqual(self.pod["securityContext"]["runAsUser"], 0)
        own = self.container["securityContext"]
        self.assertTrue(own["readOnlyRootFilesystem"])
        self.assertFalse(own["allowPrivilegeEscalation"])
        self.assertEqual(own["capabilities"]["drop"], ["ALL"])
        self.assertNotIn("add", own["capabilities"])
        resources = self.container["resources"]
        self.assertIn("memory", resources["requests"])
        self.assertIn("memory", resources["limits"])

    def test_references_fit_together(self):
        settings = find(self.objects, "ConfigMap")
        secret = find(self.objects, "Secret")
        self.assertEqual(self.container["envFrom"][0]["configMapRef"]["name"], settings["metadata"]["name"])
        for env in self.container["env"]:
            ref = env["valueFrom"]["secretKeyRef"]
            self.assertEqual(ref["name"], secret["metadata"]["name"])
            self.assertIn(ref["key"], secret["stringData"])
            # A placeholder the service refuses (tokens hold no blanks), never a usable token.
            self.assertRegex(secret["stringData"][ref["key"]], r"\s")
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        self.assertEqual(self.deployment["spec"]["selector"]["matchLabels"].items() - labels.items(), set())
        pdb = find(self.objects, "PodDisruptionBudget")
        self.assertEqual(pdb["spec"]["selector"]["matchLabels"].items() - labels.items(), set())
        port_names = {p["name"] for p in self.container["ports"]}
        services = {o["metadata"]["name"]: o for _, o in self.objects if o["kind"] == "Service"}
        for service in services.values():
            self.assertEqual(service["spec"]["selector"].items() - labels.items(), set())
            self.assertEqual({p["targetPort"] for p in service["spec"]["ports"]}, {"http"} & port_names)
            self.assertNotIn("admin", {p["targetPort"] for p in service["spec"]["ports"]})
        for _, ingress in [(f, o) for f, o in self.objects if o["kind"] == "Ingress"]:
            for rule in ingress["spec"]["rules"]:
                for path in rule["http"]["paths"]:
                    self.assertIn(path["backend"]["service"]["name"], services)

    def test_isbn_requests_are_hashed_by_isbn_and_the_rest_is_not(self):
        hashed = find(self.objects, "Ingress", "qimo-api-isbn")
        self.assertEqual(hashed["metadata"]["annotations"]["nginx.ingress.kubernetes.io/upstream-hash-by"],
                         "$arg_isbn")
        paths = hashed["spec"]["rules"][0]["http"]["paths"]
        self.assertEqual([(p["path"], p["pathType"]) for p in paths], [("/api/outGetImageByIsbn", "Exact")])
        rest = find(self.objects, "Ingress", "qimo-api")
        self.assertNotIn("nginx.ingress.kubernetes.io/upstream-hash-by", rest["metadata"].get("annotations", {}))
        # Separate Services: the hash setting belongs to its backend alone.
        self.assertNotEqual(paths[0]["backend"]["service"]["name"],
                            rest["spec"]["rules"][0]["http"]["paths"][0]["backend"]["service"]["name"])


if __name__ == "__main__":
    if shutil.which("node") is None:
        print("SKIP: node is not installed (scripts/install-deps)")
        sys.exit(SKIP)
    if not (TOOLS / "node_modules" / "kubernetes-models").is_dir():
        print("SKIP: kubernetes-models is not installed in tools/kubernetes (scripts/install-deps)")
        sys.exit(SKIP)
    unittest.main()
