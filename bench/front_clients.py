#!/usr/bin/env python3
"""Loopback clients for the front's load scripts; standard library only.

  front_clients.py slow PORT PID COUNT SECONDS
      COUNT connections send half a request head, then one more header line every 5 s, while a
      paced client sends a cheap request every 100 ms (1 s timeout) and a goods-template request
      every 1 s; after SECONDS prints how each kind fared and the service's peak descriptors.
  front_clients.py hangup PORT ADMIN_PORT PID COUNT
      COUNT goods-template requests through a proxy whose connects hang, each client hanging up
      right after sending, while /healthz and a cheap request are polled every 50 ms; prints the
      service's descriptors (sampled every 20 ms) and how long they took to come back.
  front_clients.py abandon PORT ADMIN_PORT COUNT LEAVE_AFTER_S [LATER_S]
      COUNT goods-template requests at once through a proxy that accepts and closes after 1.5 s,
      every client gone after LEAVE_AFTER_S; then the connection count, and whether fresh cheap
      requests are answered (at once and LATER_S, 10 by default, later).
  front_clients.py drain-round PORT PID SIGNAL_AT_MS JITTER_MS EXIT_WAIT_S
      one goods-template request; SIGTERM to PID at SIGNAL_AT_MS +- JITTER_MS after sending
      (SIGNAL_AT_MS "none": no signal); prints "status answer_ms signal_ms exit_ms", times from
      the send, -1 for what did not happen.

Every peer is on 127.0.0.1: the service under test, or the blackhole listener made here.
"""

import math
import os
import random
import select
import selectors
import signal
import socket
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
CHEAP = "/api/goodsTemplate"  # no parameters: a 400 written on the I/O thread
GOODS = "/api/goodsTemplate?token=t&itemId=680012345"


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def percentile(ordered, p):
    """Nearest rank; ordered ascending, math.inf for what never came."""
    if not ordered:
        return None
    return ordered[max(0, min(len(ordered) - 1, math.ceil(p / 100 * len(ordered)) - 1))]


def ms(seconds):
    return ">timeout" if seconds is None or seconds == math.inf else f"{seconds * 1000:.1f} ms"


def read_answer(sock, deadline):
    """Reads one answer; its status, or None when the connection ends or the deadline passes first."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in data[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(data) - end - 4 >= length:
                return int(data.split(b" ", 2)[1])
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except TimeoutError:
            return None
        if not chunk:
            return None
        data += chunk


def request(target, close=True):
    extra = "Connection: close\r\n" if close else ""
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()


def get(port, target, timeout):
    """One GET on a new connection: (status, or how it failed: "timeout", "reset", "closed"; seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
            s.sendall(request(target))
            status = read_answer(s, start + timeout)
            if status is None:
                status = "timeout" if time.monotonic() >= start + timeout else "closed"
    except TimeoutError:
        status = "timeout"
    except ConnectionError:
        status = "reset"
    except OSError:
        status = "closed"
    return status, time.monotonic() - start


class Paced:
    """One GET every `every` seconds, each on a new connection in a thread of its own, so a slow
    answer does not delay the next send."""

    def __init__(self, port, target, every, timeout):
        self.port, self.target, self.every, self.timeout = port, target, every, timeout
        self.results = []  # (status or how it failed, seconds taken, seconds into the run when sent)
        self.origin = time.monotonic()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _one(self):
        sent = time.monotonic() - self.origin
        status, seconds = get(self.port, self.target, self.timeout)
        with self.lock:
            self.results.append((status, seconds, sent))

    def _run(self):
        workers = []
        next_at = time.monotonic()
        while not self.stop.is_set():
            worker = threading.Thread(target=self._one, daemon=True)
            worker.start()
            workers.append(worker)
            next_at += self.every
            self.stop.wait(max(0.0, next_at - time.monotonic()))
        for worker in workers:
            worker.join()

    def start(self):
        self.thread.start()
        return self

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.results


class FdSampler:
    """The service's descriptor count every `every` seconds."""

    def __init__(self, pid, every):
        self.pid, self.every = pid, every
        self.samples = []  # (monotonic time, count)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            count = fd_count(self.pid)
            if count is not None:
                self.samples.append((time.monotonic(), count))
            self.stop.wait(self.every)

    def start(self):
        self.thread.start()
        return self

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples

    def peak(self):
        return max((count for _, count in self.samples), default=0)


def summarise(name, results, timeout):
    """Answered within the timeout, latency percentiles over all sent (what was not answered counts
    as slowest), and when the unanswered ones were sent."""
    answered = [r for r in results if isinstance(r[0], int) and r[1] <= timeout]
    statuses = {}
    for status, _, _ in results:
        statuses[str(status)] = statuses.get(str(status), 0) + 1
    ordered = sorted(seconds if isinstance(status, int) else math.inf for status, seconds, _ in results)
    share = 100 * len(answered) / len(results) if results else 0
    tally = ", ".join(f"{n} x {s}" for s, n in sorted(statuses.items()))
    print(f"{name}: {len(answered)} of {len(results)} answered within {timeout:g} s ({share:.1f} %); "
          f"latency p50 {ms(percentile(ordered, 50))}, p99 {ms(percentile(ordered, 99))}, "
          f"max {ms(ordered[-1] if ordered else None)}; {tally}")
    missed = sorted(sent for status, seconds, sent in results if not isinstance(status, int) or seconds > timeout)
    if missed:
        shown = ", ".join(f"{t:.2f}" for t in missed[:10]) + (" ..." if len(missed) > 10 else "")
        print(f"  not answered in time: sent at {shown} s into the run")


# --- slow request heads ---------------------------------------------------------------------

SLOW_HEAD = b"GET /api/goodsTemplate HTTP/1.1\r\nHost: x\r\n"


class SlowConnection:
    def __init__(self, sock, opened):
        self.sock, self.opened = sock, opened
        self.data = b""
        self.ended = None  # seconds after opening
        self.outcome = None  # "408", "no answer", "other"


def slow(port, pid, count, seconds):
    sampler = FdSampler(pid, 0.02).start()
    idle = fd_count(pid)
    cheap = Paced(port, CHEAP, 0.1, 1.0).start()
    goods = Paced(port, GOODS, 1.0, 10.0).start()

    selector = selectors.DefaultSelector()
    conns, refused = [], 0
    start = time.monotonic()
    for _ in range(count):
        try:
            sock = socket.create_connection((LOOPBACK, port), timeout=5)
            sock.sendall(SLOW_HEAD)
        except OSError:
            refused += 1
            continue
        sock.setblocking(False)
        conn = SlowConnection(sock, time.monotonic())
        conns.append(conn)
        selector.register(sock, selectors.EVENT_READ, conn)
    opened_in = time.monotonic() - start

    def end(conn):
        conn.ended = time.monotonic() - conn.opened
        if conn.data.startswith(b"HTTP/1.1 408"):
            conn.outcome = "408"
        elif conn.data:
            conn.outcome = "other"
        else:
            conn.outcome = "no answer"
        selector.unregister(conn.sock)
        conn.sock.close()

    finish = start + seconds
    next_line, line = start + 5, 0
    while True:
        now = time.monotonic()
        if now >= finish:
            break
        for key, _ in selector.select(max(0.0, min(next_line, finish) - now)):
            conn = key.data
            try:
                chunk = conn.sock.recv(4096)
            except BlockingIOError:
                continue
            except OSError:  # reset: the service closed with our bytes unread
                chunk = b""
            if chunk:
                conn.data += chunk
            else:
                end(conn)
        if time.monotonic() >= next_line:
            line += 1
            for conn in conns:
                if conn.outcome is None:
                    try:
                        conn.sock.send(f"X-Slow-{line}: {line}\r\n".encode())
                    except OSError:
                        pass  # the read side sees the end
            next_line += 5
    still_open = [c for c in conns if c.outcome is None]
    for conn in still_open:
        conn.sock.close()
    cheap_results, goods_results = cheap.finish(), goods.finish()
    sampler.finish()

    def ended(outcome):
        times = [c.ended for c in conns if c.outcome == outcome]
        span = f" (after {min(times):.1f}-{max(times):.1f} s)" if times else ""
        return f"{len(times)}{span}"

    print(f"slow connections: {len(conns)} opened in {opened_in:.2f} s ({refused} could not connect); "
          f"closed after a 408: {ended('408')}; closed without an answer: {ended('no answer')}; "
          f"other answer: {ended('other')}; still open at the end: {len(still_open)}")
    summarise("cheap requests every 100 ms", cheap_results, 1.0)
    ok = sum(1 for status, _, _ in goods_results if status == 200)
    print(f"goods requests every 1 s: {ok} of {len(goods_results)} answered 200")
    print(f"service descriptors: {idle} before, peak {sampler.peak()}")


# --- clients that hang up -------------------------------------------------------------------


class Blackhole:
    """A port whose connects hang: a listener with backlog 0 whose one queue slot is taken by a
    connection nobody accepts, so the kernel drops every further SYN."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):  # the second is a spare in case the kernel queues one more
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((LOOPBACK, self.port))
            self.fillers.append(filler)
        select.select([], [self.fillers[0]], [], 2)

    def hangs(self):
        probe = socket.socket()
        probe.settimeout(0.3)
        try:
            probe.connect((LOOPBACK, self.port))
            return False
        except OSError:
            return True
        finally:
            probe.close()


def hang_up(port, target, count):
    for _ in range(count):
        with socket.create_connection((LOOPBACK, port), timeout=10) as s:
            s.sendall(request(target, close=False))


def admin_get(admin_port, path):
    with socket.create_connection((LOOPBACK, admin_port), timeout=5) as s:
        s.sendall(request(path))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")


def metric(text, series):
    for line in text.splitlines():
        name, _, value = line.rpartition(" ")
        if name == series:
            return value
    return "?"


def hangup(port, admin_port, pid, count):
    blackhole = Blackhole()
    if not blackhole.hangs():
        print("the blackhole listener accepted a connect; its figures would mean nothing", file=sys.stderr)
        sys.exit(1)
    target = f"/api/goodsTemplate?token=t&itemId=1&proxy=http://{LOOPBACK}:{blackhole.port}"
    # The first upstream work on each I/O thread sets up that thread's client for good: a few
    # hang-ups first, so that "idle" is the count the service returns to.
    hang_up(port, target, 20)
    time.sleep(1.0)
    idle = fd_count(pid)
    for _ in range(4):
        time.sleep(0.02)
        idle = min(idle, fd_count(pid))

    sampler = FdSampler(pid, 0.02).start()
    healthz = Paced(admin_port, "/healthz", 0.05, 1.0).start()
    cheap = Paced(port, CHEAP, 0.05, 1.0).start()
    time.sleep(0.3)
    flood_start = time.monotonic()
    hang_up(port, target, count)
    last = time.monotonic()

    # Back at idle: the first sample at or below the idle count after which none rose above it by
    # more than the pollers' own two connections, for 1 s.
    back, give_up = None, last + 45
    while time.monotonic() < give_up:
        time.sleep(0.1)
        back = None
        for t, n in list(sampler.samples):
            if t < last:
                continue
            if n > idle + 2:
                back = None
            elif n <= idle and back is None:
                back = t
        if back is not None and time.monotonic() - back >= 1.0:
            break
    cheap_results, healthz_results = cheap.finish(), healthz.finish()
    sampler.finish()
    metrics = admin_get(admin_port, "/metrics")

    flood = [n for t, n in sampler.samples if t >= flood_start]
    print(f"hang-ups: {count} sent in {last - flood_start:.2f} s, each closed right after its request")
    after = f"{(back - last) * 1000:.0f} ms after the last hang-up" if back else "not within 45 s"
    print(f"service descriptors: idle {idle}, peak {max(flood, default=0)}, back to idle {after}")
    ok = sum(1 for status, seconds, _ in healthz_results if status == 200 and seconds <= 1.0)
    print(f"/healthz (admin port) every 50 ms: {ok} of {len(healthz_results)} answered 200 within 1 s")
    summarise("cheap public requests every 50 ms", cheap_results, 1.0)
    cancelled = metric(metrics, 'qimo_http_requests_cancelled_total{endpoint="goodsTemplate"}')
    print(f"cancelled (qimo_http_requests_cancelled_total, goodsTemplate): {cancelled} "
          f"(of {count} + 20 warm-up)")


# --- requests abandoned at a small cap -------------------------------------------------------


class ClosingProxy:
    """A proxy that accepts each connection, holds it for `hold` seconds and closes it."""

    def __init__(self, hold):
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.hold = hold
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Timer(self.hold, conn.close).start()


def abandon(port, admin_port, count, leave_after, later):
    proxy = ClosingProxy(1.5)
    target = f"/api/goodsTemplate?token=t&itemId=1&proxy=http://{LOOPBACK}:{proxy.port}"
    clients = []
    for _ in range(count):
        sock = socket.create_connection((LOOPBACK, port), timeout=5)
        sock.sendall(request(target))
        clients.append(sock)
    time.sleep(leave_after)
    for sock in clients:
        sock.close()
    time.sleep(2.0)
    metrics = admin_get(admin_port, "/metrics")
    print(f"{count} goods requests through a proxy that closes after 1.5 s, clients gone after "
          f"{leave_after:.1f} s")
    shed = metric(metrics, 'qimo_http_connections_closed_total{reason="shed"}')
    print(f"afterwards: qimo_http_connections {metric(metrics, 'qimo_http_connections')}, shed {shed}")
    for attempt in range(2):
        answered = 0
        for _ in range(5):
            status, _ = get(port, CHEAP, 2.0)
            answered += status == 400
        print(f"fresh cheap requests, round {attempt + 1}: {answered} of 5 answered")
        time.sleep(later if attempt == 0 else 0)
    print(f"/readyz: {admin_get(admin_port, '/readyz').strip()}")


# --- one request and a SIGTERM around its answer ------------------------------------------


def drain_round(port, pid, signal_at, jitter, exit_wait):
    pidfd = os.pidfd_open(pid)  # readable once the process has ended, child or not
    sock = socket.create_connection((LOOPBACK, port), timeout=5)
    sent = time.monotonic()
    sock.sendall(request(GOODS, close=False))
    signalled = [None]
    if signal_at is not None:
        at = sent + (signal_at + random.uniform(-jitter, jitter)) / 1000

        def send_signal():
            time.sleep(max(0.0, at - time.monotonic()))
            signalled[0] = time.monotonic()
            os.kill(pid, signal.SIGTERM)

        threading.Thread(target=send_signal, daemon=True).start()
    try:
        status = read_answer(sock, sent + exit_wait)
    except ConnectionError:
        status = None
    answered = time.monotonic() if status is not None else None
    exited = None
    if signal_at is not None:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        remaining = sent + exit_wait - time.monotonic()
        if poller.poll(max(0, int(remaining * 1000))):
            exited = time.monotonic()
    sock.close()

    def rel(t):
        return f"{(t - sent) * 1000:.2f}" if t is not None else "-1"

    print(status or 0, rel(answered), rel(signalled[0]), rel(exited))


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "slow" and len(argv) == 6:
        return slow(int(argv[2]), int(argv[3]), int(argv[4]), float(argv[5]))
    if mode == "hangup" and len(argv) == 6:
        return hangup(int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]))
    if mode == "abandon" and len(argv) in (6, 7):
        later = float(argv[6]) if len(argv) == 7 else 10.0
        return abandon(int(argv[2]), int(argv[3]), int(argv[4]), float(argv[5]), later)
    if mode == "drain-round" and len(argv) == 7:
        signal_at = None if argv[4] == "none" else float(argv[4])
        return drain_round(int(argv[2]), int(argv[3]), signal_at, float(argv[5]), float(argv[6]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
