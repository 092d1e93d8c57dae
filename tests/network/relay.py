#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A TCP relay between a bridge and a device server, for script/test-network.

usage: relay.py LISTEN_PORT TARGET_PORT [--delay MS] [--split BYTES --pause MS]

Listens on 127.0.0.1:LISTEN_PORT; each connection it accepts it joins to
127.0.0.1:TARGET_PORT. Every chunk read from either side goes on to the other
MS milliseconds after it came, in order, as a network with that latency each
way would carry it. With --split, a chunk from the client longer than BYTES
goes on as two TCP segments: its first BYTES, then after --pause the rest,
as a network that stalls inside a frame would deliver it. Prints "ready"
once it listens; runs until SIGTERM.
"""

import argparse
import asyncio
import signal
import socket


def segments(data, split):
    """The pieces a chunk goes on in: split after its first BYTES, if longer."""
    if split and len(data) > split:
        return [data[:split], data[split:]]
    return [data]


async def carry(reader, writer, delay, split, pause):
    """Reader to writer, each chunk delay seconds late; closes the writer at the end."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            await asyncio.sleep(max(0.0, due - loop.time()))
            for i, piece in enumerate(segments(data, split)):
                if i:
                    await asyncio.sleep(pause)
                writer.write(piece)
                await writer.drain()
        writer.close()

    sender = asyncio.create_task(send())
    try:
        while data := await reader.read(65536):
            queue.put_nowait((loop.time() + delay, data))
    except ConnectionError:
        pass
    queue.put_nowait((0.0, None))
    try:
        await sender
    except ConnectionError:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen", type=int)
    parser.add_argument("target", type=int)
    parser.add_argument("--delay", type=float, default=0.0, help="ms each way")
    parser.add_argument("--split", type=int, default=0, help="bytes before the pause")
    parser.add_argument("--pause", type=float, default=0.0, help="ms inside a split chunk")
    args = parser.parse_args()
    delay, pause = args.delay / 1000, args.pause / 1000

    async def joined(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            # Each write its own segment, as the pause needs.
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(
            carry(client_reader, server_writer, delay, args.split, pause),
            carry(server_reader, client_writer, delay, 0, 0.0),
        )

    server = await asyncio.start_server(joined, "127.0.0.1", args.listen)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print("ready", flush=True)
    async with server:
        await stop


asyncio.run(main())
