#!/usr/bin/python3
# ESP read and written by scapy (python3-scapy), independently of the drivers, for the two-host
# transform tests: the keys and SPIs come from a host description's transform lines (those of
# encryption with an HMAC digest or none, full-length ICVs: 16 bytes for HMAC-MD5, 20 for
# HMAC-SHA-1).
#
#   esp_with_scapy.py check <host description> <wire capture> <plain capture>
#       every ESP frame of the wire capture whose SPI is one of the description's outbound SPIs is
#       verified and decrypted; its plaintext must be the plain capture's frame of that flow, in
#       order. Prints how many were checked.
#   esp_with_scapy.py build <host description> <plain capture> <source address> <output capture>
#       the frames from the source address of the flows the description encrypts, encrypted as the
#       outbound side of its transform lines with sequence numbers from 1.
#
# Exit status: 0 done, 1 a frame did not check, 2 a bad command line or input.
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.hmac import HMAC
from scapy.all import IP, TCP, UDP, Ether, rdpcap, wrpcap
from scapy.layers.ipsec import AUTH_ALGOS, ESP, AuthAlgo, SecurityAssociation

FULL_ICV = {
    1: AuthAlgo("HMAC-MD5", mac=HMAC, digestmod=hashes.MD5, icv_size=16),
    2: AuthAlgo("HMAC-SHA1", mac=HMAC, digestmod=hashes.SHA1, icv_size=20),
}
CIPHERS = {0: "NULL", 1: "AES-CBC"}


def transforms(description):
    """The encrypting transform lines scapy can follow: (protocol, host port, peer port) -> line."""
    found = {}
    for raw in open(description):
        words = raw.split("#")[0].split()
        if not words or words[0] != "transform":
            continue
        at = 3 if words[2] == "icmp" else 5
        flow = (words[2], 0, 0) if words[2] == "icmp" else (words[2], int(words[3]), int(words[4]))
        kind, cipher, digest = words[at + 4], int(words[at + 5], 0), int(words[at + 6], 0)
        keys = dict(zip(words[at + 7::2], words[at + 8::2]))
        if kind != "encrypt" or cipher not in CIPHERS or digest not in (0, 1, 2):
            continue
        found[flow] = {"out": int(words[at + 1], 0), "in": int(words[at + 3], 0), "cipher": cipher,
                       "digest": digest, "key": bytes.fromhex(keys.get("key", "")),
                       "key2": bytes.fromhex(keys.get("key2", ""))}
    return found


def association(line, spi):
    auth = FULL_ICV.get(line["digest"], AUTH_ALGOS["NULL"])
    sa = SecurityAssociation(ESP, spi=spi, crypt_algo=CIPHERS[line["cipher"]],
                             crypt_key=line["key"] if line["cipher"] else None,
                             auth_algo="NULL", auth_key=line["key2"] if line["digest"] else None)
    sa.auth_algo = auth  # the full-length ICV scapy's table does not name
    return sa


def flow_of(ip, host_side_is_source):
    """The flow of a plain packet as the host that sends (or receives) it names it."""
    for layer, name in ((TCP, "tcp"), (UDP, "udp")):
        if ip.haslayer(layer):
            l4 = ip[layer]
            return (name, l4.sport, l4.dport) if host_side_is_source else (name, l4.dport, l4.sport)
    return ("icmp", 0, 0)


def check(description, wire, plain):
    lines = transforms(description)
    by_spi = {line["out"]: (flow, line) for flow, line in lines.items()}
    sent = rdpcap(wire)
    source = sent[0][IP].src
    expected = {}
    for frame in rdpcap(plain):
        ip = frame[IP]
        flow = flow_of(ip, True)
        if flow in lines and ip.src == source:
            expected.setdefault(lines[flow]["out"], []).append(ip)
    checked = 0
    for frame in sent:
        ip = frame[IP]
        if ip.proto != 50 or ip[ESP].spi not in by_spi:
            continue
        line = by_spi[ip[ESP].spi][1]
        plaintext = association(line, line["out"]).decrypt(IP(bytes(ip)))
        want = expected[line["out"]].pop(0)
        if plaintext.proto != want.proto or bytes(plaintext.payload) != bytes(want.payload):
            print("SPI 0x%X: the plaintext is not the plain frame:\n  %s\n  %s" %
                  (line["out"], bytes(plaintext.payload).hex(), bytes(want.payload).hex()))
            return 1
        checked += 1
    left = sum(len(frames) for frames in expected.values())
    if left or not checked:
        print("%d plain frame(s) of the encrypted flows had no ESP frame" % left)
        return 1
    print("esp_with_scapy: %d ESP frame(s) verified and decrypted" % checked)
    return 0


def build(description, plain, source, out):
    lines = transforms(description)
    associations = {flow: association(line, line["out"]) for flow, line in lines.items()}
    built = []
    for frame in rdpcap(plain):
        ip = frame[IP]
        flow = flow_of(ip, True)
        if ip.src != source or flow not in associations:
            continue
        encrypted = associations[flow].encrypt(IP(bytes(ip)))
        packet = Ether(src=frame.src, dst=frame.dst) / IP(bytes(encrypted))
        packet.time = frame.time
        built.append(packet)
    wrpcap(out, built)
    print("esp_with_scapy: %d ESP frame(s) built" % len(built))
    return 0


def main(arguments):
    if len(arguments) == 4 and arguments[0] == "check":
        return check(*arguments[1:])
    if len(arguments) == 5 and arguments[0] == "build":
        return build(*arguments[1:])
    print(__doc__ or "usage: esp_with_scapy.py check|build ...", file=sys.stderr)
    return 2


sys.exit(main(sys.argv[1:]))
