#!/usr/bin/python3
"""MQTT clients that drive the library's MQTT server in tests: paho clients of MQTT 3.1.1 and 5, a
private-variant client whose payloads travel AES-128-CBC encrypted (written from the wire format, with
python3-cryptography), a silent client, and many raw clients at once. Each prints result lines."""
import argparse
import asyncio
import os
import socket
import struct
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def say(*parts):
    print(*parts, flush=True)


def run_paho(a):
    version = mqtt.MQTTv5 if a.version == "5" else mqtt.MQTTv311
    c = mqtt.Client(client_id=a.client, protocol=version)
    c.username_pw_set(a.user, a.password)
    got = threading.Event()
    connected = threading.Event()
    events = []

    def on_connect(client, userdata, flags, rc, properties=None):
        code = rc.value if hasattr(rc, "value") else rc
        say("CONNACK", code)
        connected.set()

    def on_message(client, userdata, msg):
        say("MSG", msg.topic, msg.payload.decode("latin-1"))
        got.set()

    def on_subscribe(client, userdata, mid, granted, properties=None):
        say("SUBACK", mid)
        events.append("sub")

    def on_unsubscribe(client, userdata, mid, *rest):
        say("UNSUBACK", mid)
        events.append("unsub")

    c.on_connect = on_connect
    c.on_message = on_message
    c.on_subscribe = on_subscribe
    c.on_unsubscribe = on_unsubscribe
    c.connect("127.0.0.1", a.port, keepalive=a.keepalive)
    c.loop_start()
    if not connected.wait(10):
        say("NO_CONNACK")
        return 2
    if not c.is_connected():
        time.sleep(0.2)
        c.loop_stop()
        return 0
    # QoS 0 and QoS 1 publishes; the QoS 1 one waits for its PUBACK.
    c.publish("t/q0", b"p0", qos=0)
    info = c.publish("t/q1", b"p1", qos=1)
    info.wait_for_publish(10)
    say("PUBACK" if info.is_published() else "NO_PUBACK")
    if a.version == "5" and a.alias:
        props = Properties(PacketTypes.PUBLISH)
        props.TopicAlias = 3
        c.publish("t/alias", b"a1", qos=1, properties=props).wait_for_publish(10)
        props2 = Properties(PacketTypes.PUBLISH)
        props2.TopicAlias = 3
        c.publish("", b"a2", qos=1, properties=props2).wait_for_publish(10)
        say("ALIAS_SENT")
    c.subscribe("cmd/#", qos=1)
    if not got.wait(10):
        say("NO_MSG")
    c.unsubscribe("cmd/#")
    for _ in range(100):
        if "unsub" in events:
            break
        time.sleep(0.05)
    c.disconnect()
    c.loop_stop()
    say("DONE")
    return 0


def enc_str(b):
    return struct.pack(">H", len(b)) + b


def remaining(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body):
    return bytes([first]) + remaining(len(body)) + body


def connect_packet(client_id, user, keepalive=60, will=None):
    flags = 0x02 | 0x80
    payload = enc_str(client_id) + b""
    if will is not None:
        flags |= 0x04
        payload += enc_str(b"will/t") + enc_str(will)
    payload += enc_str(user)
    body = enc_str(b"MQTT") + bytes([4, flags]) + struct.pack(">H", keepalive) + payload
    return packet(0x10, body)


def read_packet(s):
    first = s.recv(1)
    if not first:
        return None, None
    mult, value = 1, 0
    while True:
        b = s.recv(1)[0]
        value += (b & 0x7F) * mult
        mult *= 128
        if b < 0x80:
            break
    body = b""
    while len(body) < value:
        chunk = s.recv(value - len(body))
        if not chunk:
            break
        body += chunk
    return first[0], body


def aes(key, iv):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def pkcs7(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpkcs7(data):
    return data[: -data[-1]]


def run_private(a):
    key, iv = bytes.fromhex(a.key), bytes.fromhex(a.iv)
    s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    will = None
    if a.will:
        e = aes(key, iv).encryptor()
        will = e.update(pkcs7(a.will.encode())) + e.finalize()
    s.sendall(connect_packet(a.client.encode(), a.user.encode(), will=will))
    t, body = read_packet(s)
    say("CONNACK", body[1] if t == 0x20 and body else "none")
    if not body or body[1] != 0:
        return 0
    e = aes(key, iv).encryptor()
    cipher = e.update(pkcs7(a.text.encode())) + e.finalize()
    s.sendall(packet(0x32, enc_str(b"up/1") + struct.pack(">H", 7) + cipher))
    t, body = read_packet(s)
    say("PUBACK" if t == 0x40 and body == struct.pack(">H", 7) else "NO_PUBACK")
    s.sendall(packet(0x82, struct.pack(">H", 9) + enc_str(b"down/#") + b"\x01"))
    # The owner may publish as soon as it heard of the SUBSCRIBE: its PUBLISH can come before the SUBACK.
    publish = None
    for _ in range(2):
        t, body = read_packet(s)
        if t == 0x90:
            say("SUBACK")
        elif t is not None and t >> 4 == 3:
            publish = body
    if publish is None:
        say("NO_PUBLISH")
        return 1
    body = publish
    n = struct.unpack(">H", body[:2])[0]
    topic, payload = body[2 : 2 + n], body[2 + n :]
    d = aes(key, iv).decryptor()
    plain = unpkcs7(d.update(payload) + d.finalize())
    say("DECRYPTED", topic.decode(), plain.decode("latin-1"))
    return 0


def run_silent(a):
    s = socket.create_connection(("127.0.0.1", a.port), timeout=30)
    if a.client:
        s.sendall(connect_packet(a.client.encode(), a.user.encode()))
        t, body = read_packet(s)
        say("CONNACK", body[1] if body else "none")
    start = time.time()
    try:
        while s.recv(100):
            pass
    except (ConnectionResetError, socket.timeout):
        pass
    say("CLOSED %.1f" % (time.time() - start))
    return 0


async def one_client(port, i, hold, results):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        cid = ("u|%d" % i).encode()
        w.write(connect_packet(cid, b"u"))
        await w.drain()
        head = await asyncio.wait_for(r.readexactly(4), 30)
        results.append(head[3] if head[0] == 0x20 else -1)
        await hold.wait()
        w.close()
    except Exception as exc:  # noqa: BLE001 - counted as a failure
        results.append("%s" % type(exc).__name__)


async def many(a):
    hold = asyncio.Event()
    results = []
    tasks = [asyncio.create_task(one_client(a.port, i, hold, results)) for i in range(a.count)]
    for _ in range(600):
        if len(results) >= a.count:
            break
        await asyncio.sleep(0.05)
    ok = sum(1 for x in results if x == 0)
    say("ACCEPTED", ok)
    # The test counts the sessions while every client is still connected, then lets them go.
    for _ in range(1200):
        if os.path.exists(a.gate):
            break
        await asyncio.sleep(0.05)
    hold.set()
    await asyncio.gather(*tasks)
    say("DROPPED")
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("port", type=int)
    p.add_argument("--version", default="311")
    p.add_argument("--client", default="u|1")
    p.add_argument("--user", default="u")
    p.add_argument("--password", default="good")
    p.add_argument("--keepalive", type=int, default=60)
    p.add_argument("--alias", action="store_true")
    p.add_argument("--key", default="")
    p.add_argument("--iv", default="")
    p.add_argument("--text", default="hello private")
    p.add_argument("--will", default="")
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--gate", default="")
    a = p.parse_args()
    if a.mode == "paho":
        return run_paho(a)
    if a.mode == "private":
        return run_private(a)
    if a.mode == "silent":
        return run_silent(a)
    if a.mode == "many":
        return asyncio.run(many(a))
    return 2


if __name__ == "__main__":
    sys.exit(main())
