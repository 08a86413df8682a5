#!/usr/bin/env python3
"""A TCP forwarder on loopback that delays traffic as a link of a given round-trip time would.

  delay_proxy.py --rtt-ms 50 --forward 28462:28460 --forward 28463:28461 --counts counts.json

Each --forward LISTEN:TARGET listens on 127.0.0.1:LISTEN and forwards every connection to
127.0.0.1:TARGET. A loopback connect returns at once, so nothing passes in either direction
until one round trip after the accept (the SYN and SYN-ACK a real link would have cost). From
then on every chunk read on one side is written to the other half a round trip after it
arrived, in order; chunks travel at the same time, so their delays overlap as on a link instead
of adding up. An end of data (half-close) travels the same way. There is no bandwidth limit, no
loss and no congestion window: a body arrives whole half a round trip after it was sent.

The connections accepted so far, per listening port, are kept in the JSON file given by
--counts ({"28462": 3, "28463": 3}), written when every listener is up and again on each accept
before anything of that connection passes. A connection is cut after --connection-lifetime
seconds, and the proxy ends after --lifetime seconds or on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import collections
import json
import os
import signal
import socket
import struct
import sys

READ_SIZE = 256 * 1024
# Bytes one direction keeps in flight at most, like a receive window: memory stays bounded
# however fast a side sends. Far above what a sheet of the benchmark needs.
WINDOW_BYTES = 16 * 1024 * 1024
# A chunk that stands for the end of data (the peer's FIN).
END = b""


class InFlight:
    """The chunks of one direction between their arrival and their delivery, oldest first."""

    def __init__(self, window_bytes):
        self._chunks = collections.deque()
        self._bytes = 0
        self._window_bytes = window_bytes
        self._changed = asyncio.Condition()

    async def put(self, due, chunk):
        async with self._changed:
            await self._changed.wait_for(lambda: self._bytes < self._window_bytes)
            self._chunks.append((due, chunk))
            self._bytes += len(chunk)
            self._changed.notify_all()

    async def take(self):
        async with self._changed:
            await self._changed.wait_for(lambda: self._chunks)
            due, chunk = self._chunks.popleft()
            self._bytes -= len(chunk)
            self._changed.notify_all()
            return due, chunk


async def relay(reader, writer, opens_at, one_way_s):
    """Moves one direction's bytes, each chunk delivered one way's delay after it arrived."""
    loop = asyncio.get_running_loop()
    in_flight = InFlight(WINDOW_BYTES)

    async def receive():
        while True:
            chunk = await reader.read(READ_SIZE)
            # What arrives before the handshake would have ended leaves when it ends.
            await in_flight.put(max(loop.time(), opens_at) + one_way_s, chunk)
            if chunk == END:
                return

    async def deliver():
        while True:
            due, chunk = await in_flight.take()
            wait_s = due - loop.time()
            if wait_s > 0:
                await asyncio.sleep(wait_s)
            if chunk == END:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(chunk)
            await writer.drain()

    async with asyncio.TaskGroup() as tasks:
        tasks.create_task(receive())
        tasks.create_task(deliver())


def reset(writer):
    """Closes with a reset, so that the peer sees a cut connection and not an end of data."""
    connection = writer.get_extra_info("socket")
    if connection is not None:
        try:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass  # already closed
    writer.transport.abort()


class Listener:
    def __init__(self, port, target_port):
        self.port = port
        self.target_port = target_port
        self.accepted = 0


class DelayProxy:
    def __init__(self, forwards, rtt_s, counts_path, connection_lifetime_s):
        self.listeners = [Listener(port, target) for port, target in forwards]
        self.rtt_s = rtt_s
        self.counts_path = counts_path
        self.connection_lifetime_s = connection_lifetime_s
        self.connections = set()

    def write_counts(self):
        if self.counts_path is None:
            return
        staging = self.counts_path + ".new"
        with open(staging, "w") as out:
            json.dump({str(l.port): l.accepted for l in self.listeners}, out)
        os.replace(staging, self.counts_path)

    async def forward(self, listener, client_reader, client_writer):
        try:
            await self.relay_connection(listener, client_reader, client_writer)
        except asyncio.CancelledError:
            pass  # the proxy is ending (the stream server of Python 3.11 logs a cancelled handler)

    async def relay_connection(self, listener, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        opens_at = loop.time() + self.rtt_s
        self.connections.add(asyncio.current_task())
        listener.accepted += 1
        self.write_counts()
        server_writer = None
        finished = False
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", listener.target_port)
            async with asyncio.timeout(self.connection_lifetime_s):
                async with asyncio.TaskGroup() as directions:
                    directions.create_task(
                        relay(client_reader, server_writer, opens_at, self.rtt_s / 2))
                    directions.create_task(
                        relay(server_reader, client_writer, opens_at, self.rtt_s / 2))
            finished = True
        except* (OSError, TimeoutError):
            pass  # a reset, a refused target or the lifetime: both sides are reset below
        finally:
            self.connections.discard(asyncio.current_task())
            for writer in (client_writer, server_writer):
                if writer is None:
                    continue
                # Both ends of data went through: close. Anything else: reset, as a cut link would.
                if finished:
                    writer.close()
                else:
                    reset(writer)

    async def run(self, lifetime_s):
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signal_number, stop.set)
        servers = []
        try:
            for listener in self.listeners:
                servers.append(await asyncio.start_server(
                    lambda r, w, listener=listener: self.forward(listener, r, w),
                    "127.0.0.1", listener.port, reuse_address=True))
            self.write_counts()
            try:
                await asyncio.wait_for(stop.wait(), lifetime_s)
            except TimeoutError:
                pass
        finally:
            for server in servers:
                server.close()
            # Cancelled, each connection resets both its sides on its way out.
            for connection in list(self.connections):
                connection.cancel()
            await asyncio.gather(*self.connections, return_exceptions=True)


def forward_pair(text):
    listen, _, target = text.partition(":")
    return int(listen), int(target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rtt-ms", type=float, required=True, help="round-trip time to add")
    parser.add_argument("--forward", type=forward_pair, action="append", required=True,
                        metavar="LISTEN:TARGET", help="loopback ports; repeatable")
    parser.add_argument("--counts", help="JSON file of the connections accepted per listener")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before it ends")
    parser.add_argument("--connection-lifetime", type=float, default=120,
                        help="seconds before a connection is cut")
    args = parser.parse_args()
    proxy = DelayProxy(args.forward, args.rtt_ms / 1000, args.counts, args.connection_lifetime)
    try:
        asyncio.run(proxy.run(args.lifetime))
    except OSError as failure:
        print("delay_proxy: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
