#!/usr/bin/python3
"""Writes the fragmented datagrams the transform and translation examples replay, built with scapy
(python3-scapy, from scripts/setup) rather than recorded.

two-hosts-fragments.pcap, between the two hosts of two-hosts.pcap (A 10.77.0.1, 02:00:00:77:00:01;
B 10.77.0.2, 02:00:00:77:00:02): for flow 2 (UDP A:40002 -> B:7, signed) and flow 12 (UDP
A:40012 -> B:7, encrypted) a datagram of 3000 bytes from A and its echo from B, each cut into
fragments for a 1500-byte MTU.

translated-fragments.pcap, between the same ends as mixed.pcap records them (the same addresses):
a datagram of 3000 bytes from A's port 40000 to B's port 7, cut the same way, and its echo.

Frames are 1 ms apart from 2026-01-05 11:00:00 UTC; every checksum is filled in.
python3 make_fragmented_datagrams.py [output folder]
"""
import os
import sys

from scapy.all import IP, UDP, Ether, Raw, fragment, wrpcap

START = 1767610800.0
SIZE = 3000


def datagram(source, destination, sport, dport, ip_id):
    data = bytes((i * 7 + sport) & 0xFF for i in range(SIZE))
    packet = IP(src=source[0], dst=destination[0], ttl=64, id=ip_id) / UDP(sport=sport, dport=dport) / Raw(data)
    packet = IP(bytes(packet))  # checksums filled before the cut
    return [Ether(src=source[1], dst=destination[1]) / piece for piece in fragment(packet, fragsize=1480)]


def write(path, exchanges):
    packets = []
    for frames in exchanges:
        for frame in frames:
            frame = Ether(bytes(frame))
            frame.time = START + len(packets) / 1000
            packets.append(frame)
    wrpcap(path, packets)
    print("make_fragmented_datagrams: %s: %d frames" % (path, len(packets)))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    a = ("10.77.0.1", "02:00:00:77:00:01")
    b = ("10.77.0.2", "02:00:00:77:00:02")
    write(os.path.join(folder, "two-hosts-fragments.pcap"),
          [datagram(a, b, 40002, 7, 0x3002), datagram(b, a, 7, 40002, 0x4002),
           datagram(a, b, 40012, 7, 0x300C), datagram(b, a, 7, 40012, 0x400C)])
    write(os.path.join(folder, "translated-fragments.pcap"),
          [datagram(a, b, 40000, 7, 0x5001), datagram(b, a, 7, 40000, 0x6001)])


main()
