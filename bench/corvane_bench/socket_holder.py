"""Accepts TCP connections on 127.0.0.1:PORT and holds them in an epoll set until SIGTERM.

Each held connection costs the kernel what one of the generator's own does: a TCP socket, its
inode and file, an epoll item. Against this peer, half the kernel's growth per connection is
therefore the generator's share of what it adds beside any server."""

import select
import signal
import socket
import sys


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(4096)
    listener.setblocking(False)
    poller = select.epoll()
    poller.register(listener, select.EPOLLIN)
    held = {}
    while True:
        for fd, _ in poller.poll():
            if fd == listener.fileno():
                try:
                    while True:
                        connection, _ = listener.accept()
                        connection.setblocking(False)
                        poller.register(connection, select.EPOLLIN | select.EPOLLRDHUP)
                        held[connection.fileno()] = connection
                except BlockingIOError:
                    pass
            elif fd in held:
                try:
                    if held[fd].recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                poller.unregister(fd)
                held.pop(fd).close()


if __name__ == "__main__":
    main()
