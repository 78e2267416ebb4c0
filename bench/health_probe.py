"""One GET /health on a new connection, for the load scripts beside it."""
import socket
import time


def health_once(port, timeout=2.0):
    """Seconds one GET /health on a new connection took, None when it failed."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        if reply.startswith(b"HTTP/1.1 200") and b'"status":"ok"' in reply:
            return time.monotonic() - started
    except OSError:
        pass
    return None
