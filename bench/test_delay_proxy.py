#!/usr/bin/env python3
"""The delay proxy against servers of its own: round trips, overlap, bytes, half-close, lifetimes.

  python3 bench/test_delay_proxy.py     (loopback ports 28474 to 28479)
"""
import hashlib
import json
import os
import pathlib
import random
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROXY = pathlib.Path(__file__).resolve().parent / "delay_proxy.py"
RTT_S = 0.1
# How late a delivery may be on a busy machine; never early.
SLACK_S = 0.035
ECHO_PORT, REPLY_PORT, ECHO_VIA_PROXY, REPLY_VIA_PROXY = 28476, 28477, 28478, 28479
SPARE_PORT, UNSERVED_PORT = 28474, 28475


class Echo(socketserver.BaseRequestHandler):
    """Sends back what it reads; ends its side after the client's end of data."""

    def handle(self):
        try:
            self.serve()
        except ConnectionResetError:
            pass  # the proxy ended while the connection was open

    def serve(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)


class ReplyAfterEnd(Echo):
    """Reads to the client's end of data, then tells how many bytes came, then ends its side."""

    def serve(self):
        received = 0
        while data := self.request.recv(65536):
            received += len(data)
        self.request.sendall(b"%d bytes" % received)
        self.request.shutdown(socket.SHUT_WR)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def start_proxy(forwards, counts=None, lifetime_s=60, connection_lifetime_s=30):
    argv = [sys.executable, str(PROXY), "--rtt-ms", str(RTT_S * 1000),
            "--lifetime", str(lifetime_s), "--connection-lifetime", str(connection_lifetime_s)]
    for listen, target in forwards:
        argv += ["--forward", "%d:%d" % (listen, target)]
    if counts:
        argv += ["--counts", counts]
    return subprocess.Popen(argv)


def wait_for_file(path, limit_s=10):
    deadline = time.monotonic() + limit_s
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("the proxy did not start")
        time.sleep(0.02)


def receive_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise AssertionError("end of data after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def receive_to_end(connection):
    data = b""
    while chunk := connection.recv(1 << 20):
        data += chunk
    return data


class DelayProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = [Server(("127.0.0.1", ECHO_PORT), Echo),
                       Server(("127.0.0.1", REPLY_PORT), ReplyAfterEnd)]
        for server in cls.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        cls.scratch = tempfile.TemporaryDirectory()
        cls.counts = os.path.join(cls.scratch.name, "counts.json")
        cls.proxy = start_proxy([(ECHO_VIA_PROXY, ECHO_PORT), (REPLY_VIA_PROXY, REPLY_PORT)],
                                cls.counts)
        wait_for_file(cls.counts)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(10)
        for server in cls.servers:
            server.shutdown()
            server.server_close()
        cls.scratch.cleanup()

    def connect(self, port):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(connection.close)
        return connection

    def assertTakes(self, round_trips, elapsed_s, what):
        expected_s = round_trips * RTT_S
        self.assertGreaterEqual(elapsed_s, expected_s - 0.002, what)
        self.assertLess(elapsed_s, expected_s + SLACK_S, what)

    def test_round_trips_of_a_new_connection_and_of_the_next_exchanges(self):
        started = time.monotonic()
        connection = self.connect(ECHO_VIA_PROXY)
        # What the client sends before the handshake's round trip would have ended waits for it.
        for exchange, round_trips in enumerate([2, 1, 1]):
            connection.sendall(b"ping")
            self.assertEqual(receive_exactly(connection, 4), b"ping")
            self.assertTakes(round_trips, time.monotonic() - started, "exchange %d" % exchange)
            started = time.monotonic()

    def test_chunks_in_flight_overlap_instead_of_queueing(self):
        connection = self.connect(ECHO_VIA_PROXY)
        connection.sendall(b"x")
        receive_exactly(connection, 1)  # past the handshake
        sent_at = []
        arrived_at = []

        def read_echoes():
            for _ in range(8):
                receive_exactly(connection, 8)
                arrived_at.append(time.monotonic())

        reader = threading.Thread(target=read_echoes)
        reader.start()
        for index in range(8):
            sent_at.append(time.monotonic())
            connection.sendall(b"chunk %02d" % index)
            time.sleep(0.02)
        reader.join(10)
        self.assertEqual(len(arrived_at), 8)
        for index, (sent, arrived) in enumerate(zip(sent_at, arrived_at)):
            self.assertTakes(1, arrived - sent, "chunk %d" % index)

    def test_bytes_arrive_whole_and_in_order_both_ways(self):
        payload = random.Random(7).randbytes(8 << 20)
        connection = self.connect(ECHO_VIA_PROXY)
        sender = threading.Thread(target=lambda: (connection.sendall(payload),
                                                  connection.shutdown(socket.SHUT_WR)))
        sender.start()
        echoed = receive_to_end(connection)
        sender.join(10)
        self.assertEqual(len(echoed), len(payload))
        self.assertEqual(hashlib.sha256(echoed).digest(), hashlib.sha256(payload).digest())

    def test_end_of_data_is_forwarded_and_the_other_way_stays_open(self):
        connection = self.connect(REPLY_VIA_PROXY)
        started = time.monotonic()
        connection.sendall(b"12345")
        connection.shutdown(socket.SHUT_WR)
        # The reply only comes once the server saw the end, and is followed by an end, no reset.
        self.assertEqual(receive_to_end(connection), b"5 bytes")
        self.assertTakes(2, time.monotonic() - started, "reply after the end of data")

    def test_connections_are_counted_per_listener(self):
        before = json.loads(pathlib.Path(self.counts).read_text())
        for port, times in [(ECHO_VIA_PROXY, 3), (REPLY_VIA_PROXY, 2)]:
            for _ in range(times):
                connection = self.connect(port)
                connection.shutdown(socket.SHUT_WR)
                receive_to_end(connection)
        after = json.loads(pathlib.Path(self.counts).read_text())
        self.assertEqual(after[str(ECHO_VIA_PROXY)] - before[str(ECHO_VIA_PROXY)], 3)
        self.assertEqual(after[str(REPLY_VIA_PROXY)] - before[str(REPLY_VIA_PROXY)], 2)


class LifetimeTest(unittest.TestCase):
    def test_connections_and_the_proxy_end_by_themselves(self):
        with tempfile.TemporaryDirectory() as scratch:
            counts = os.path.join(scratch, "counts.json")
            proxy = start_proxy([(SPARE_PORT, UNSERVED_PORT)], counts, lifetime_s=2,
                                connection_lifetime_s=1)
            try:
                wait_for_file(counts)
                # A connection to a target that nobody serves is reset at once.
                refused = socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=5)
                with refused, self.assertRaises(ConnectionResetError):
                    refused.recv(1)
                listener = socket.create_server(("127.0.0.1", UNSERVED_PORT))
                with listener:
                    idle = socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=5)
                    with idle:
                        started = time.monotonic()
                        with self.assertRaises(ConnectionResetError):
                            idle.recv(1)  # nothing is ever sent: the connection's lifetime cuts it
                        self.assertLess(time.monotonic() - started, 1.5)
                    self.assertEqual(proxy.wait(5), 0)
            finally:
                proxy.kill()
                proxy.wait()


if __name__ == "__main__":
    unittest.main()
