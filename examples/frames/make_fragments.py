#!/usr/bin/python3
"""Writes fragments.txt, the frames file of the fragments scenario, with scapy (Debian's
python3-scapy, run by /usr/bin/python3): UDP datagrams received on the filtered example NIC, each
cut into three fragments with scapy's fragment() or fragment6(), each fragment a batch of its own.
Run it from this folder to write the file again; the output is the same every run."""

from scapy.all import IP, IPv6, IPv6ExtHdrFragment, Ether, Raw, UDP, fragment
from scapy.layers.inet6 import fragment6

NIC = "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
HOST_MAC = "00:15:5d:01:02:03"
PEER_MAC = "02:00:00:00:00:01"


def payload(length):
    return bytes((ord("a") + i % 26) for i in range(length))


def frames_of(packets):
    return [bytes(Ether(src=PEER_MAC, dst=HOST_MAC) / p) for p in packets]


def batch(lines, title, frames):
    lines.append("")
    lines.append("# " + title)
    for frame in frames:
        lines.append("receive | " + NIC)
        lines.append("frame | hex | " + frame.hex(" "))


lines = [
    "# Fragmented UDP datagrams received on the filtered example NIC (examples/adapters/base.txt), written",
    "# by make_fragments.py with scapy; each fragment is a batch of its own. The defragmentator of the",
    "# NIC's incoming direction holds the fragments (their batches absorbed) until the last one",
    "# completes the datagram, which the packet filter judges; its verdict reaches every fragment: the",
    "# kept ones are handed up to the stack together, the denied ones are dropped. The policy",
    "# (examples/policy/fragments.json) denies UDP from 10.0.0.66.",
]
v4 = IP(src="10.0.0.53", dst="192.168.10.5", id=0x1111) / UDP(sport=53, dport=49201) / Raw(payload(3000))
batch(lines, "IPv4 from 10.0.0.53, three fragments, the last one first: kept.",
      frames_of(list(reversed(fragment(IP(bytes(v4)), fragsize=1200)))))
denied = IP(src="10.0.0.66", dst="192.168.10.5", id=0x2222) / UDP(sport=53, dport=49202) / Raw(payload(3000))
batch(lines, "IPv4 from 10.0.0.66, three fragments in order: denied by the policy's rule.",
      frames_of(fragment(IP(bytes(denied)), fragsize=1200)))
v6 = IPv6(src="2001:db8::1", dst="2001:db8::5") / IPv6ExtHdrFragment(id=0x3333) / UDP(sport=53, dport=49203) / Raw(
    payload(3000))
batch(lines, "IPv6 from 2001:db8::1, three fragments in order: kept.", frames_of(fragment6(IPv6(bytes(v6)), 1280)))
with open("fragments.txt", "w") as out:
    out.write("\n".join(lines) + "\n")
