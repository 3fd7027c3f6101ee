#!/usr/bin/python3
"""Debian's exchangelib against the Exchange emulator, run as a separate process.

usage: exchangelib_client.py --port N --user DOMAIN\\user --password-file F --mailbox SMTP
                             --access impersonation|delegate [--host NAME]...

The client is pointed at nothing but an e-mail address and a credential, as a user would point
it: it finds the server with Autodiscover and then reads the mailbox. A CONNECT proxy on
127.0.0.1 (the only network piece this script adds) takes every HTTPS connection the client
opens, whatever host it names, to the emulator's port, so no name is looked up and nothing
leaves the machine. The client also asks DNS whether a host exists before it connects: its
queries go to a responder on 127.0.0.1 that gives 127.0.0.1 for the host names passed with
--host and NXDOMAIN for any other, never to the machine's resolver.
Prints one line per finding: EWS <url>, VERSION <api version>, CHILD <name>..., OST <base64>.
"""
import argparse
import base64
import os
import select
import socket
import sys
import threading


def proxy(emulator_port):
    """A CONNECT proxy to 127.0.0.1:emulator_port; returns its port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def pump(a, b):
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            return
        finally:
            a.close()
            b.close()

    def serve(client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(line) < 2 or line[0] != "CONNECT" or not line[1].endswith(":443"):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
            client.close()
            return
        upstream = socket.create_connection(("127.0.0.1", emulator_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        pump(client, upstream)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def dns_responder(hosts):
    """A UDP DNS server on 127.0.0.1 answering A queries for `hosts`; returns its port."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    names = {h.lower().rstrip(".") for h in hosts}

    def answer(query):
        # Header, then one question: labels, type, class.
        at, labels = 12, []
        while query[at] != 0:
            labels.append(query[at + 1 : at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        qtype = int.from_bytes(query[at + 1 : at + 3], "big")
        question = query[12 : at + 5]
        known = ".".join(labels).lower() in names
        flags = 0x8180 if known else 0x8183  # a response, recursion; NXDOMAIN when unknown
        count = 1 if known and qtype == 1 else 0
        head = query[:2] + flags.to_bytes(2, "big") + b"\x00\x01" + count.to_bytes(2, "big")
        body = question
        if count:
            body += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01"
        return head + b"\x00\x00\x00\x00" + body

    def serve():
        while True:
            query, peer = server.recvfrom(512)
            try:
                server.sendto(answer(query), peer)
            except (IndexError, ValueError):
                pass

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--mailbox", required=True)
    parser.add_argument("--access", choices=["impersonation", "delegate"], required=True)
    parser.add_argument("--host", action="append", default=[])
    args = parser.parse_args()
    if os.environ.get("CLIENT_DEBUG"):
        import logging

        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    with open(args.password_file, encoding="utf-8") as f:
        password = f.read().strip()

    lab_proxy = "http://127.0.0.1:%d" % proxy(args.port)
    os.environ["HTTPS_PROXY"] = os.environ["https_proxy"] = lab_proxy
    os.environ.pop("NO_PROXY", None)
    os.environ.pop("no_proxy", None)

    import dns.resolver

    # Every resolver the client makes asks the responder, whatever /etc/resolv.conf says.
    dns_port = dns_responder(args.host)
    plain_init = dns.resolver.Resolver.__init__

    def lab_init(self, filename="/etc/resolv.conf", configure=True):
        plain_init(self, configure=False)
        self.nameservers = ["127.0.0.1"]
        self.port = dns_port
        self.lifetime = 2

    dns.resolver.Resolver.__init__ = lab_init
    dns.resolver.default_resolver = None

    from exchangelib import DELEGATE, IMPERSONATION, Account, Credentials, ExtendedProperty, Folder

    class OfflineStoreId(ExtendedProperty):
        property_tag = 0x7C04
        property_type = "Binary"

    Folder.register("offline_store_id", OfflineStoreId)

    account = Account(
        primary_smtp_address=args.mailbox,
        credentials=Credentials(args.user, password),
        autodiscover=True,
        access_type=IMPERSONATION if args.access == "impersonation" else DELEGATE,
    )
    print("EWS", account.protocol.service_endpoint, flush=True)
    print("VERSION", account.version.api_version, flush=True)
    for folder in account.root.children:
        print("CHILD", folder.name, flush=True)
    top = account.root / "Top of Information Store"
    top.refresh()
    value = top.offline_store_id
    print("OST", base64.b64encode(value).decode("ascii") if value else "none", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
