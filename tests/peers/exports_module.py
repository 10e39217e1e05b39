#!/usr/bin/python3
"""Loads the built module with ctypes, as a host written in Python would, and checks the start and stop
of both export families: the answers before the start, the version word and the banner at a log
callback, two starts needing two stops, and no thread of the library left after the last stop."""
import ctypes
import os
import sys
import threading
import time

VERSION = 0x0200009A
BANNER = b"[DBG] QXZEPASMS version is 2.0.0.154 build2026_01_05 Linux 64 release.\r\n"
NOT_INIT = 3
LOG_CALLBACK = 1


class LogInfo(ctypes.Structure):
    _fields_ = [("pLogText", ctypes.c_char_p), ("dwLogLen", ctypes.c_uint32), ("dwLogLevel", ctypes.c_uint32),
                ("byRes", ctypes.c_ubyte * 120)]


LOG_CB = ctypes.CFUNCTYPE(None, ctypes.POINTER(LogInfo), ctypes.c_void_p)


class LogCallbackParam(ctypes.Structure):
    _fields_ = [("fnLogCB", LOG_CB), ("pUser", ctypes.c_void_p), ("byLogLevel", ctypes.c_ubyte),
                ("byRes1", ctypes.c_ubyte * 3), ("wReserved", ctypes.c_uint16)]


def threads():
    return len(os.listdir("/proc/self/task"))


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def run_family(lib, prefix, baseline):
    init = getattr(lib, prefix + "Init")
    fini = getattr(lib, prefix + "Fini")
    version = getattr(lib, prefix + "GetBuildVersion")
    last_error = getattr(lib, prefix + "GetLastError")
    version.restype = ctypes.c_uint32
    last_error.restype = ctypes.c_uint32

    check(last_error() == NOT_INIT, prefix + "GetLastError before the start")
    check(version() == 0, prefix + "GetBuildVersion before the start")
    check(fini() == 0, prefix + "Fini without a start")

    check(init() == 1, prefix + "Init")
    lines = []
    seen = threading.Event()

    def on_line(info, _user):
        text = ctypes.string_at(info.contents.pLogText, info.contents.dwLogLen)
        lines.append(text)
        if BANNER in text:
            seen.set()

    callback = LOG_CB(on_line)
    param = LogCallbackParam(callback, None, 3)
    check(lib.ZEPA_SMS_SetSDKLocalCfg(LOG_CALLBACK, ctypes.byref(param)) == 1, "log callback")
    check(version() == VERSION, prefix + "GetBuildVersion after the start")
    check(last_error() == 0, prefix + "GetLastError after the version")
    check(seen.wait(3.0), prefix + " banner at the log callback")

    check(init() == 1, prefix + "Init again")
    check(fini() == 1, prefix + "first Fini")
    check(version() == VERSION, prefix + " still started after one of two stops")
    check(fini() == 1, prefix + "last Fini")
    check(last_error() == NOT_INIT, prefix + "GetLastError after the last stop")
    deadline = time.monotonic() + 2.0
    while threads() != baseline and time.monotonic() < deadline:
        time.sleep(0.005)
    check(threads() == baseline, prefix + " threads back to %d (now %d)" % (baseline, threads()))
    del callback


def main():
    lib = ctypes.CDLL(sys.argv[1])
    baseline = threads()
    for prefix in ("ZEPA_SMS_", "NET_TIRCAST_"):
        run_family(lib, prefix, baseline)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("exports_module: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
