#!/usr/bin/python3
"""Writes the reference fragment sets of the defragmentation tests with scapy (Debian's
python3-scapy, run by /usr/bin/python3): each file holds the whole datagram ("datagram <hex>"), the fragments scapy's
fragment() or fragment6() cut from it, in scapy's order ("fragment <hex>"), and what scapy's own
reassembly (defragment() or defragment6()) makes of them ("reassembled <hex>"). All are bare IP
packets. Run it from this folder to write the files again; the output is the same every run."""

from scapy.all import IP, IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, Raw, UDP, defragment, fragment
from scapy.layers.inet6 import defragment6, fragment6


def payload(length, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(length))


def write(name, datagram, fragments, reassembled):
    with open(name, "w") as out:
        out.write("datagram " + bytes(datagram).hex() + "\n")
        for piece in fragments:
            out.write("fragment " + bytes(piece).hex() + "\n")
        out.write("reassembled " + bytes(reassembled).hex() + "\n")


def ipv4(name, length, fragsize, seed):
    datagram = IP(src="198.51.100.7", dst="192.0.2.10", id=0x2345, ttl=64) / UDP(sport=5353, dport=53) / Raw(
        payload(length, seed))
    datagram = IP(bytes(datagram))
    pieces = fragment(datagram, fragsize=fragsize)
    write(name, datagram, pieces, defragment([IP(bytes(p)) for p in pieces])[0])


def ipv6(name, length, fragsize, seed, hop_by_hop):
    head = IPv6(src="2001:db8::7", dst="2001:db8::a", hlim=64)
    if hop_by_hop:
        head = head / IPv6ExtHdrHopByHop()
    whole = head / UDP(sport=5353, dport=53) / Raw(payload(length, seed))
    whole = IPv6(bytes(whole))
    cut = head / IPv6ExtHdrFragment(id=0x6789) / UDP(sport=5353, dport=53) / Raw(payload(length, seed))
    pieces = fragment6(IPv6(bytes(cut)), fragsize)
    write(name, whole, pieces, defragment6([IPv6(bytes(p)) for p in pieces]))


ipv4("ipv4_1400_in_3.txt", 1400, 600, 1)
ipv4("ipv4_4000_in_8.txt", 4000, 520, 2)
ipv6("ipv6_1400_in_3.txt", 1400, 600, 3, False)
ipv6("ipv6_hop_by_hop_3000.txt", 3000, 1280, 4, True)
