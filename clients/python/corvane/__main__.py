"""python3 -m corvane info: the names of the clients connected to a server."""
import argparse
import sys
import uuid

from . import DEFAULT_PORT, Error, connect, escape_for_terminal


def _uuid(text):
    try:
        return uuid.UUID(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid UUID %r" % text) from None


def _port(text):
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise argparse.ArgumentTypeError("invalid port %r" % text)
    return int(text)


def main(arguments=None):
    parser = argparse.ArgumentParser(prog="python3 -m corvane")
    parser.add_argument("command", choices=["info"],
                        help="info: print the names of the clients connected to the server, "
                             "one per line (control characters and bytes that are not UTF-8 "
                             "escaped, \\ doubled)")
    parser.add_argument("--host", default="localhost", help="default: localhost")
    parser.add_argument("--port", type=_port, default=DEFAULT_PORT,
                        help="default: %d" % DEFAULT_PORT)
    parser.add_argument("--ca-file", help="PEM file with the CA certificates the server must "
                                          "be signed by (default: the system's trust store)")
    parser.add_argument("--ca-path", help="directory of CA certificates, instead")
    parser.add_argument("--server-name", help="name the server certificate must carry "
                                              "(default: the host)")
    parser.add_argument("--name", default="corvane-python", help="this client's name")
    parser.add_argument("--uuid", type=_uuid, help="this client's UUID (default: a random one)")
    options = parser.parse_args(arguments)
    try:
        with connect(options.host, options.port, ca_file=options.ca_file,
                     ca_path=options.ca_path, server_name=options.server_name,
                     name=options.name, client_uuid=options.uuid) as client:
            names = client.server_info()
    except (Error, ValueError, OSError) as error:
        print("corvane: %s" % error, file=sys.stderr)
        return 1
    if names is None:
        print("corvane: the list of clients is too large for one answer", file=sys.stderr)
        return 1
    # UTF-8 whatever the locale says, byte for byte what corvane-client prints.
    sys.stdout.buffer.write("".join(escape_for_terminal(name) + "\n" for name in names)
                            .encode("utf-8"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
