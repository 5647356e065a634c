#!/usr/bin/env python3
"""Writes fragmentation-needed.pcap: a path MTU discovery on a link with a smaller MTU.

The host 10.78.0.1 (02:00:00:78:00:01) sends a UDP datagram of 1472 bytes with the don't-fragment
flag to the echo port of 10.78.0.2 (02:00:00:78:00:02); that end answers with an ICMP destination
unreachable, fragmentation needed, announcing a next-hop MTU of 1400 and quoting the datagram's
header and first 8 bytes; the host sends the datagram again in 1400 bytes. Standard library only:
python3 make_fragmentation_needed.py [output file].
"""
import struct
import sys

HOST_MAC = bytes.fromhex("020000780001")
PEER_MAC = bytes.fromhex("020000780002")
HOST = bytes([10, 78, 0, 1])
PEER = bytes([10, 78, 0, 2])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(source, destination, protocol, payload, identification, dont_fragment):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), identification,
                         0x4000 if dont_fragment else 0, 64, protocol, 0, source, destination)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def udp(source, destination, source_port, destination_port, data):
    length = 8 + len(data)
    pseudo = source + destination + struct.pack("!BBH", 0, 17, length)
    segment = struct.pack("!HHHH", source_port, destination_port, length, 0) + data
    value = checksum(pseudo + segment) or 0xFFFF
    return segment[:6] + struct.pack("!H", value) + segment[8:]


def ethernet(destination, source, packet):
    return destination + source + struct.pack("!H", 0x0800) + packet


def fragmentation_needed(quoted, mtu):
    message = struct.pack("!BBHHH", 3, 4, 0, 0, mtu) + quoted[:28]
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "fragmentation-needed.pcap"
    data = bytes((i * 7 + 1) & 0xFF for i in range(1472 - 8))
    large = ipv4(HOST, PEER, 17, udp(HOST, PEER, 40000, 7, data), 0x7801, True)
    answer = ipv4(PEER, HOST, 1, fragmentation_needed(large, 1400), 0x7802, False)
    small = ipv4(HOST, PEER, 17, udp(HOST, PEER, 40000, 7, data[:1400 - 28]), 0x7803, True)
    frames = [ethernet(PEER_MAC, HOST_MAC, large), ethernet(HOST_MAC, PEER_MAC, answer),
              ethernet(PEER_MAC, HOST_MAC, small)]
    with open(output, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, frame in enumerate(frames):
            out.write(struct.pack("<IIII", 1700000000, 1000 * n, len(frame), len(frame)))
            out.write(frame)


if __name__ == "__main__":
    main()
