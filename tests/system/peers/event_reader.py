"""Reads the appliance's event queue (System V, key 82266789) the way its
reader does: blocked in msgrcv, one 256-byte text of type 1 at a time.
Prints "ready", then one line per event. Runs in the appliance's IPC namespace."""
import ctypes
import sys

KEY = 82266789
IPC_CREAT = 0o1000
LIBC = ctypes.CDLL(None, use_errno=True)


class Message(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 256)]


def main():
    # Made here (when the daemon has not made it yet) so that the daemon's
    # sessions, which run as the service account, can send to it.
    queue = LIBC.msgget(KEY, IPC_CREAT | 0o666)
    if queue < 0:
        sys.exit("msgget failed")
    print("ready", flush=True)
    message = Message()
    while True:
        if LIBC.msgrcv(queue, ctypes.byref(message), 256, ctypes.c_long(1), 0) < 0:
            continue
        print(message.text.decode("latin-1"), flush=True)


if __name__ == "__main__":
    main()
