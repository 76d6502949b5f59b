#!/usr/bin/env python3
"""A network of a given round trip in front of one loopback peer: every chunk either way is
delivered half the round trip after it arrived, in order. Logs each chunk with its time since the
connection opened, so that the flights of an exchange can be counted.

    bench/delay_relay.py LISTEN_PORT TARGET_PORT [ROUND_TRIP_MS]
"""
import asyncio
import socket
import sys
import time


async def pump(reader, writer, delay, label, start, number):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            if data is None:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(deliver())
    while True:
        data = await reader.read(65536)
        now = time.monotonic()
        print(f"conn {number} {(now - start) * 1000:8.1f} ms {label} {len(data):6d} bytes",
              flush=True)
        queue.put_nowait((now + delay, data or None))
        if not data:
            break
    await task


async def main():
    listen, target = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 30.0) / 2000.0
    count = 0

    async def serve(client_reader, client_writer):
        nonlocal count
        count += 1
        number, start = count, time.monotonic()
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        for w in (client_writer, server_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(
            pump(client_reader, server_writer, delay, "client->", start, number),
            pump(server_reader, client_writer, delay, "<-server", start, number),
            return_exceptions=True)

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()


asyncio.run(main())
