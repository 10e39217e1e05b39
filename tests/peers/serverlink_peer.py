#!/usr/bin/python3
"""Clients for the TCP server-link tests.

  clients PORT N     open N connections to 127.0.0.1:PORT at once; each sends "ID:i\\n", waits for
                     "ACK:i" and closes. Prints "OK n" with the number of clients answered, and one
                     "FAIL i reason" line per client that was not.

Ends by itself within a few seconds, whatever the server does.
"""
import socket
import sys
import threading

TIMEOUT = 15.0


def client(port, index, results, start):
    sock = None
    try:
        start.wait(TIMEOUT)
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        sock.sendall(b"ID:%d\n" % index)
        want = b"ACK:%d" % index
        got = b""
        while len(got) < len(want):
            data = sock.recv(64)
            if not data:
                break
            got += data
        results[index] = "ok" if got == want else "answer %r" % got
    except OSError as err:
        results[index] = "error %s" % err.__class__.__name__
    finally:
        if sock is not None:
            sock.close()


def clients(port, count):
    results = [None] * count
    start = threading.Event()
    threads = [threading.Thread(target=client, args=(port, i, results, start)) for i in range(count)]
    for thread in threads:
        thread.start()
    start.set()
    for thread in threads:
        thread.join(TIMEOUT + 5)
    answered = sum(1 for r in results if r == "ok")
    print("OK %d" % answered, flush=True)
    for index, result in enumerate(results):
        if result != "ok":
            print("FAIL %d %s" % (index, result), flush=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "clients":
        clients(int(argv[2]), int(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
