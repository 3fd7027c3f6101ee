#!/usr/bin/python3
"""Debian's msal (and requests) against the Graph emulator, run as a separate process.

usage: msal_client.py --base URL --tenant NAME --client-id ID
                      (--secret-file F | --key F --certificate F) --mailbox ADDRESS

Takes a token from the authority at --base/<tenant> with the application's secret or its
certificate, as the library's documentation shows for a daemon application, then with requests
lists /users page by page, reads the mailbox's root folder with the offline-store property
expanded, and sends one $batch. The authority is not one the library knows, so it is told not
to validate it. Prints: TOKEN <token_type> <expires_in>, USERS <count> <pages>, FOLDER <id
prefix> <property value>, BATCH <id>=<status>...
"""
import argparse
import hashlib
import json
import sys

import msal
import requests
from cryptography import x509
from cryptography.hazmat.primitives import serialization


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", required=True)
    parser.add_argument("--tenant", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--secret-file")
    parser.add_argument("--key")
    parser.add_argument("--certificate")
    parser.add_argument("--mailbox", required=True)
    args = parser.parse_args()

    if args.secret_file:
        with open(args.secret_file, encoding="utf-8") as f:
            credential = f.read().strip()
    else:
        with open(args.certificate, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(args.key, encoding="ascii") as f:
            key = f.read()
        thumbprint = hashlib.sha1(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
        credential = {"private_key": key, "thumbprint": thumbprint}

    app = msal.ConfidentialClientApplication(
        args.client_id,
        authority=args.base + "/" + args.tenant,
        client_credential=credential,
        validate_authority=False,
    )
    result = app.acquire_token_for_client(scopes=["https://graph.microsoft.com/.default"])
    if "access_token" not in result:
        print("TOKEN-ERROR", result.get("error"), result.get("error_description"), flush=True)
        return 1
    print("TOKEN", result.get("token_type"), result.get("expires_in"), flush=True)

    session = requests.Session()
    session.headers["Authorization"] = "Bearer " + result["access_token"]
    url = args.base + "/v1.0/users?$select=userPrincipalName,mail&$orderby=userPrincipalName&$top=2"
    count, pages = 0, 0
    while url:
        page = session.get(url, timeout=30)
        page.raise_for_status()
        body = page.json()
        count += len(body["value"])
        pages += 1
        url = body.get("@odata.nextLink")
    print("USERS", count, pages, flush=True)

    expand = "singleValueExtendedProperties($filter=id eq 'Binary 0x7c04')"
    folder = session.get(
        args.base + "/v1.0/users/" + args.mailbox + "/mailFolders/msgfolderroot",
        params={"$select": "id,displayName", "$expand": expand},
        timeout=30,
    )
    folder.raise_for_status()
    f = folder.json()
    values = [p.get("value") for p in f.get("singleValueExtendedProperties", [])]
    print("FOLDER", f.get("displayName", "").replace(" ", "_"), values[0] if values else "none",
          flush=True)

    batch = {
        "requests": [
            {"id": "1", "method": "GET", "url": "/users/" + args.mailbox + "/mailFolders/msgfolderroot?$select=id"},
            {"id": "2", "method": "GET", "url": "/users/nobody@nowhere.example/mailFolders/msgfolderroot"},
        ]
    }
    answer = session.post(args.base + "/v1.0/$batch", data=json.dumps(batch),
                          headers={"Content-Type": "application/json"}, timeout=30)
    answer.raise_for_status()
    statuses = sorted("%s=%s" % (r["id"], r["status"]) for r in answer.json()["responses"])
    print("BATCH", " ".join(statuses), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
