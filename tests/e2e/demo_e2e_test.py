"""scripts/demo as a user meets it: start it, run every curl line of its guide as printed, check
each answer against what the guide says and against docs/openapi.yaml, then Ctrl-C (SIGINT) and
check that the service and the simulator are gone, their ports free and the test CA's files
removed.

    demo_e2e_test.py BIN_DIR   (a build folder holding qimo-api and qimo-simulator)
"""

import http.client
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from support import openapi_doc  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN_DIR = None

# What each example of the guide answers, keyed by a text of its comment line.
EXPECTED = [
    ("goods template of item 680012345 (呐喊), direct", 200,
     lambda d: d["data"]["data"]["itemId"] == "680012345" and
     {"key": "author", "value": "鲁迅"} in d["data"]["data"]["tplFields"]),
    ("through a forward proxy", 200,
     lambda d: {"key": "bookName", "value": "呐喊"} in d["data"]["data"]["tplFields"]),
    ("through the vendor gateways", 200,
     lambda d: (d["data"]["book_name"], d["data"]["author"], d["data"]["publisher"], d["data"]["publication_time"],
                d["data"]["binding_layout"], d["data"]["fix_price"]) ==
     ("呐喊", "鲁迅", "人民文学出版社", 1556640000, "平装", "20.00") and
     d["data"]["book_pic"].endswith("/covers/9787020002207-l.svg") and
     d["data"]["book_pic_s"].endswith("/covers/9787020002207-s.svg")),
    ("through the proxy list", 200,
     lambda d: (d["data"]["book_name"], d["data"]["author"], d["data"]["publication_time"], d["data"]["isbn"]) ==
     ("围城", "钱锺书", 581094000, "9787020024759")),
    ("only the listings know", 200,
     lambda d: (d["data"]["book_name"], d["data"]["author"], d["data"]["publisher"], d["data"]["publication_time"],
                d["data"]["book_pic"], d["data"]["fix_price"]) ==
     ("姑苏繁华图", "徐扬", "古吴轩出版社", 1557244800, "", "")),
    ("nobody knows", 500, lambda d: d == {"error": "查询失败，没有数据！", "success": False}),
    ("wrong gateway password", 500, lambda d: d == {"error": "所有可用的小象代理服务器都检测失败", "success": False}),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def listening_ports(pid):
    """(address, port) of every TCP socket pid listens on."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                address, port = fields[1].split(":")
                ports.add((address, int(port, 16)))
    return ports


def get(port, target, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, target)
    response = connection.getresponse()
    body = response.read().decode()
    connection.close()
    return response.status, response.getheader("Content-Type"), body


class Demo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = openapi_doc.load()
        for _ in range(3):  # another test may take the port between the probe and the bind
            cls.port = free_port()
            env = dict(os.environ, QIMO_PORT=str(cls.port), QIMO_DEMO_BIN=BIN_DIR, QIMO_ADMIN_ADDR="")
            cls.log = tempfile.TemporaryFile(mode="w+")
            cls.demo = subprocess.Popen([str(ROOT / "scripts" / "demo")], env=env, stdout=subprocess.PIPE,
                                        stderr=cls.log, text=True)
            cls.guide = []
            for line in cls.demo.stdout:
                cls.guide.append(line.rstrip("\n"))
                if line.startswith("Ctrl-C"):
                    break
            if cls.guide and cls.guide[-1].startswith("Ctrl-C"):
                return
            cls.demo.wait(timeout=30)
        cls.log.seek(0)
        raise AssertionError(f"the demo did not start: {cls.guide}\n{cls.log.read()[-3000:]}")

    @classmethod
    def tearDownClass(cls):
        if cls.demo.poll() is None:
            cls.demo.send_signal(signal.SIGINT)
            cls.demo.wait(timeout=60)

    def examples(self):
        """(comment, curl line) pairs of the guide, in order."""
        pairs = []
        for i, line in enumerate(self.guide):
            if line.startswith("curl "):
                self.assertTrue(self.guide[i - 1].startswith("# "), line)
                pairs.append((self.guide[i - 1], line))
        return pairs

    def test_1_every_printed_curl_line_answers_as_the_guide_says(self):
        examples = self.examples()
        self.assertEqual(len(examples), len(EXPECTED), self.guide)
        for (comment, line), (topic, status, check) in zip(examples, EXPECTED):
            with self.subTest(topic):
                self.assertIn(topic, comment)
                self.assertIn(f"HTTP {status}", comment)
                self.assertIn(f"http://127.0.0.1:{self.port}/api/", line)
                run = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                body, _, last = run.stdout.rstrip("\n").rpartition("\n")
                self.assertEqual(last, f"HTTP {status}", run.stdout)
                answer = json.loads(body)
                self.assertTrue(check(answer), body)
                path = re.search(r"http://127\.0\.0\.1:\d+(/api/\w+)", line).group(1)
                self.assertEqual(openapi_doc.answer_errors(self.doc, path, status, "application/json", body), [])

    def test_2_other_answer_kinds_fit_the_api_description(self):
        cases = [
            ("/api/goodsTemplate?itemId=1", "GET", 400),
            ("/api/outGetImageByIsbn?token=t", "GET", 400),
            ("/api/goodsTemplate?token=t&itemId=1", "POST", 405),
            ("/api/outGetImageByIsbn?token=t&isbn=1", "PUT", 405),
            ("/api/goodsTemplate?token=t&itemId=999", "GET", 500),
            ("/api/outGetImageByIsbn?token=t&isbn=9787020002207", "GET", 500),
            ("/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=TAIL_PROXY&machineCode=nobody", "GET", 500),
            ("/api/goodsTemplate/", "GET", 404),
            ("/", "GET", 404),
        ]
        for target, method, status in cases:
            with self.subTest(f"{method} {target}"):
                got, content_type, body = get(self.port, target, method)
                self.assertEqual(got, status, body)
                path = target.split("?")[0]
                self.assertEqual(openapi_doc.answer_errors(self.doc, path, status, content_type, body), [])

    def test_3_an_answer_outside_the_description_is_noticed(self):
        cases = [
            ("/api/goodsTemplate", 200, "application/json", '{"data":{"status":0},"success":true}\n'),
            ("/api/outGetImageByIsbn", 200, "application/json", '{"data":{"book_name":"x"},"success":true}\n'),
            ("/api/outGetImageByIsbn", 500, "application/json", '{"error":"x","success":true}\n'),
            ("/api/goodsTemplate", 400, "application/json", '{"error":"x","success":false}\n'),
            ("/api/goodsTemplate", 404, "text/plain", "404 page not found\n"),
            ("/nowhere", 404, "text/plain", "not here\n"),
        ]
        for path, status, content_type, body in cases:
            with self.subTest(f"{path} {status} {body}"):
                self.assertNotEqual(openapi_doc.answer_errors(self.doc, path, status, content_type, body), [])

    def test_4_ctrl_c_stops_both_and_leaves_nothing(self):
        processes = children(self.demo.pid)
        names = sorted(pathlib.Path(f"/proc/{p}/comm").read_text().strip() for p in processes)
        self.assertEqual(names, ["qimo-api", "qimo-simulator"])
        ports = set().union(*(listening_ports(p) for p in processes))
        self.assertIn(self.port, {port for _, port in ports})
        self.assertGreaterEqual(len(ports), 5)  # service, marketplace, gateways, proxy list, proxies
        service = next(p for p in processes if "qimo-api" in pathlib.Path(f"/proc/{p}/comm").read_text())
        environ = pathlib.Path(f"/proc/{service}/environ").read_bytes().split(b"\0")
        ca_file = next(e for e in environ if e.startswith(b"SSL_CERT_FILE=")).split(b"=", 1)[1].decode()
        self.assertTrue(os.path.exists(ca_file))

        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(self.demo.wait(timeout=60), 130)
        for pid in processes:
            self.assertFalse(pathlib.Path(f"/proc/{pid}").exists(), pid)
        self.assertFalse(os.path.exists(os.path.dirname(ca_file)), ca_file)
        for address, port in ports:
            host = socket.inet_ntoa(int(address, 16).to_bytes(4, "little")) if len(address) == 8 else "::1"
            if host == "0.0.0.0" or host == "::1":
                host = "127.0.0.1"
            with self.subTest(f"{host}:{port}"):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((host, port), timeout=5).close()


if __name__ == "__main__":
    BIN_DIR = sys.argv.pop(1)
    unittest.main()
