"""deploy/kubernetes/ under `podman kube play`: the ConfigMap, the Secret and the Deployment, adapted
here (not in the shipped files) to what this kind of machine allows: the host's network on
loopback ports (hostNetwork, no ports:), the image from the local store (imagePullPolicy: Never),
one replica, a short drain, test tokens in place of the placeholders. The pod comes up with the
shipped security context, answers the probes without a token and nothing else without one, stops
with exit status 0 and is torn down, leaving no pod, container, secret or network interface.
Exit status 77 (skipped) when podman or the image (built by the deploy.image test) is missing."""

import base64
import copy
import json
import os
import pathlib
import re
import secrets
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
MANIFESTS = ROOT / "deploy" / "kubernetes"
VERSION = re.search(r"project\(qimo-api VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
IMAGE = f"localhost/qimo-api:{VERSION}"
SKIP = 77


# kube play takes no --ulimit or --runtime: on this kind of machine the limits podman sets by
# default cannot be set (and crun cannot set any), so a containers.conf of the test's own names
# what podman run is given in the image test.
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=20000:20000"]
[engine]
runtime = "runc"
"""


def podman(*args, check=True, timeout=120):
    # In a folder of its own: kube play looks for a directory named after the image in the current
    # one to build the image from (and the build folder holds a file named qimo-api).
    run = subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout,
                         env=PODMAN_ENV, cwd=PODMAN_ENV.get("QIMO_KUBE_WORK", "/"))
    if check and run.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: {run.stdout}{run.stderr}")
    return run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, token=None):
    """(status, body) of a GET; status 0 when nothing answered."""
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
    except OSError:
        return 0, ""


def manifest(kind):
    for path in sorted(MANIFESTS.glob("*.yaml")):
        for obj in yaml.safe_load_all(path.read_text()):
            if obj and obj["kind"] == kind:
                return copy.deepcopy(obj)
    raise AssertionError(f"no {kind} in {MANIFESTS}")


def interfaces():
    return sorted(os.listdir("/sys/class/net"))


PODMAN_ENV = dict(os.environ)


class KubePlay(unittest.TestCase):
    def setUp(self):
        self.suffix = f"kube-test-{os.getpid()}"
        self.port, self.admin = free_port(), free_port()
        self.admin_token = secrets.token_hex(16)
        self.api_token = secrets.token_hex(16)
        self.interfaces = interfaces()
        self.work = tempfile.TemporaryDirectory()
        conf = pathlib.Path(self.work.name) / "containers.conf"
        conf.write_text(CONTAINERS_CONF)
        PODMAN_ENV["CONTAINERS_CONF"] = str(conf)
        PODMAN_ENV["QIMO_KUBE_WORK"] = self.work.name
        self.secret_name = None
        self.yaml_path = None

    def tearDown(self):
        if self.yaml_path:
            podman("kube", "down", str(self.yaml_path), check=False)
        if self.secret_name:
            podman("secret", "rm", self.secret_name, check=False)
        self.work.cleanup()

    def adapted(self):
        """The shipped objects with this machine's adaptation; returns (documents, secret)."""
        settings = manifest("ConfigMap")
        settings["metadata"]["name"] += f"-{self.suffix}"
        settings["data"].update({
            "QIMO_LISTEN_ADDR": "127.0.0.1",
            "QIMO_PORT": str(self.port),
            "QIMO_ADMIN_ADDR": f"127.0.0.1:{self.admin}",
            "QIMO_SHUTDOWN_GRACE": "5",
        })
        secret = manifest("Secret")
        secret["metadata"]["name"] += f"-{self.suffix}"
        secret["stringData"] = {"admin-tokens": self.admin_token, "api-tokens": self.api_token}

        deployment = manifest("Deployment")
        deployment["metadata"]["name"] += f"-{self.suffix}"
        deployment["spec"]["replicas"] = 1
        pod = deployment["spec"]["template"]["spec"]
        pod["hostNetwork"] = True
        container = pod["containers"][0]
        container.pop("ports")
        container["image"] = IMAGE
        container["imagePullPolicy"] = "Never"
        container["envFrom"][0]["configMapRef"]["name"] = settings["metadata"]["name"]
        for env in container["env"]:
            env["valueFrom"]["secretKeyRef"]["name"] = secret["metadata"]["name"]
        # Named ports are gone with ports:, so the probes name the number.
        for probe in ("livenessProbe", "readinessProbe"):
            self.assertEqual(container[probe]["httpGet"]["port"], "admin")
            container[probe]["httpGet"]["port"] = self.admin
        return [settings, deployment], secret

    def test_the_deployment_comes_up_answers_and_is_torn_down(self):
        documents, secret = self.adapted()
        shipped = manifest("Deployment")["spec"]["template"]["spec"]
        # podman 4.3 takes a secretKeyRef from a podman secret of that name holding a JSON object
        # of the Secret's keys and their values in base64.
        secret_file = pathlib.Path(self.work.name) / "secret.json"
        secret_file.write_text(json.dumps(
            {k: base64.b64encode(v.encode()).decode() for k, v in secret["stringData"].items()}))
        self.secret_name = secret["metadata"]["name"]
        podman("secret", "create", self.secret_name, str(secret_file))
        self.yaml_path = pathlib.Path(self.work.name) / "qimo-api.yaml"
        self.yaml_path.write_text(yaml.safe_dump_all(documents))

        started = time.monotonic()
        podman("kube", "play", str(self.yaml_path), timeout=180)
        base, admin = f"http://127.0.0.1:{self.port}", f"http://127.0.0.1:{self.admin}"
        deadline = time.monotonic() + 30
        while get(f"{admin}/readyz")[0] != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        up_after = time.monotonic() - started
        # The pod is named after the Deployment (podman 4.3: NAME-pod-0), its container after both.
        deployment_name = documents[1]["metadata"]["name"]
        containers = json.loads(podman("ps", "--all", "--format", "json").stdout)
        service = [c for c in containers
                   if not c.get("IsInfra") and c["Names"][0].startswith(deployment_name + "-pod")]
        self.assertEqual(len(service), 1, containers)
        container_id, pod_name = service[0]["Id"], service[0]["Pod"]
        if get(f"{admin}/readyz")[0] != 200:
            self.fail("not ready within 30 s: " + podman("logs", container_id, check=False).stderr[-2000:])
        print(f"kube play: ready {up_after:.1f} s after the command started")

        # The probes answer without a token; the figures and the API need theirs.
        self.assertEqual(get(f"{admin}/healthz"), (200, "ok\n"))
        self.assertEqual(get(f"{admin}/readyz"), (200, "ready\n"))
        self.assertEqual(get(f"{admin}/metrics")[0], 401)
        self.assertEqual(get(f"{admin}/metrics", self.admin_token)[0], 200)
        self.assertEqual(get(f"{base}/api/goodsTemplate")[0], 401)
        status, body = get(f"{base}/api/goodsTemplate", self.api_token)
        self.assertEqual(status, 400, body)  # no parameters: the cheap refusal

        # The shipped security context held.
        inspect = json.loads(podman("inspect", container_id).stdout)[0]
        pid = inspect["State"]["Pid"]
        status_lines = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
        self.assertEqual(status_lines["Uid"].split()[0], str(shipped["securityContext"]["runAsUser"]))
        self.assertEqual(status_lines["CapEff"].strip(), "0000000000000000")
        self.assertEqual(status_lines["NoNewPrivs"].strip(), "1")
        self.assertTrue(inspect["HostConfig"]["ReadonlyRootfs"])
        print(f"kube play: resident memory {status_lines['VmRSS'].strip()}")
        # podman took the liveness probe as the container's health check.
        healthcheck = inspect["Config"].get("Healthcheck", {})
        self.assertIn("/healthz", json.dumps(healthcheck))
        print(f"kube play: podman's health check from the liveness probe: {healthcheck.get('Test')}")

        stop_started = time.monotonic()
        podman("pod", "stop", "--time", "20", pod_name, timeout=60)
        stopped_after = time.monotonic() - stop_started
        exit_code = json.loads(podman("inspect", container_id).stdout)[0]["State"]["ExitCode"]
        print(f"kube play: pod stopped in {stopped_after:.1f} s, exit status {exit_code}")
        self.assertEqual(exit_code, 0)
        self.assertLess(stopped_after, 5 + 5)

        podman("kube", "down", str(self.yaml_path))
        self.yaml_path = None
        podman("secret", "rm", self.secret_name)
        self.secret_name = None
        self.assertEqual(podman("pod", "exists", pod_name, check=False).returncode, 1)
        self.assertEqual(podman("container", "exists", container_id, check=False).returncode, 1)
        self.assertEqual(get(f"{admin}/healthz")[0], 0)
        self.assertEqual(interfaces(), self.interfaces)


if __name__ == "__main__":
    if os.getuid() != 0:
        print("SKIP: the image is in root's podman store (deploy.image runs as root)")
        sys.exit(SKIP)
    if shutil.which("podman") is None:
        print("SKIP: podman is not installed (scripts/install-deps image)")
        sys.exit(SKIP)
    if subprocess.run(["podman", "image", "exists", IMAGE]).returncode != 0:
        print(f"SKIP: {IMAGE} is not in podman's store (the deploy.image test builds it)")
        sys.exit(SKIP)
    unittest.main()
