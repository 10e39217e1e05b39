#!/usr/bin/python3
"""A host for scripts/demo.sh whose record sessions never arrive: it runs the real demo host (named by
ZEPASMS_DEMO_REAL_HOST) without its record listener, and a sink on the record port that reads each
connection to its end and drops it. SIGTERM is passed on to the real host, whose status is ours."""
import os
import signal
import socket
import subprocess
import sys
import threading


def main():
    args = sys.argv[1:]
    record_port = None
    host_args = []
    i = 0
    while i < len(args):
        if args[i] == "--record-port" and i + 1 < len(args):
            record_port = int(args[i + 1])
            i += 2
            continue
        host_args.append(args[i])
        i += 1
    if record_port is None:
        print("record_blind_host: no --record-port", file=sys.stderr)
        return 2

    sink = socket.socket()
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sink.bind(("127.0.0.1", record_port))
    sink.listen(64)

    def drain(conn):
        with conn:
            while conn.recv(65536):
                pass

    def accept_loop():
        while True:
            try:
                conn, _ = sink.accept()
            except OSError:
                return
            threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    child = subprocess.Popen([os.environ["ZEPASMS_DEMO_REAL_HOST"]] + host_args)
    signal.signal(signal.SIGTERM, lambda *_: child.send_signal(signal.SIGTERM))
    status = child.wait()
    sink.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
