#!/usr/bin/env python3
"""Decodes one reply body of an online service with the independent tag decoder (btag_peer.py) and
prints its tree: a data tag as "id=hex", a nested tag as "id[...]", siblings separated by blanks,
ids in lower-case hexadecimal. A body that is not well formed prints "ERROR <code>".

Usage: online_reply_peer.py BODY_FILE
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import btag_peer  # noqa: E402


def render(items):
    parts = []
    for tag_id, content in items:
        if isinstance(content, list):
            parts.append("%s[%s]" % (tag_id, render(content)))
        else:
            parts.append("%s=%s" % (tag_id, content))
    return " ".join(parts)


def main():
    with open(sys.argv[1], "rb") as f:
        body = f.read()
    try:
        print(render(btag_peer.decode_level(body, 0, len(body), 0)))
    except btag_peer.DecodeError as e:
        print("ERROR %d" % e.code)


if __name__ == "__main__":
    main()
